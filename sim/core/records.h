// What the board does, as a sequence of typed records: clock tree, servo pulse changes, LED
// changes, serial bytes, resets, a core stuck in a loop. The board's parts add them; servo-sim
// renders them for a person or as JSON Lines (trace/timeline.h); tests read them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "time.h"

namespace sim {

// Whether a and b hold the same sizeof(Word) bytes from `at`: one load of each.
template <class Word>
[[gnu::always_inline]] inline bool same_word_at(const char* a, const char* b, size_t at) {
    Word x{};
    Word y{};
    __builtin_memcpy(&x, a + at, sizeof x);
    __builtin_memcpy(&y, b + at, sizeof y);
    return x == y;
}

// Whether a key or kind is `name`. With `name` a literal its length is known, and the bytes are
// compared in two loads of a fixed size that overlap, not by a call (which the compiler makes of
// a memcmp of 3 or 7 bytes).
[[gnu::always_inline]] inline bool is_named(std::string_view text, std::string_view name) {
    const size_t n = name.size();
    if (text.size() != n) return false;
    const char* const a = text.data();
    const char* const b = name.data();
    if (n >= 8 && n <= 16) return same_word_at<uint64_t>(a, b, 0) && same_word_at<uint64_t>(a, b, n - 8);
    if (n >= 4 && n < 8) return same_word_at<uint32_t>(a, b, 0) && same_word_at<uint32_t>(a, b, n - 4);
    if (n >= 2 && n < 4) return same_word_at<uint16_t>(a, b, 0) && same_word_at<uint16_t>(a, b, n - 2);
    return __builtin_memcmp(a, b, n) == 0;
}

// Keys and kinds are names written in the code (static text): a record holds a view of them,
// so that making one allocates nothing for them.
struct TimelineField {
    using Value = std::variant<int64_t, double, std::string, bool>;
    std::string_view key;
    Value value;
};

// A record's fields, the first kInline of them inside the record: the usual record is made and
// dropped without touching the heap. Only a longer one (a fault's registers) moves to the heap.
class TimelineFields {
public:
    static constexpr size_t kInline = 7;
    // cppcheck-suppress uninitMemberVar ; raw storage: the inline fields are constructed in it one by one
    // Written out, not defaulted: a record made with `{}` fields would zero the raw storage first.
    TimelineFields() {}  // NOLINT(modernize-use-equals-default)
    // cppcheck-suppress uninitMemberVar ; raw storage: the inline fields are constructed in it one by one
    TimelineFields(std::initializer_list<TimelineField> fields) {
        for (const auto& f : fields) push_back(f);
    }
    // cppcheck-suppress uninitMemberVar ; raw storage: the inline fields are constructed in it one by one
    TimelineFields(const TimelineFields& other) {
        for (const auto& f : other) push_back(f);
    }
    // cppcheck-suppress uninitMemberVar ; raw storage: the inline fields are constructed in it one by one
    TimelineFields(TimelineFields&& other) noexcept { take(other); }
    // cppcheck-suppress operatorEqVarError ; raw storage: the inline fields are constructed in it one by one
    TimelineFields& operator=(const TimelineFields& other) {
        if (this != &other) {
            clear();
            for (const auto& f : other) push_back(f);
        }
        return *this;
    }
    // cppcheck-suppress operatorEqVarError ; raw storage: the inline fields are constructed in it one by one
    TimelineFields& operator=(TimelineFields&& other) noexcept {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }
    ~TimelineFields() { clear(); }

    void push_back(const TimelineField& f) { emplace_back(f); }
    void push_back(TimelineField&& f) { emplace_back(std::move(f)); }
    template <class... Args>
    TimelineField& emplace_back(Args&&... args) {
        if (!heap_.empty() || size_ == kInline) {
            spill();
            // Braces, not emplace_back's parentheses: a field is an aggregate.
            heap_.push_back(TimelineField{std::forward<Args>(args)...});
            return heap_.back();
        }
        ++size_;
        return *new (inline_slot(size_ - 1)) TimelineField{std::forward<Args>(args)...};
    }
    void clear() noexcept {
        for (size_t i = 0; i < size_; ++i) inline_at(i).~TimelineField();
        size_ = 0;
        heap_.clear();
    }

    size_t size() const { return heap_.empty() ? size_ : heap_.size(); }
    bool empty() const { return size() == 0; }
    TimelineField* begin() { return heap_.empty() ? &inline_at(0) : heap_.data(); }
    TimelineField* end() { return begin() + size(); }
    const TimelineField* begin() const { return heap_.empty() ? &inline_at(0) : heap_.data(); }
    const TimelineField* end() const { return begin() + size(); }
    TimelineField& operator[](size_t i) { return begin()[i]; }
    const TimelineField& operator[](size_t i) const { return begin()[i]; }

private:
    void* inline_slot(size_t i) { return storage_ + i * sizeof(TimelineField); }
    TimelineField& inline_at(size_t i) { return *std::launder(reinterpret_cast<TimelineField*>(inline_slot(i))); }
    const TimelineField& inline_at(size_t i) const {
        return *std::launder(reinterpret_cast<const TimelineField*>(storage_ + i * sizeof(TimelineField)));
    }
    // The inline fields move to the heap, and the record's fields stay there from then on.
    void spill() {
        if (size_ == 0) return;
        heap_.reserve(2 * kInline);
        for (size_t i = 0; i < size_; ++i) heap_.push_back(std::move(inline_at(i)));
        for (size_t i = 0; i < size_; ++i) inline_at(i).~TimelineField();
        size_ = 0;
    }
    void take(TimelineFields& other) noexcept {
        heap_ = std::move(other.heap_);
        other.heap_.clear();
        for (size_t i = 0; i < other.size_; ++i) {
            new (inline_slot(i)) TimelineField{std::move(other.inline_at(i))};
            other.inline_at(i).~TimelineField();
        }
        size_ = other.size_;
        other.size_ = 0;
    }

    alignas(TimelineField) unsigned char storage_[kInline * sizeof(TimelineField)];
    size_t size_ = 0;  // fields inline; 0 once they are on the heap
    std::vector<TimelineField> heap_;
};

struct TimelineRecord {
    Ticks at;
    std::string_view kind;  // static text, as the keys
    TimelineFields fields;

    // Inline: with the key a literal, a lookup is a few compares of lengths and bytes.
    const TimelineField::Value* find(std::string_view key) const {
        for (const auto& f : fields)
            if (is_named(f.key, key)) return &f.value;
        return nullptr;
    }
    int64_t integer(std::string_view key) const {
        const auto* v = find(key);
        if (v == nullptr) return 0;
        if (const auto* i = std::get_if<int64_t>(v)) return *i;
        if (const auto* b = std::get_if<bool>(v)) return *b;
        if (const auto* d = std::get_if<double>(v)) return static_cast<int64_t>(*d);
        return 0;
    }
    double number(std::string_view key) const {
        const auto* v = find(key);
        if (v == nullptr) return 0;
        if (const auto* d = std::get_if<double>(v)) return *d;
        return static_cast<double>(integer(key));
    }
    std::string text(std::string_view key) const { return std::string(text_view(key)); }
    // The text field without a copy, valid while the record is.
    std::string_view text_view(std::string_view key) const {
        const auto* v = find(key);
        if (v == nullptr) return {};
        if (const auto* s = std::get_if<std::string>(v)) return *s;
        return {};
    }
};

class Timeline {
public:
    void add(TimelineRecord&& r);
    void add(const TimelineRecord& r) { add(TimelineRecord(r)); }
    // add() for a record built where it goes, for a part that makes many (the servo): open() a
    // record of a kind the timeline wants(), fill its fields, close(). Nothing else touches the
    // timeline in between. The record then makes no move on its way to the sink.
    TimelineRecord& open(Ticks at, std::string_view kind);
    void close();
    // add() of a record of a kind the timeline wants(), one its part keeps and adds again and
    // again (an LED's, a reset's) with only its time and values changed: copied only where it
    // must wait or be kept, handed to the sink as it is where add() would deliver it at once.
    void add_kept(const TimelineRecord& r) {
        if (sink_ && !keep_ && !releasing_ && waiting_.empty() && r.at < held_from_) {
            sink_(r);
            return;
        }
        add(TimelineRecord(r));
    }
    // A part that stamps a record earlier than the moment it adds it (the servo knows a new
    // pulse two periods after it began) holds the timeline at the earliest time it may still
    // stamp; later records wait, so that records come out in time order.
    int add_hold();
    // kNever: nothing pending. A part may move its hold at every change it sees (the servo at
    // every edge of the pulse): with nothing waiting, that is two stores.
    void set_hold(int hold, Ticks earliest) {
        holds_[static_cast<size_t>(hold)] = earliest;
        held_from_ = holds_.size() == 1 ? earliest : earliest_hold();
        if (!waiting_.empty()) release();
    }
    // Lets out every waiting record and drops the holds (the end of a run).
    void flush();
    // Records are kept unless a sink consumes them as they come (long runs).
    void set_sink(std::function<void(const TimelineRecord&)> sink, bool keep = false) {
        sink_ = std::move(sink);
        keep_ = keep;
    }
    // A kind of record the sink passes over unshown: while nothing keeps records, the parts do
    // not even build it (the terminal's serial_rx for each byte typed, say).
    void ignore(std::string kind) { ignored_.push_back(std::move(kind)); }
    bool wants(std::string_view kind) const {
        if (!sink_ || keep_) return true;
        for (const auto& k : ignored_)
            if (k == kind) return false;
        return true;
    }
    const std::vector<TimelineRecord>& records() const { return records_; }
    std::vector<TimelineRecord> of_kind(const std::string& kind) const;

private:
    void deliver(TimelineRecord&& r);
    void release();
    Ticks earliest_hold() const;
    std::vector<Ticks> holds_;
    Ticks held_from_ = kNever;  // the earliest hold
    std::vector<TimelineRecord> waiting_;  // in time order
    enum class Opened { waiting, due, direct, meanwhile };
    Opened opened_ = Opened::waiting;  // where the open() record went
    bool releasing_ = false;
    std::vector<TimelineRecord> added_meanwhile_;  // by a sink while records were let out
    std::vector<TimelineRecord> records_;
    std::function<void(const TimelineRecord&)> sink_;
    bool keep_ = true;
    std::vector<std::string> ignored_;
};

}  // namespace sim

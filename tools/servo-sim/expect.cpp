/*
 * Turns the text of an event pattern into conditions and judges timeline records against them as
 * the run produces them. parse_pattern splits the text into words and builds a Pattern;
 * Checks::add files it as an open check, and a record given to observe either decides that check
 * or may become its nearest miss, kept for the message. time_out and finish decide what no record
 * decided, and after finish further records are ignored. The exit status, messages and outcome
 * records read the decided states, so they are complete only once finish has run.
 */
#include "expect.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <tuple>

namespace servo_sim {

namespace {

constexpr double kMaxSeconds = 1.0e9;  // as for --duration

const char* const kGrammar = "KIND [FIELD=VALUE ...] [@T | @T1..T2]";

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
    // i moves forward only over what the grammar accepts, so the text is a number exactly when i
    // reaches its end. strtod alone would also take 0x10, inf or a leading blank.
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero stands alone: for 007 the scan stops at index 1, finds neither a point nor an
    // exponent, and the final comparison of 1 with 3 fails.
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

std::optional<double> json_number(std::string_view s) {
    if (!is_json_number(s)) return std::nullopt;
    const std::string text(s);
    const double v = std::strtod(text.c_str(), nullptr);
    // The grammar sets no limit on size, so 1e999 passes it and strtod gives infinity, which is
    // refused here.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A JSON string starting at s[0] == '"'. Each \u escape is one byte (0000 to 00ff), as the JSON
// events write the bytes of serial text. Returns the bytes and sets *used to its length.
std::optional<std::string> json_string(std::string_view s, size_t* used, std::string* error) {
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            *used = i + 1;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == s.size()) break;
        switch (s[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                int code = 0;
                for (int k = 1; k <= 4; ++k) {
                    // i is at the u, so the digits are at i+1 to i+4; the bound is tested before
                    // each read because the text may end early.
                    const int d = i + static_cast<size_t>(k) < s.size() ? hex_digit(s[i + static_cast<size_t>(k)]) : -1;
                    if (d < 0) {
                        *error = "\\u needs four hex digits in " + std::string(s);
                        return std::nullopt;
                    }
                    code = code * 16 + d;
                }
                if (code > 0xFF) {
                    *error = "\\u" + std::string(s.substr(i + 1, 4)) + " is not a byte (\\u0000 to \\u00ff)";
                    return std::nullopt;
                }
                out += static_cast<char>(code);
                i += 4;
                break;
            }
            default:
                *error = "'\\" + std::string(1, s[i]) + "' is not a JSON escape in " + std::string(s);
                return std::nullopt;
        }
    }
    *error = std::string(s) + " has no closing quote";
    return std::nullopt;
}

std::optional<WantedValue> parse_value(const std::string& key, std::string_view v, std::string* error) {
    WantedValue w;
    w.text = std::string(v);
    if (v.empty()) {
        *error = key + "= needs a value";
        return std::nullopt;
    }
    if (v.front() == '"') {
        size_t used = 0;
        auto s = json_string(v, &used, error);
        if (!s) return std::nullopt;
        // used includes both quotes, so anything after the closing one, such as the ~1 in "a"~1,
        // makes the lengths differ.
        if (used != v.size()) {
            *error = "'" + std::string(v) + "': a string takes no tolerance or trailing text";
            return std::nullopt;
        }
        w.value = *s;
        return w;
    }
    // Only the unquoted words are booleans. "true" in quotes was taken as a string above, and
    // value_matches never equates the two.
    if (v == "true" || v == "false") {
        w.value = v == "true";
        return w;
    }
    const size_t tilde = v.find('~');
    // Without a tilde find gives npos and substr takes the whole text. For 1500~20 number is 1500
    // and the 20 is read as the tolerance below.
    const std::string_view number = v.substr(0, tilde);
    // A leading minus or digit commits the text to being a number, so 12abc is an error here and
    // does not fall through to the bare words.
    if (!number.empty() && (number.front() == '-' || std::isdigit(static_cast<unsigned char>(number.front())) != 0)) {
        const auto n = json_number(number);
        if (!n) {
            *error = "'" + std::string(number) + "' is not a JSON number";
            return std::nullopt;
        }
        w.value = *n;
        if (tilde != std::string_view::npos) {
            const auto tol = json_number(v.substr(tilde + 1));
            if (!tol || *tol < 0) {
                *error = "'" + std::string(v.substr(tilde + 1)) + "' is not a tolerance (a number, 0 or more)";
                return std::nullopt;
            }
            w.tolerance = *tol;
        }
        return w;
    }
    // A bare word is a string: name=LED_PD2, cause=IWDG.
    const bool word = std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
    // The first character must be a letter, so .5 is refused rather than quietly read as a string;
    // as a number it is written 0.5.
    if (!word || std::isalpha(static_cast<unsigned char>(v.front())) == 0) {
        *error = "'" + std::string(v) + "' is not a value (a number, \"a string\", a word, true or false)";
        return std::nullopt;
    }
    w.value = std::string(v);
    return w;
}

// Splits at blanks outside double quotes.
std::optional<std::vector<std::string>> tokens(std::string_view text, std::string* error) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    bool in_token = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A blank inside quotes belongs to the token, so name="a b" stays one word. Quotes and
        // escapes are kept as written because json_string decodes them later.
        if (!quoted && std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (in_token) out.push_back(current);
            current.clear();
            in_token = false;
            continue;
        }
        in_token = true;
        current += c;
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && quoted && i + 1 < text.size()) {
            // Takes the character after a backslash along with it, so that an escaped quote does
            // not end the string.
            current += text[++i];
        }
    }
    if (quoted) {
        *error = "'" + std::string(text) + "' has a string with no closing quote";
        return std::nullopt;
    }
    if (in_token) out.push_back(current);
    return out;
}

// @T sets only the end and leaves from at its default 0, so @2 runs from the start to 2 s, while
// @1..3 sets both. An empty side, as in @1.., is refused by parse_time_point.
bool parse_window(std::string_view w, Pattern* p, std::string* error) {
    const size_t dots = w.find("..");
    std::string text;
    const auto from = parse_time_point(dots == std::string_view::npos ? w : w.substr(0, dots), &text);
    if (!from) {
        *error = "@" + std::string(w) + ": " + text;
        return false;
    }
    p->windowed = true;
    if (dots == std::string_view::npos) {
        p->to = *from;
        return true;
    }
    const auto to = parse_time_point(w.substr(dots + 2), &text);
    if (!to) {
        *error = "@" + std::string(w) + ": " + text;
        return false;
    }
    if (*to < *from) {
        *error = "@" + std::string(w) + ": the window ends before it starts";
        return false;
    }
    p->from = *from;
    p->to = *to;
    return true;
}

// The value of a field as the JSON events write it.
std::string json_text(const sim::TimelineField& f) {
    // The field is rendered in a record of its own by the timeline's JSON writer, so messages and
    // comparisons use the events' number format without a second formatter here.
    const std::string object = sim::to_json({0, "", {f}});
    const size_t start = object.find("\":", object.rfind(",\"")) + 2;
    return object.substr(start, object.size() - 1 - start);
}

// A record's field compared as its JSON value: a number as the events print it.
bool value_matches(const WantedValue& w, const sim::TimelineField& f) {
    // The wanted type decides: a boolean or a string matches only a field of the same type, while
    // a number takes integer and floating-point fields alike.
    if (const auto* b = std::get_if<bool>(&w.value)) {
        const auto* v = std::get_if<bool>(&f.value);
        return v != nullptr && *v == *b;
    }
    if (const auto* s = std::get_if<std::string>(&w.value)) {
        const auto* v = std::get_if<std::string>(&f.value);
        return v != nullptr && *v == *s;
    }
    double actual = 0;
    if (const auto* i = std::get_if<int64_t>(&f.value)) {
        actual = static_cast<double>(*i);
    } else if (std::holds_alternative<double>(f.value)) {
        // A double is read back from its printed text, so a value copied from the event output
        // matches even where printing rounded it. Text that is not a JSON number never matches.
        const auto printed = json_number(json_text(f));
        if (!printed) return false;
        actual = *printed;
    } else {
        return false;
    }
    // The tolerance is inclusive: 1500~20 accepts 1480 to 1520. With the default of 0 the two
    // values must be equal.
    return std::fabs(actual - std::get<double>(w.value)) <= w.tolerance;
}

const sim::TimelineField* field(const sim::TimelineRecord& r, const std::string& key) {
    for (const auto& f : r.fields)
        if (f.key == key) return &f;
    return nullptr;
}

// How far a record's numbers are from the wanted ones: ranks candidates that miss equally.
double value_distance(const Pattern& p, const sim::TimelineRecord& r) {
    double sum = 0;
    for (const auto& cond : p.fields) {
        const sim::TimelineField* f = field(r, cond.key);
        const auto* wanted = std::get_if<double>(&cond.wanted.value);
        if (f == nullptr || wanted == nullptr) continue;
        // Differences add up unscaled, whatever the fields measure: with 1500 and 20 wanted, a
        // record with 1490 and 23 is 13 away. That is enough for a tie-break, which is all observe
        // uses it for.
        if (const auto* i = std::get_if<int64_t>(&f->value)) sum += std::fabs(static_cast<double>(*i) - *wanted);
        if (const auto* d = std::get_if<double>(&f->value)) sum += std::fabs(*d - *wanted);
    }
    return sum;
}

void decide(Check& c, Check::State state, sim::Ticks at) {
    c.state = state;
    c.decided_at = at;
}

sim::Ticks distance_from_window(const Pattern& p, sim::Ticks at) {
    if (at < p.from) return p.from - at;
    if (at > p.to) return at - p.to;
    return 0;
}

std::string quoted_pattern(const Check& c) { return std::string(check_name(c.kind)) + " '" + c.pattern.text + "'"; }

std::string describe_event(const sim::TimelineRecord& r) {
    std::string fields;
    for (const auto& f : r.fields) fields += (fields.empty() ? "" : " ") + std::string(f.key) + "=" + json_text(f);
    return std::string(r.kind) + " at " + sim::format_time(r.at) + (fields.empty() ? "" : " (" + fields + ")");
}

std::string describe_nearest(const Check& c) {
    if (!c.nearest)
        return "no '" + c.pattern.kind + "' event " +
               (c.armed_at > 0 ? "since " + sim::format_time(c.armed_at) : "at all");
    const sim::TimelineRecord& r = *c.nearest;
    std::string out = "nearest: " + std::string(r.kind) + " at " + sim::format_time(r.at);
    if (r.at < c.pattern.from) out += ", before the window";
    if (r.at > c.pattern.to) out += ", after the window";
    std::string differences;
    // Repeats the comparison of mismatches field by field to name what is wrong. If nothing
    // differs, only the time was wrong, and the text above has said so.
    for (const auto& cond : c.pattern.fields) {
        const sim::TimelineField* f = field(r, cond.key);
        std::string d;
        if (f == nullptr)
            d = "no field " + cond.key;
        else if (!value_matches(cond.wanted, *f))
            d = cond.key + "=" + json_text(*f) + " where " + cond.wanted.text + " is wanted";
        if (!d.empty()) differences += (differences.empty() ? "" : ", ") + d;
    }
    return differences.empty() ? out : out + " (" + differences + ")";
}

}  // namespace

std::optional<sim::Ticks> parse_time_point(std::string_view text, std::string* error) {
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod skips leading blanks and stops at the first character it cannot use, so both ends are
    // checked: for 5s it stops at the s, and the text is refused. NaN is caught here because
    // further down it would be reported as too large.
    if (s.empty() || end != s.c_str() + s.size() || std::isnan(v) ||
        std::isspace(static_cast<unsigned char>(s[0])) != 0) {
        *error = "'" + s + "' is not a number of seconds";
        return std::nullopt;
    }
    if (v < 0) {
        *error = "'" + s + "' seconds is before the start of the run";
        return std::nullopt;
    }
    if (!std::isfinite(v) || v > kMaxSeconds) {
        *error = "'" + s + "' seconds is more than the simulator can represent (at most 1e9)";
        return std::nullopt;
    }
    return sim::seconds(v);
}

std::optional<Pattern> parse_pattern(std::string_view text, std::string* error) {
    auto words = tokens(text, error);
    if (!words) return std::nullopt;
    if (words->empty()) {
        *error = "an event pattern is empty (write " + std::string(kGrammar) + ")";
        return std::nullopt;
    }
    Pattern p;
    // There is at least one word, so the text has a character that is not blank and the search
    // succeeds. On blank text it would give npos and substr would throw.
    p.text = std::string(text.substr(text.find_first_not_of(" \t")));
    p.text.erase(p.text.find_last_not_of(" \t") + 1);
    p.kind = words->front();
    const bool kind_ok = std::all_of(p.kind.begin(), p.kind.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
    if (!kind_ok) {
        *error = "'" + p.kind + "' is not a kind of event (write " + std::string(kGrammar) + ")";
        return std::nullopt;
    }
    for (size_t i = 1; i < words->size(); ++i) {
        const std::string& w = (*words)[i];
        if (w.front() == '@') {
            // Insisting on the last place also means that a pattern has at most one window.
            if (i + 1 != words->size()) {
                *error = "'" + w + "': the time window comes last (" + std::string(kGrammar) + ")";
                return std::nullopt;
            }
            if (!parse_window(std::string_view(w).substr(1), &p, error)) return std::nullopt;
            continue;
        }
        const size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "'" + w + "' is not FIELD=VALUE (write " + std::string(kGrammar) + ")";
            return std::nullopt;
        }
        FieldCondition cond;
        cond.key = w.substr(0, eq);
        for (const auto& other : p.fields) {
            if (other.key == cond.key) {
                *error = "field " + cond.key + " is given twice";
                return std::nullopt;
            }
        }
        auto value = parse_value(cond.key, std::string_view(w).substr(eq + 1), error);
        if (!value) return std::nullopt;
        cond.wanted = std::move(*value);
        p.fields.push_back(std::move(cond));
    }
    return p;
}

// A missing field counts as one mismatch, the same as a wrong value. The result is 0 when each
// condition holds, and so also for a pattern without fields.
int mismatches(const Pattern& p, const sim::TimelineRecord& r) {
    int n = 0;
    for (const auto& cond : p.fields) {
        const sim::TimelineField* f = field(r, cond.key);
        if (f == nullptr || !value_matches(cond.wanted, *f)) ++n;
    }
    return n;
}

bool in_window(const Pattern& p, sim::Ticks at) { return at >= p.from && at <= p.to; }

const char* check_name(CheckKind kind) {
    switch (kind) {
        case CheckKind::expect: return "expect";
        case CheckKind::forbid: return "forbid";
        case CheckKind::until: return "until";
        case CheckKind::wait_for: return "wait-for";
    }
    return "?";
}

// Checks are only appended, so the returned index stays valid for time_out, while a reference from
// operator[] may dangle after another add. armed_at is kept for the message and filters nothing: a
// check sees the records observed after it was added.
size_t Checks::add(CheckKind kind, Pattern pattern, std::string origin, sim::Ticks armed_at) {
    Check c;
    c.kind = kind;
    c.pattern = std::move(pattern);
    c.origin = std::move(origin);
    c.armed_at = armed_at;
    checks_.push_back(std::move(c));
    return checks_.size() - 1;
}

bool Checks::observe(const sim::TimelineRecord& r) {
    if (finished_) return false;
    if (r.kind == "fault") fault_seen_ = true;
    bool stop = false;
    for (auto& c : checks_) {
        if (c.state != Check::State::open || c.pattern.kind != r.kind) continue;
        const int m = mismatches(c.pattern, r);
        if (m == 0 && in_window(c.pattern, r.at)) {
            c.match = r;
            decide(c, c.kind == CheckKind::forbid ? Check::State::failed : Check::State::passed, r.at);
            // Only the first until to match sets the time and asks for the stop. The loop still
            // goes on, so the remaining checks see this record too.
            if (c.kind == CheckKind::until && !until_at_) {
                until_at_ = r.at;
                stop = true;
            }
            continue;
        }
        // The nearest: fewest fields wrong, then closest to the window, then closest in value.
        const auto rank = [&](const sim::TimelineRecord& x, int wrong) {
            // Tuples compare from left to right: a record with no wrong field but 3 s outside the
            // window ranks ahead of one inside it with one wrong field, however close its value.
            // On a tie the earlier record stays, as the test below is strict.
            return std::make_tuple(wrong, distance_from_window(c.pattern, x.at), value_distance(c.pattern, x));
        };
        if (!c.nearest || rank(r, m) < rank(*c.nearest, c.nearest_mismatches)) {
            c.nearest = r;
            c.nearest_mismatches = m;
        }
    }
    return stop;
}

void Checks::time_out(size_t index, sim::Ticks at) {
    Check& c = checks_.at(index);
    // A check that a record has already decided keeps its result, so a late time-out cannot turn a
    // pass into a failure.
    if (c.state == Check::State::open) decide(c, Check::State::failed, at);
}

void Checks::finish(sim::Ticks end) {
    for (auto& c : checks_) {
        if (c.state != Check::State::open) continue;
        // The verdict is dated to the moment it became certain: for @2 in a 10 s run that is 2 s.
        // Without a window, to is kNever and the end of the run is taken.
        const sim::Ticks at = std::min(c.pattern.to, end);
        switch (c.kind) {
            case CheckKind::expect: decide(c, Check::State::failed, at); break;
            case CheckKind::wait_for: decide(c, Check::State::failed, end); break;
            case CheckKind::forbid: decide(c, Check::State::passed, at); break;
            // It stays open, so it neither fails the run nor appears in the outcome records.
            case CheckKind::until: break;  // not reached: the run went to its end
        }
    }
    finished_ = true;
}

int Checks::exit_status() const {
    // A fault outranks failed checks: with both, the status is 3. Open checks do not count as
    // failed, so the status is final only after finish.
    if (fault_seen_) return 3;
    const bool failed =
        std::any_of(checks_.begin(), checks_.end(), [](const Check& c) { return c.state == Check::State::failed; });
    return failed ? 1 : 0;
}

namespace {
// Indices of the decided checks (an until only when it ended the run), in the order decided.
std::vector<size_t> decided_order(const std::vector<Check>& checks) {
    std::vector<size_t> order;
    for (size_t i = 0; i < checks.size(); ++i)
        if (checks[i].state != Check::State::open) order.push_back(i);
    // Sorting by decided_at follows simulated time, not the order of the calls: an expect @2
    // failed by finish comes before a forbid that failed at 5 s. The stable sort keeps ties in the
    // order added.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return checks[a].decided_at < checks[b].decided_at; });
    return order;
}
}  // namespace

std::vector<std::string> Checks::failure_messages() const {
    std::vector<std::string> out;
    for (const size_t i : decided_order(checks_))
        if (checks_[i].state == Check::State::failed) out.push_back(failure_message(checks_[i]));
    return out;
}

std::vector<sim::TimelineRecord> Checks::outcome_records() const {
    std::vector<sim::TimelineRecord> out;
    for (const size_t i : decided_order(checks_)) {
        const Check& c = checks_[i];
        const bool passed = c.state == Check::State::passed;
        sim::TimelineRecord r{c.decided_at,
                              "expect",
                              {{"check", std::string(check_name(c.kind))},
                               {"pattern", c.pattern.text},
                               {"origin", c.origin},
                               {"passed", passed}}};
        // failure_message does not look at the state and would word a passed check as failed, so
        // it is called for failed ones only.
        if (!passed) r.fields.push_back({"message", failure_message(c)});
        out.push_back(std::move(r));
    }
    return out;
}

std::string failure_message(const Check& c) {
    const std::string head = quoted_pattern(c) + " (" + c.origin + ")";
    switch (c.kind) {
        // observe stores the offending record in match before it fails a forbid. One failed
        // through time_out has no match and prints a question mark.
        case CheckKind::forbid: return head + " failed: " + (c.match ? describe_event(*c.match) : std::string("?"));
        case CheckKind::wait_for:
            return head + " timed out at " + sim::format_time(c.decided_at) + "; " + describe_nearest(c);
        case CheckKind::expect:
        case CheckKind::until: break;
    }
    const Pattern& p = c.pattern;
    std::string when = "in the run";
    // The open end is tested first, since a window from 0 to kNever would otherwise read as "by" a
    // time that never comes. @3 and @0..3 are the same window and both read "by" 3 s.
    if (p.windowed && p.to == sim::kNever)
        when = "from " + sim::format_time(p.from) + " on";
    else if (p.windowed && p.from == 0)
        when = "by " + sim::format_time(p.to);
    else if (p.windowed)
        when = "from " + sim::format_time(p.from) + " to " + sim::format_time(p.to);
    return head + " failed: no matching event " + when + "; " + describe_nearest(c);
}

}  // namespace servo_sim

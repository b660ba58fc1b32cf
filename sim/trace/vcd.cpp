/*
 * Turns level changes into VCD text, either live from signals or, in write_vcd, from their
 * recorded histories. Changes gather in pending_ until flush sorts them by time and writes them
 * behind a header that declares every wire. finish flushes the rest, then overwrites that header
 * in place with a shorter one padded to the same size. This needs all wires added before the first
 * flush, and finish called once, last, since it closes the file.
 */
#include "vcd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <queue>

namespace sim {

namespace {

// VCD identifier codes: printable ASCII from '!' to '~', more characters past 94 signals.
std::string identifier(size_t index) {
    std::string id;
    // Base 94, lowest digit first: 0 gives "!", 93 gives "~", and 94 gives "!" followed by a
    // double quote. The do-while gives index 0 its one character.
    do {
        id += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index != 0);
    return id;
}

// Whitespace separates the tokens of a $var line, so a name must not contain it or be empty.
std::string wire_name(const std::string& name) {
    std::string out = name.empty() ? std::string("unnamed") : name;
    for (char& c : out)
        if (c == ' ' || c == '\t' || c == '\n') c = '_';
    return out;
}

// t x num / den, rounded to nearest; num / den is the unit's count per tick in lowest terms.
uint64_t rounded(Ticks t, uint64_t num, uint64_t den) {
    // The guard keeps t * num + den / 2 within 64 bits. In picoseconds that holds for nearly 12
    // days of ticks, in 10 ns units for about 20 years; beyond it the 128-bit product takes over.
    if (t <= (UINT64_MAX - den) / num) return (t * num + den / 2) / den;  // runs up to years
    const unsigned __int128 product = static_cast<unsigned __int128>(t) * num;
    return static_cast<uint64_t>((product + den / 2) / den);
}

// Writes all of `text` at `offset`.
bool write_at(int fd, const std::string& text, off_t offset) {
    size_t done = 0;
    // pwrite may take only part of the text, so the loop resumes after what was written.
    while (done < text.size()) {
        const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// 10^12 / 1.152e9 = 15625 / 18 and 10^8 / 1.152e9 = 25 / 288.
static_assert(kTicksPerSecond == 1'152'000'000, "the ratios below assume the base tick");
// For 16 ticks: (250000 + 9) / 18 = 13889 ps, and (400 + 144) / 288 = 1 unit of 10 ns.
uint64_t ticks_to_ps(Ticks t) { return rounded(t, 15625, 18); }
uint64_t ticks_to_10ns(Ticks t) { return rounded(t, 25, 288); }

std::unique_ptr<VcdWriter> VcdWriter::open(const std::string& path, VcdTimescale scale, std::string* error) {
    auto refuse = [&](const std::string& why) {
        *error = why;
        return nullptr;
    };
    if (path.empty()) return refuse("no file name given");
    // Only a regular file is written over: a directory, a device or a pipe keeps what it is.
    struct stat st {};
    auto not_regular = [&] {
        return S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file (a device, a pipe or a socket)";
    };
    // A path that does not exist yet fails stat and goes on to be created below.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(not_regular());
    // Non-blocking, so that a pipe put there meanwhile is refused rather than waited on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return refuse(std::strerror(errno));
    // Checks the file actually opened, which may differ from the one stat saw.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse(not_regular());
    }
    // Truncated only now that the file is known to be regular, which is why open has no O_TRUNC.
    // Setting the flags to 0 takes O_NONBLOCK off again.
    if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        close(fd);
        return refuse(std::strerror(e));
    }
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        const int e = errno;
        close(fd);
        return refuse(std::strerror(e));
    }
    return std::unique_ptr<VcdWriter>(new VcdWriter(file, scale));
}

VcdWriter::VcdWriter(std::FILE* file, VcdTimescale scale) : file_(file), scale_(scale), buffer_(1 << 16) {
    // Must precede any output on the stream. The stream uses buffer_ until fclose, so buffer_ has
    // to live that long.
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    char date[64];
    const std::time_t now = std::time(nullptr);
    // Taken once, so that the first and the final header carry the same date text.
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", std::localtime(&now));
    date_ = date;
}

VcdWriter::~VcdWriter() {
    // Reached with an open file when finish was not called; changes still pending are then not
    // written.
    if (file_ != nullptr) std::fclose(file_);
}

size_t VcdWriter::add(const std::string& name, Level initial, std::function<bool()> shown) {
    wires_.push_back({wire_name(name), identifier(wires_.size()), initial, std::move(shown)});
    return wires_.size() - 1;
}

void VcdWriter::follow(Signal& signal, std::function<bool()> shown) {
    const size_t index = add(signal.name(), signal.level(), std::move(shown));
    signal.changes.connect<&VcdWriter::change>(*this, static_cast<int>(index));
    const size_t rate = add(signal.name() + "_clock_hz", Level::Low, [] { return false; });
    wires_[rate].clock_of = &signal;
    signal.changes.connect<&VcdWriter::clock_change>(*this, static_cast<int>(rate));
    // The rate variable starts at 0 in the header, so a clock already running needs an entry at
    // time 0.
    if (signal.level() == Level::Clock) clock_change(rate, 0, Level::Clock);
}

void VcdWriter::clock_change(size_t index, Ticks at, Level level) {
    Wire& w = wires_[index];
    const double hz = level == Level::Clock ? w.clock_of->clock().hz_exact() : 0.0;
    // A level other than Clock counts as 0 Hz. A signal that never carries a clock thus adds no
    // change here, and its rate variable is left out of the final header.
    if (hz == w.hz) return;
    w.hz = hz;
    // The rate is stored with the change, as the signal's clock may be another by the time of the
    // flush.
    pending_.push_back({at, index, level, hz});
}

void VcdWriter::change(size_t index, Ticks at, Level level) { pending_.push_back({at, index, level}); }

uint64_t VcdWriter::stamp(Ticks t) const {
    return scale_ == VcdTimescale::TenNanoseconds ? ticks_to_10ns(t) : ticks_to_ps(t);
}

std::string VcdWriter::header(bool all) const {
    std::string text = "$date\n   " + date_ + "\n$end\n$version\n   servo-sim\n$end\n";
    text += scale_ == VcdTimescale::TenNanoseconds ? "$timescale 10 ns $end\n" : "$timescale 1 ps $end\n";
    text += "$scope module board $end\n";
    std::string dump = "#0\n$dumpvars\n";
    for (const Wire& w : wires_) {
        // A wire that changed is always declared, so no value line in the body refers to an
        // undeclared identifier.
        if (!all && !w.changed && !(w.shown && w.shown())) continue;
        if (w.clock_of != nullptr) {
            text += "$var real 64 " + w.id + " " + w.name + " $end\n";
            dump += "r0 " + w.id + "\n";
            continue;
        }
        text += "$var wire 1 " + w.id + " " + w.name + " $end\n";
        dump += level_char(w.initial) + w.id + "\n";
    }
    return text + "$upscope $end\n$enddefinitions $end\n" + dump + "$end\n";
}

void VcdWriter::check() {
    if (error_ == 0 && std::ferror(file_) != 0) error_ = errno != 0 ? errno : EIO;
}

void VcdWriter::flush() {
    if (error_ != 0) return;
    // Cleared so that check does not report an error left by an earlier call.
    errno = 0;
    if (header_size_ == 0) {
        const std::string text = header(true);
        std::fwrite(text.data(), 1, text.size(), file_);
        header_size_ = text.size();
    }
    // Models report their changes in time order each; merge them.
    std::stable_sort(pending_.begin(), pending_.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    std::string out;
    out.reserve(pending_.size() * 16);
    for (const Change& c : pending_) {
        Wire& w = wires_[c.index];
        w.changed = true;
        // A change reported after a later one was written goes at that later time, in order.
        const uint64_t t = std::max(stamp(c.at), last_stamp_);
        // Changes that round to one unit share a stamp: in 10 ns units, ticks 100 and 105 both
        // give 9. last_stamp_ starts at 0, so changes at time 0 fall under the header's own "#0".
        if (t != last_stamp_) {
            out += '#';
            out += std::to_string(t);
            out += '\n';
            last_stamp_ = t;
        }
        if (w.clock_of != nullptr) {
            char value[40];
            // 17 significant digits let a reader recover the exact double. A real value needs the
            // space before its identifier; a one-bit level has none.
            std::snprintf(value, sizeof value, "r%.17g ", c.hz);
            out += value;
        } else {
            out += level_char(c.level);
        }
        out += w.id;
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), file_);
    pending_.clear();
    check();
}

bool VcdWriter::finish(Ticks end, std::string* error) {
    flush();
    if (error_ == 0) {
        // The closing stamp makes viewers show the run to its end.
        const uint64_t t = stamp(end);
        if (t > last_stamp_) std::fprintf(file_, "#%" PRIu64 "\n", t);
        // Empties the stream before the header is rewritten through the descriptor; buffered bytes
        // of the first header would otherwise land on top of the new one later.
        std::fflush(file_);
        check();
    }
    if (error_ == 0) {
        // The same number of bytes as the first header, the wires nobody looks at left out.
        std::string text = header(false);
        // The padding goes before the last newline: with 900 bytes first and 640 now, 260 spaces.
        // The final header only drops wires, so the difference cannot go below zero.
        text.insert(text.size() - 1, header_size_ - text.size(), ' ');
        if (!write_at(fileno(file_), text, 0)) error_ = errno != 0 ? errno : EIO;
    }
    // Closed even after an error; fclose can itself report a failed write. The null pointer keeps
    // the destructor from closing again.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed && error_ == 0) error_ = errno != 0 ? errno : EIO;
    if (error_ != 0 && error != nullptr) *error = std::strerror(error_);
    return error_ == 0;
}

bool write_vcd(const std::string& path, const std::vector<const Signal*>& signals, Ticks end, std::string* error,
               VcdTimescale scale) {
    auto vcd = VcdWriter::open(path, scale, error);
    if (!vcd) return false;
    std::vector<Level> current(signals.size());
    for (size_t i = 0; i < signals.size(); ++i) {
        current[i] = signals[i]->level_at(0);
        // The writer is new, so wire i is signal i and c.signal serves as the wire index below.
        vcd->add(signals[i]->name(), current[i], [] { return true; });
    }
    // Every signal's history is in time order: merge them, the same tick in signal order.
    struct Cursor {
        Ticks at;
        size_t signal;
        size_t index;
        bool operator>(const Cursor& o) const { return at != o.at ? at > o.at : signal > o.signal; }
    };
    // std::greater puts the earliest change on top. Each signal has at most one cursor queued.
    std::priority_queue<Cursor, std::vector<Cursor>, std::greater<Cursor>> queue;
    for (size_t i = 0; i < signals.size(); ++i) {
        const auto& h = signals[i]->history();
        size_t k = 0;
        while (k < h.size() && h[k].at == 0) ++k;
        if (k < h.size()) queue.push({h[k].at, i, k});
    }
    size_t since_flush = 0;
    // The top is the earliest change left, so once it lies past the end all others do too.
    while (!queue.empty() && queue.top().at <= end) {
        const Cursor c = queue.top();
        queue.pop();
        const auto& h = signals[c.signal]->history();
        // Entries that repeat the current level are dropped.
        if (h[c.index].level != current[c.signal]) {
            current[c.signal] = h[c.index].level;
            vcd->change(c.signal, c.at, current[c.signal]);
            // Bounds the memory pending_ takes; the queue yields changes in time order, so
            // flushing midway does not disturb it.
            if (++since_flush == 4096) {
                vcd->flush();
                since_flush = 0;
            }
        }
        if (c.index + 1 < h.size()) queue.push({h[c.index + 1].at, c.signal, c.index + 1});
    }
    return vcd->finish(end, error);
}

}  // namespace sim

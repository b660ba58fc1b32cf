#include "vcd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <queue>

namespace sim {

namespace {

// VCD identifier codes: printable ASCII from '!' to '~', more characters past 94 signals.
std::string identifier(size_t index) {
    std::string id;
    do {
        id += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index != 0);
    return id;
}

std::string wire_name(const std::string& name) {
    std::string out = name.empty() ? std::string("unnamed") : name;
    for (char& c : out)
        if (c == ' ' || c == '\t' || c == '\n') c = '_';
    return out;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string describe_errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// A new file beside `path`; -1 and a message on failure.
int create_temporary(const std::string& path, std::string* temp, std::string* error) {
    std::string name = path + ".tmp-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        if (error != nullptr) *error = describe_errno("cannot create a file in", directory_of(path));
        return -1;
    }
    *temp = name;
    return fd;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Cursor {
    Ticks at;
    size_t signal;
    size_t index;
    bool operator>(const Cursor& o) const { return at != o.at ? at > o.at : signal > o.signal; }
};

bool write_body(std::FILE* f, const std::vector<const Signal*>& signals, Ticks end) {
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", std::localtime(&now));
    std::fprintf(f, "$date\n   %s\n$end\n", date);
    std::fprintf(f, "$version\n   servo-sim\n$end\n");
    std::fprintf(f, "$timescale 1 ps $end\n");
    std::fprintf(f, "$scope module board $end\n");
    for (size_t i = 0; i < signals.size(); ++i)
        std::fprintf(f, "$var wire 1 %s %s $end\n", identifier(i).c_str(), wire_name(signals[i]->name()).c_str());
    std::fprintf(f, "$upscope $end\n$enddefinitions $end\n");

    std::vector<Level> current(signals.size());
    std::fprintf(f, "#0\n$dumpvars\n");
    for (size_t i = 0; i < signals.size(); ++i) {
        current[i] = signals[i]->level_at(0);
        std::fprintf(f, "%c%s\n", level_char(current[i]), identifier(i).c_str());
    }
    std::fprintf(f, "$end\n");

    // Every signal's history is in time order: merge them.
    std::priority_queue<Cursor, std::vector<Cursor>, std::greater<Cursor>> queue;
    for (size_t i = 0; i < signals.size(); ++i) {
        const auto& h = signals[i]->history();
        size_t k = 0;
        while (k < h.size() && h[k].at == 0) ++k;
        if (k < h.size()) queue.push({h[k].at, i, k});
    }
    uint64_t stamp = 0;
    while (!queue.empty() && queue.top().at <= end) {
        const Cursor c = queue.top();
        queue.pop();
        const auto& h = signals[c.signal]->history();
        const Level level = h[c.index].level;
        if (level != current[c.signal]) {
            current[c.signal] = level;
            const uint64_t ps = ticks_to_ps(c.at);
            if (ps != stamp) {
                std::fprintf(f, "#%" PRIu64 "\n", ps);
                stamp = ps;
            }
            std::fprintf(f, "%c%s\n", level_char(level), identifier(c.signal).c_str());
        }
        if (c.index + 1 < h.size()) queue.push({h[c.index + 1].at, c.signal, c.index + 1});
    }
    // The closing stamp makes viewers show the run to its end.
    const uint64_t end_ps = ticks_to_ps(end);
    if (end_ps > stamp) std::fprintf(f, "#%" PRIu64 "\n", end_ps);
    return std::ferror(f) == 0;
}

}  // namespace

uint64_t ticks_to_ps(Ticks t) {
    // ps = ticks x 10^12 / 1.152e9 = ticks x 125 / 144
    const unsigned __int128 num = static_cast<unsigned __int128>(t) * 1'000'000'000'000ull;
    return static_cast<uint64_t>((num + kTicksPerSecond / 2) / kTicksPerSecond);
}

bool check_writable(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error != nullptr) *error = "no file name given";
        return false;
    }
    if (is_directory(path)) {
        if (error != nullptr) *error = path + " is a directory";
        return false;
    }
    std::string temp;
    const int fd = create_temporary(path, &temp, error);
    if (fd < 0) return false;
    close(fd);
    unlink(temp.c_str());
    return true;
}

bool write_vcd(const std::string& path, const std::vector<const Signal*>& signals, Ticks end, std::string* error) {
    if (is_directory(path)) {
        if (error != nullptr) *error = path + " is a directory";
        return false;
    }
    std::string temp;
    const int fd = create_temporary(path, &temp, error);
    if (fd < 0) return false;
    // mkstemp makes the file private; give it the mode a newly created file would have.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        if (error != nullptr) *error = describe_errno("cannot write", temp);
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    std::vector<char> buffer(1 << 16);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    const bool written = write_body(f, signals, end);
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;  // flushes: a full disk shows here
    if (!written || !closed) {
        if (!written) errno = write_errno;
        if (error != nullptr) *error = describe_errno("cannot write", path);
        unlink(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        if (error != nullptr) *error = describe_errno("cannot rename the finished file to", path);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim

#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace servo_sim {

std::string usage() {
    return "usage: servo-sim [options]\n"
           "Runs the servo-board firmware on the simulated board and shows what the board does.\n"
           "\n"
           "  --duration SECONDS  simulated time to run (default 4)\n"
           "  --app NAME          firmware application to run (default servo)\n"
           "  --vcd FILE          write the pins' waveforms as a VCD file\n"
           "  --no-crystal        the 8 MHz crystal does not start (clock falls back to HSI)\n"
           "  --json              one JSON object per event per line instead of the timeline\n"
           "  --help              show this text\n";
}

// Longest run virtual time can hold with margin: the base tick counts 1.152e9 per second.
static constexpr double kMaxSeconds = 1.0e9;

std::optional<sim::Ticks> parse_seconds(const std::string& text, std::string* error) {
    if (text.empty()) {
        *error = "a number of seconds is missing";
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') {
        *error = "'" + text + "' is not a number of seconds";
        return std::nullopt;
    }
    if (!std::isfinite(value) || errno == ERANGE || value > kMaxSeconds) {
        *error = "'" + text + "' seconds is more than the simulator can represent (at most 1e9)";
        return std::nullopt;
    }
    if (value <= 0) {
        *error = "'" + text + "' seconds: the duration must be positive";
        return std::nullopt;
    }
    const sim::Ticks ticks = sim::seconds(value);
    if (ticks == 0) {
        *error = "'" + text + "' seconds is shorter than one tick of virtual time";
        return std::nullopt;
    }
    return ticks;
}

ParseResult parse_options(const std::vector<std::string>& args) {
    Options o;
    auto fail = [](std::string message) { return ParseResult{std::nullopt, std::move(message)}; };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) -> bool {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--duration") {
            if (!value(&v)) return fail("--duration needs a number of seconds");
            std::string error;
            auto d = parse_seconds(v, &error);
            if (!d) return fail("--duration: " + error);
            o.duration = *d;
        } else if (a == "--vcd") {
            if (!value(&v) || v.empty()) return fail("--vcd needs a file name");
            o.vcd_path = v;
        } else if (a == "--app") {
            if (!value(&v) || v.empty()) return fail("--app needs an application name");
            o.app = v;
        } else if (a == "--no-crystal") {
            o.crystal = false;
        } else if (a == "--json") {
            o.json = true;
        } else {
            return fail("unknown option '" + a + "'");
        }
    }
    return ParseResult{o, {}};
}

}  // namespace servo_sim

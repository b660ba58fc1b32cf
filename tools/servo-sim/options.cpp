#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace servo_sim {

std::string usage_line() { return "usage: servo-sim [options]; 'servo-sim --help' lists them"; }

std::string usage() {
    return "usage: servo-sim [options]\n"
           "Runs the servo-board firmware on the simulated board and shows what the board does.\n"
           "\n"
           "  --duration SECONDS  simulated time to run (default 4)\n"
           "  --app NAME          firmware application to run (default servo)\n"
           "  --vcd FILE          write the pins' waveforms as a VCD file\n"
           "  --no-crystal        the 8 MHz crystal does not start (clock falls back to HSI)\n"
           "  --press KEY@S[+H]   press KEY (PA0, PA13 or PA15) at S seconds, for H seconds or to the\n"
           "                      end of the run; repeatable\n"
           "  --bounce MS         contact bounce of each press and release, in milliseconds (default 0)\n"
           "  --serial-in TEXT    the serial terminal types TEXT (escapes \\r \\n \\t \\\\ \\xHH)\n"
           "  --serial-at SECONDS when it starts typing (default 0.01, once the console is open)\n"
           "  --baud N            the serial terminal's baud rate, both ways (default 9600)\n"
           "  --pty               bridge the serial line to a new pseudo-terminal, whose path is\n"
           "                      printed, and keep pace with wall time; without --duration the\n"
           "                      run goes on until interrupted (Ctrl-C)\n"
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
    if (end == text.c_str() || *end != '\0' || std::isnan(value)) {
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

std::optional<KeyPress> parse_press(const std::string& text, std::string* error) {
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        *error = "'" + text + "' is not KEY@SECONDS[+HOLD]";
        return std::nullopt;
    }
    KeyPress p;
    p.key = text.substr(0, at);
    if (p.key != "PA0" && p.key != "PA13" && p.key != "PA15") {
        *error = "'" + p.key + "' is not a key (the keys are PA0, PA13 and PA15)";
        return std::nullopt;
    }
    std::string when = text.substr(at + 1);
    const size_t plus = when.find('+');
    if (plus != std::string::npos) {
        auto hold = parse_seconds(when.substr(plus + 1), error);
        if (!hold) return std::nullopt;
        p.hold = *hold;
        when.resize(plus);
    }
    if (when == "0" || when == "0.0") return p;  // pressed from the start
    auto t = parse_seconds(when, error);
    if (!t) return std::nullopt;
    p.at = *t;
    return p;
}

std::optional<std::string> parse_serial_text(const std::string& text, std::string* error) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 == text.size()) {
            *error = "'" + text + "' ends in a lone backslash (write \\\\ for one)";
            return std::nullopt;
        }
        const char e = text[++i];
        switch (e) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case 'x': {
                auto hex = [&](size_t at) {
                    return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) != 0;
                };
                if (!hex(i + 1) || !hex(i + 2)) {
                    *error = "'" + text + "': \\x needs two hex digits (\\xHH)";
                    return std::nullopt;
                }
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            }
            default:
                *error = "'\\" + std::string(1, e) + "' in '" + text +
                         "' is not an escape (there are \\r \\n \\t \\\\ \\xHH)";
                return std::nullopt;
        }
    }
    return out;
}

std::optional<uint32_t> parse_baud(const std::string& text, std::string* error) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        *error = "'" + text + "' is not a baud rate (a whole number)";
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), kMaxBaud + 1);
    if (value == 0 || value > kMaxBaud) {
        *error = "'" + text + "' baud is out of range (1 to " + std::to_string(kMaxBaud) + ")";
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

ParseResult parse_options(const std::vector<std::string>& args) {
    Options o;
    bool serial_at_given = false;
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
            o.duration_given = true;
        } else if (a == "--vcd") {
            if (!value(&v) || v.empty()) return fail("--vcd needs a file name");
            o.vcd_path = v;
        } else if (a == "--app") {
            if (!value(&v) || v.empty()) return fail("--app needs an application name");
            o.app = v;
        } else if (a == "--press") {
            if (!value(&v)) return fail("--press needs KEY@SECONDS[+HOLD]");
            std::string error;
            auto press = parse_press(v, &error);
            if (!press) return fail("--press: " + error);
            o.presses.push_back(*press);
        } else if (a == "--bounce") {
            if (!value(&v)) return fail("--bounce needs a number of milliseconds");
            std::string error;
            if (v == "0") {
                o.bounce = 0;
            } else {
                auto ms = parse_seconds(v, &error);
                if (!ms) return fail("--bounce: " + error);
                if (*ms > sim::seconds(1000.0)) return fail("--bounce: " + v + " ms is longer than a second");
                o.bounce = *ms / 1000;
            }
        } else if (a == "--serial-in") {
            if (!value(&v) || v.empty()) return fail("--serial-in needs the text to type");
            std::string error;
            auto text = parse_serial_text(v, &error);
            if (!text) return fail("--serial-in: " + error);
            o.serial_in = *text;
        } else if (a == "--serial-at") {
            if (!value(&v)) return fail("--serial-at needs a number of seconds");
            serial_at_given = true;
            if (v == "0" || v == "0.0") {
                o.serial_at = 0;
                continue;
            }
            std::string error;
            auto t = parse_seconds(v, &error);
            if (!t) return fail("--serial-at: " + error);
            o.serial_at = *t;
        } else if (a == "--baud") {
            if (!value(&v)) return fail("--baud needs a baud rate");
            std::string error;
            auto baud = parse_baud(v, &error);
            if (!baud) return fail("--baud: " + error);
            o.baud = *baud;
        } else if (a == "--pty") {
            o.pty = true;
        } else if (a == "--no-crystal") {
            o.crystal = false;
        } else if (a == "--json") {
            o.json = true;
        } else {
            return fail("unknown option '" + a + "'");
        }
    }
    if (serial_at_given && o.serial_in.empty()) return fail("--serial-at: there is no --serial-in to type");
    return ParseResult{o, {}};
}

}  // namespace servo_sim

/*
 * Turns the argument list into an Options value or a one-line error. parse_options looks each
 * argument up in kOptions, fetches its value where the row asks for one, and calls the row's
 * `apply`, which hands the text to a parse_ function or checks it itself, then stores the result.
 * Rules that span options wait for check_together, after the loop, so the order of options on the
 * command line does not matter to them. The same table is laid out at compile time into the help
 * text that usage() returns. The first error ends the parsing, and no partly filled Options is
 * returned.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace servo_sim {

namespace {

// Longest run virtual time can hold with margin: the base tick counts 1.152e9 per second.
constexpr double kMaxSeconds = 1.0e9;
// How much of an argument a message quotes.
constexpr size_t kShownBytes = 48;

// The kinds of timeline event --show picks from.
const std::vector<std::string>& timeline_kinds() {
    static const std::vector<std::string> kinds{"clocks", "servo", "led",    "key",    "serial_tx", "serial_line",
                                                "serial_rx", "console", "reset", "stuck", "fault", "access", "warning", "expect"};
    return kinds;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

// Parsers of option values: each stores the value or returns what is wrong with it.

std::string set_duration(Options& o, const std::string& v) {
    std::string error;
    const auto d = parse_time(v, "seconds", false, &error);
    if (!d) return error;
    o.duration = *d;
    // The value alone cannot tell a given `--duration 4` from the default of 4 seconds, so the
    // flag records it.
    o.duration_given = true;
    return {};
}

std::string set_app(Options& o, const std::string& v) {
    o.app = v;
    o.app_given = true;
    return {};
}

std::string set_elf(Options& o, const std::string& v) {
    // An empty path would count as no image: Options::arm and check_together both test elf_path
    // for emptiness.
    if (v.empty()) return "the image's file name is empty";
    o.elf_path = v;
    return {};
}

std::string set_gdb(Options& o, const std::string& v) {
    // The length test comes before std::stoul, which would throw on a number too long for its
    // type. Five digits reach 99999, so the range still has to be tested: 70000 passes the length
    // and fails there.
    if (v.empty() || v.size() > 5 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(v) > 65535)
        return "'" + shown(v) + "' is not a TCP port (0 to 65535; 0 picks a free one)";
    o.gdb_port = static_cast<uint16_t>(std::stoul(v));
    return {};
}

std::string set_cpu(Options& o, const std::string& v) {
    // The field stays empty when the option is absent, which lets check_together refuse an
    // explicit `--cpu host` beside --elf while --elf alone selects the ARM back end.
    if (v != "host" && v != "arm") return "'" + shown(v) + "' is not a CPU back end (there are host, arm)";
    o.cpu = v;
    return {};
}

std::string set_vcd(Options& o, const std::string& v) {
    o.vcd_path = v;
    return {};
}

std::string set_vcd_exact(Options& o, const std::string&) {
    o.vcd_exact = true;
    return {};
}

std::string set_no_crystal(Options& o, const std::string&) {
    o.crystal = false;
    return {};
}

std::string add_press(Options& o, const std::string& v) {
    std::string error;
    auto press = parse_press(v, &error);
    if (!press) return error;
    o.presses.push_back(*press);
    return {};
}

std::string set_bounce(Options& o, const std::string& v) {
    std::string error;
    const auto t = parse_time(v, "milliseconds", true, &error);
    if (!t) return error;
    if (*t > sim::seconds(1.0)) return "'" + shown(v) + "' milliseconds is longer than a second";
    o.bounce = *t;
    return {};
}

std::string add_serial_in(Options& o, const std::string& v) {
    std::string error;
    auto text = parse_serial_text(v, &error);
    if (!text) return error;
    // Typed text and files share one vector, so the pieces keep their command-line order. Text has
    // its escapes decoded here; for a file just the path is kept.
    o.serial_in.push_back({false, *text});
    return {};
}

std::string add_serial_file(Options& o, const std::string& v) {
    o.serial_in.push_back({true, v});
    return {};
}

std::string set_serial_at(Options& o, const std::string& v) {
    std::string error;
    const auto t = parse_time(v, "seconds", true, &error);
    if (!t) return error;
    o.serial_at = *t;
    return {};
}

std::string set_baud(Options& o, const std::string& v) {
    std::string error;
    const auto baud = parse_baud(v, &error);
    if (!baud) return error;
    o.baud = *baud;
    return {};
}

std::string set_pty(Options& o, const std::string&) {
    o.pty = true;
    return {};
}

std::string set_pty_wait(Options& o, const std::string&) {
    o.pty_wait = true;
    return {};
}

std::string set_json(Options& o, const std::string&) {
    o.json = true;
    return {};
}

std::string set_quiet(Options& o, const std::string&) {
    o.quiet = true;
    return {};
}

std::string set_show(Options& o, const std::string& v) {
    const auto& kinds = timeline_kinds();
    // Running while start <= size, not <, makes a trailing comma yield an empty kind, which is
    // refused. For "led,key" the first pass takes "led" and moves start to 4; the second finds no
    // comma, takes "key" up to 7 and sets start to 8, past the size of 7. For "led," the second
    // pass starts at 4, equal to the size, and sees "".
    for (size_t start = 0; start <= v.size();) {
        const size_t comma = std::min(v.find(',', start), v.size());
        const std::string kind = v.substr(start, comma - start);
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            return "'" + shown(kind) + "' is not a kind of event (there are " + joined(kinds, ", ") + ")";
        // A set, so a kind named twice counts once, and a repeated --show adds to the kinds
        // already chosen.
        o.show.insert(kind);
        start = comma + 1;
    }
    return {};
}

std::string add_check(Options& o, CheckKind kind, const std::string& v) {
    std::string error;
    auto pattern = parse_pattern(v, &error);
    if (!pattern) return error;
    o.checks.push_back({kind, std::move(*pattern)});
    return {};
}

std::string add_expect(Options& o, const std::string& v) { return add_check(o, CheckKind::expect, v); }
std::string add_forbid(Options& o, const std::string& v) { return add_check(o, CheckKind::forbid, v); }
std::string add_until(Options& o, const std::string& v) { return add_check(o, CheckKind::until, v); }

std::string set_scenario(Options& o, const std::string& v) {
    o.scenario_path = v;
    return {};
}

std::string set_web(Options& o, const std::string& v) {
    // The default is stored first because --web may come without a port, in which case `v` is
    // empty and nothing is left to parse.
    o.web_port = kDefaultWebPort;
    if (v.empty()) return {};
    std::string error;
    const auto port = parse_port(v, &error);
    if (!port) return error;
    o.web_port = *port;
    return {};
}

std::string set_plot(Options& o, const std::string& v) {
    o.plot_path = v;
    return {};
}

std::string set_help(Options& o, const std::string&) {
    o.help = true;
    return {};
}

std::string set_version(Options& o, const std::string&) {
    o.version = true;
    return {};
}

// Checks across options, once all are read.
std::string check_together(const Options& o, const std::map<std::string_view, int>& given) {
    auto has = [&](std::string_view name) { return given.contains(name); };
    // serial_at has a default, so the field does not show whether the option was given; the map of
    // given names does.
    if (has("--serial-at") && o.serial_in.empty()) return "--serial-at: there is no --serial-in to type";
    if (o.pty_wait && !o.pty) return "--pty-wait: there is no --pty to wait on";
    if (o.pty && o.web_port) return "--web and --pty each keep pace with wall time: use one of them";
    if (o.vcd_exact && o.vcd_path.empty()) return "--vcd-exact: there is no --vcd to write";
    if (o.quiet && has("--show")) return "--quiet and --show contradict each other";
    if (!o.elf_path.empty()) {
        if (o.app_given) return "--elf and --app both say what to run: give one";
        // An unset cpu is empty rather than "host", so this catches the explicit contradiction and
        // lets a plain --elf through.
        if (o.cpu == "host") return "--elf: an ARM image runs on the ARM back end, not on --cpu host";
    }
    // gdb_port is an optional, so port 0 (pick a free one) counts as given here too. The same
    // holds for web_port above.
    if (o.gdb_port && !o.arm()) return "--gdb: the debugger needs the ARM back end (--elf FILE or --cpu arm)";

    // A key is pressed again only once it has been released.
    std::vector<const KeyPress*> presses;
    for (const auto& p : o.presses) presses.push_back(&p);
    // Sorting by key and then by time puts the presses of one key next to each other in time
    // order, whatever their order on the command line. Equal times keep the order given, so the
    // message below names the earlier argument as the holder.
    std::stable_sort(presses.begin(), presses.end(), [](const KeyPress* a, const KeyPress* b) {
        return a->key != b->key ? a->key < b->key : a->at < b->at;
    });
    // Comparing neighbours is enough: if each press of a key ends before the next one starts, it
    // also ends before the later ones.
    for (size_t i = 1; i < presses.size(); ++i) {
        const KeyPress& before = *presses[i - 1];
        const KeyPress& after = *presses[i];
        if (before.key != after.key) continue;
        if (!before.hold || before.at + *before.hold >= after.at)
            return "--press: '" + shown(after.text) + "' presses " + after.key + " while '" + shown(before.text) +
                   "' holds it";
    }
    return {};
}

// The order of the rows is the order of the help. The table must stay constexpr, since
// option_lines walks it at compile time. A value in brackets marks an argument that may be left
// out, an empty one a flag; parse_options decides by these strings what to consume, so they are
// more than help text.
constexpr OptionDef kOptions[] = {
    // What runs.
    {"--app", "NAME", "an application name", "firmware application to run (default servo)", false, set_app},
    {"--elf", "FILE", "a file name",
     "run this ARM image (ELF; a raw .bin at 0x08000000 or Intel .hex) on the ARM back end", false, set_elf},
    {"--cpu", "BACKEND", "host or arm",
     "host: the application compiled for the host (default); arm: its board image,\n"
     "executed instruction by instruction",
     false, set_cpu},
    {"--gdb", "PORT", "a TCP port",
     "a gdb remote stub on 127.0.0.1:PORT for the ARM back end (0: a free\n"
     "port, printed); the core waits at the reset vector for gdb, and\n"
     "without --duration the run goes on until gdb kills it",
     false, set_gdb},
    {"--duration", "SECONDS", "a number of seconds", "simulated time to run (default 4)", false, set_duration},
    {"--no-crystal", "", "", "the 8 MHz crystal does not start (clock falls back to HSI)", true, set_no_crystal},
    // What the board's inputs do.
    {"--press", "KEY@S[+H]", "KEY@SECONDS[+HOLD]",
     "press KEY (PA0, PA13 or PA15) at S seconds, for H seconds or to the\n"
     "end of the run; repeatable, one press of a key at a time",
     true, add_press},
    {"--bounce", "MS", "a number of milliseconds",
     "contact bounce of each press and release, in milliseconds (default 0)", false, set_bounce},
    {"--serial-in", "TEXT", "the text to type",
     "the serial terminal types TEXT (escapes \\r \\n \\t \\\\ \\xHH); repeatable,\n"
     "with --serial-file: the pieces are typed one after the other",
     true, add_serial_in},
    {"--serial-file", "FILE", "a file name",
     "the serial terminal types the bytes of FILE (-: standard input)", true, add_serial_file},
    {"--serial-at", "SECONDS", "a number of seconds",
     "when it starts typing (default 0.01, once the console is open)", false, set_serial_at},
    {"--baud", "N", "a baud rate", "the serial terminal's baud rate, both ways (default 9600)", false, set_baud},
    {"--pty", "", "",
     "bridge the serial line to a new pseudo-terminal, whose path is\n"
     "printed, and keep pace with wall time; without --duration the\n"
     "run goes on until interrupted (Ctrl-C)",
     true, set_pty},
    {"--pty-wait", "", "", "with --pty: start the run once a terminal program opens the pty", true,
     set_pty_wait},
    {"--web", "[PORT]", "a port",
     "serve a live view of the board on http://127.0.0.1:PORT/ (default\n"
     "8080; 0 picks a free port) and keep pace with wall time; without\n"
     "--duration the run goes on until the page's stop button or Ctrl-C",
     false, set_web},
    // What the run must do.
    {"--expect", "PATTERN", "an event pattern (KIND [FIELD=VALUE ...] [@T | @T1..T2])",
     "the run passes only if such an event occurs; repeatable. PATTERN is\n"
     "KIND [FIELD=VALUE ...] [@T | @T1..T2]: an event of that kind with those\n"
     "fields (JSON values; a number may take ~TOLERANCE), at or before T\n"
     "seconds or inside [T1, T2]",
     true, add_expect},
    {"--forbid", "PATTERN", "an event pattern (KIND [FIELD=VALUE ...] [@T | @T1..T2])",
     "the run fails if such an event occurs; repeatable", true, add_forbid},
    {"--until", "PATTERN", "an event pattern (KIND [FIELD=VALUE ...] [@T | @T1..T2])",
     "end the run at the first such event; repeatable", true, add_until},
    {"--scenario", "FILE", "a file name",
     "play a YAML scenario of steps and checks (see the README); its run\n"
     "options give way to the command line's",
     false, set_scenario},
    // What it shows.
    {"--vcd", "FILE", "a file name", "write the pins' waveforms as a VCD file, as the run goes\n"
     "(10 ns timescale, each edge at its nearest 10 ns)", false, set_vcd},
    {"--vcd-exact", "", "", "the VCD in picoseconds: every edge within 0.5 ps of its time", true, set_vcd_exact},
    {"--plot", "FILE", "a file name (.svg or .png)",
     "when the run ends, draw it as FILE: servo pulse and angle, LEDs, keys,\n"
     "resets, serial lines and pin waveforms on one time axis (.svg, or .png)",
     false, set_plot},
    {"--json", "", "", "one JSON object per event per line instead of the timeline", true, set_json},
    {"--show", "KINDS", "kinds of event",
     "show only these kinds of event, comma-separated: clocks, servo,\n"
     "led, key, serial_tx, serial_line, serial_rx, console, reset, stuck,\n"
     "access, warning, expect",
     true, set_show},
    {"--quiet", "", "", "show no events, only the summary", true, set_quiet},
    {"--help", "", "", "show this text", true, set_help},
    {"--version", "", "", "show the version", true, set_version},
};

// The help's lines of the options, piece by piece to `put`: the option and its value, then its
// help from column kColumn (on a line of its own when the option reaches that far).
constexpr size_t kColumn = 23;
// The output goes through `put` so that one layout serves two passes, one that adds up the sizes
// and one that copies the characters; the two cannot disagree about the length.
template <typename Put>
constexpr void option_lines(Put&& put) {
    constexpr std::string_view spaces = "                       ";
    // The padding is cut from this string, so its length has to follow kColumn when the column
    // moves.
    static_assert(spaces.size() == kColumn);
    for (const OptionDef& entry : kOptions) {
        size_t head = 2 + entry.name.size();
        put("  ");
        put(entry.name);
        if (!entry.value.empty()) {
            put(" ");
            put(entry.value);
            head += 1 + entry.value.size();
        }
        // At least two spaces must separate the option from its help. "--app NAME" has a head of 2
        // + 5 + 1 + 4 = 12 and gets 11 spaces; "--serial-at SECONDS" has 21 and just fits with 2.
        // A head of 22 or more sends the help to the next line.
        if (head + 2 <= kColumn) {
            put(spaces.substr(0, kColumn - head));
        } else {
            put("\n");
            put(spaces);
        }
        std::string_view help = entry.help;
        // Each newline in the help is followed by the padding, so continuation lines start at the
        // same column; the rest after the last newline is put below the loop.
        for (size_t nl = help.find('\n'); nl != std::string_view::npos; nl = help.find('\n')) {
            put(help.substr(0, nl + 1));
            put(spaces);
            help.remove_prefix(nl + 1);
        }
        put(help);
        put("\n");
    }
}

// The same lines as one constant: the help costs no formatting at run time.
constexpr size_t kOptionLinesSize = [] {
    size_t size = 0;
    option_lines([&](std::string_view piece) { size += piece.size(); });
    return size;
}();
// The array is exactly as long as the first pass counted, without a terminating zero, so usage()
// appends it with an explicit size.
constexpr std::array<char, kOptionLinesSize> kOptionLines = [] {
    std::array<char, kOptionLinesSize> text{};
    size_t at = 0;
    option_lines([&](std::string_view piece) {
        for (const char c : piece) text[at++] = c;
    });
    return text;
}();

}  // namespace

std::span<const OptionDef> option_table() { return kOptions; }

std::string usage_line() { return "usage: servo-sim [options]; 'servo-sim --help' lists them"; }

std::string usage(const std::string& apps) {
    constexpr std::string_view head =
        "usage: servo-sim [options]\n"
        "Runs the servo-board firmware on the simulated board and shows what the board does.\n\n";
    constexpr std::string_view tail =
        "Exit status: 0 when the run ends and every check passed (also on SIGINT, SIGTERM or\n"
        "SIGHUP, summary marked interrupted), 1 when a check failed or output cannot be written,\n"
        "2 for a bad command line or scenario, 3 when the image faulted.\n";
    std::string text;
    // The spare 32 bytes cover the "Applications" label and the line breaks around it, 16
    // characters together, so the appends need no second allocation.
    text.reserve(head.size() + kOptionLines.size() + apps.size() + tail.size() + 32);
    text.append(head).append(kOptionLines.data(), kOptionLines.size());
    text.append("\nApplications: ").append(apps).append("\n").append(tail);
    return text;
}

std::string shown(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The limit counts bytes of the input, not of the output, where an escaped byte takes four
        // characters. A text of exactly 48 bytes ends the loop first and gets no dots.
        if (i == kShownBytes) return out + "...";
        // Plain char may be signed. Without the cast a byte such as 0xE9 could be negative and
        // print as more than two hex digits, overrunning what `esc` has room for.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<sim::Ticks> parse_time(const std::string& text, std::string_view unit, bool zero_allowed,
                                     std::string* error) {
    const std::string units(unit);
    if (text.empty()) {
        *error = "a number of " + units + " is missing";
        return std::nullopt;
    }
    const std::string quoted = "'" + shown(text) + "' " + units;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // be taken for this call's.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // ERANGE is reported for numbers too large and too small alike; the size of the result tells
    // them apart. 1e400 gives infinity, 1e-400 gives zero or something tiny.
    const bool underflow = errno == ERANGE && std::fabs(value) < 1.0;
    if (end == text.c_str() || *end != '\0' || std::isnan(value)) {
        *error = "'" + shown(text) + "' is not a number of " + units;
        return std::nullopt;
    }
    // The sign bit is tested because "-1e-400" may come back as negative zero, which is not < 0
    // yet was written as a negative time. A plain "-0" passes and is treated as zero below.
    if (std::signbit(value) && (value != 0 || underflow)) {
        *error = quoted + (zero_allowed ? ": the time cannot be negative" : ": the duration must be positive");
        return std::nullopt;
    }
    const double scale = unit == "milliseconds" ? 1e-3 : 1.0;
    if (!std::isfinite(value) || (errno == ERANGE && !underflow) || value * scale > kMaxSeconds) {
        char limit[32];
        // The limit is shown in the caller's unit: 1e+09 for seconds, 1e+12 for milliseconds.
        std::snprintf(limit, sizeof limit, "%g", kMaxSeconds / scale);
        *error = quoted + " is more than the simulator can represent (at most " + limit + ")";
        return std::nullopt;
    }
    // Here zero was really written; a number that underflowed to zero goes on to the message about
    // being shorter than a tick.
    if (value == 0 && !underflow) {
        if (zero_allowed) return sim::Ticks{0};
        *error = quoted + ": the duration must be positive";
        return std::nullopt;
    }
    const sim::Ticks ticks = underflow ? 0 : sim::seconds(value * scale);
    // A nonzero time that comes to no ticks is refused even where zero is allowed, so it does not
    // silently turn into time 0.
    if (ticks == 0) {
        *error = quoted + " is shorter than one tick of virtual time";
        return std::nullopt;
    }
    return ticks;
}

std::optional<KeyPress> parse_press(const std::string& text, std::string* error) {
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        *error = "'" + shown(text) + "' is not KEY@SECONDS[+HOLD]";
        return std::nullopt;
    }
    KeyPress p;
    p.text = text;
    p.key = text.substr(0, at);
    if (p.key != "PA0" && p.key != "PA13" && p.key != "PA15") {
        *error = "'" + shown(p.key) + "' is not a key (the keys are PA0, PA13 and PA15)";
        return std::nullopt;
    }
    std::string when = text.substr(at + 1);
    const size_t plus = when.find('+');
    if (plus != std::string::npos) {
        // A hold of zero is refused. After a "+" with nothing behind it, parse_time gets an empty
        // text and reports the missing number.
        auto hold = parse_time(when.substr(plus + 1), "seconds", false, error);
        if (!hold) return std::nullopt;
        p.hold = *hold;
        when.resize(plus);
    }
    auto t = parse_time(when, "seconds", true, error);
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
        // This test keeps the read of the next character below inside the text.
        if (i + 1 == text.size()) {
            *error = "'" + shown(text) + "' ends in a lone backslash (write \\\\ for one)";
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
                    *error = "'" + shown(text.substr(i - 1, 4)) + "': \\x needs two hex digits (\\xHH)";
                    return std::nullopt;
                }
                // Exactly two digits are taken, so "\x414" gives the byte 0x41 followed by the
                // character 4. Both were checked as hex, so std::stoi cannot throw.
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                // `i` stands on the x; this moves it to the second digit, and the loop's own step
                // goes past it.
                i += 2;
                break;
            }
            default:
                *error = "'\\" + shown(std::string(1, e)) + "' is not an escape (there are \\r \\n \\t \\\\ \\xHH)";
                return std::nullopt;
        }
    }
    return out;
}

std::optional<uint32_t> parse_baud(const std::string& text, std::string* error) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        *error = "'" + shown(text) + "' is not a baud rate (a whole number)";
        return std::nullopt;
    }
    uint64_t value = 0;
    // Holding the value at kMaxBaud + 1 keeps a long run of digits from wrapping round into the
    // valid range. Once there it stays there, as a further digit makes it larger before the cut.
    for (const char c : text) value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), kMaxBaud + 1);
    if (value == 0 || value > kMaxBaud) {
        *error = "'" + shown(text) + "' baud is out of range (1 to " + std::to_string(kMaxBaud) + ")";
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint16_t> parse_port(const std::string& text, std::string* error) {
    const bool digits = !text.empty() && text.size() <= 5 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The length limit above keeps std::stoul from throwing. Zero is a valid port, so `digits`,
    // not the value, marks text that is no number.
    const unsigned long value = digits ? std::stoul(text) : 0;
    if (!digits || value > 65535) {
        *error = "'" + shown(text) + "' is not a port (0 to 65535)";
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

ParseResult parse_options(const std::vector<std::string>& args) {
    Options o;
    // The keys are views of the table's names, which last as long as the program. o.given holds
    // strings of its own.
    std::map<std::string_view, int> given;
    auto fail = [](std::string message) { return ParseResult{std::nullopt, std::move(message)}; };
    const auto table = option_table();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // -h becomes --help before the lookup, so both spellings share one row and are recorded
        // under one name.
        const std::string name = a == "-h" ? "--help" : a;
        const auto entry = std::find_if(table.begin(), table.end(), [&](const OptionDef& s) { return s.name == name; });
        if (entry == table.end()) return fail("unknown option '" + shown(a) + "'");
        o.given.insert(std::string(entry->name));
        if (given[entry->name]++ != 0 && !entry->repeatable)
            return fail(std::string(entry->name) + " is given twice (it takes one value)");
        std::string value;
        // An optional value is taken unless the next argument starts with "--": "--web 9000" uses
        // up both, "--web --json" leaves --json for the next round.
        if (entry->value.starts_with('[')) {
            if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) value = args[++i];
        } else if (!entry->value.empty()) {
            // A required value may itself start with "--": "--serial-in --json" types the text
            // --json. An empty argument counts as missing.
            if (i + 1 >= args.size() || args[i + 1].empty())
                return fail(std::string(entry->name) + " needs " + std::string(entry->needs));
            value = args[++i];
        }
        const std::string error = entry->apply(o, value);
        if (!error.empty()) return fail(std::string(entry->name) + ": " + error);
    }
    const std::string error = check_together(o, given);
    if (!error.empty()) return fail(error);
    return ParseResult{o, {}};
}

}  // namespace servo_sim

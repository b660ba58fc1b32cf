// Command line of servo-sim: the options, one row each in a table (options.cpp) with the parser
// of its value, and the checks that look at several options together.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "expect.h"

namespace servo_sim {

// A key press given on the command line: KEY@SECONDS[+HOLD].
struct KeyPress {
    std::string key;  // PA0, PA13 or PA15
    sim::Ticks at = 0;
    std::optional<sim::Ticks> hold;  // none: held to the end of the run
    std::string text;                // as given, for messages
};

// Bytes for the serial terminal to type: given on the command line, or the contents of a file
// ("-": standard input), read when the run starts.
struct SerialInput {
    bool from_file = false;
    std::string text;  // the bytes, or the file's path
};

struct Options {
    sim::Ticks duration = sim::seconds(4.0);
    bool duration_given = false;
    std::string vcd_path;
    bool vcd_exact = false;  // the VCD in picoseconds rather than rounded to 10 ns
    bool crystal = true;
    bool json = false;
    std::string app = "servo";
    bool app_given = false;
    // The ARM back end runs the board image (or `elf_path`, any image) instruction by
    // instruction; the host back end runs the application compiled into servo-sim.
    std::string cpu;  // "host", "arm", or empty (host, unless an image is given)
    std::string elf_path;
    bool arm() const { return cpu == "arm" || !elf_path.empty(); }
    // A gdb remote stub on 127.0.0.1 (port 0: one the system picks), for the ARM back end.
    std::optional<uint16_t> gdb_port;
    std::vector<KeyPress> presses;
    sim::Ticks bounce = 0;  // contact bounce of every press and release
    // What the serial terminal types, in the order given, from `serial_at` on, at `baud` (its
    // rate both ways).
    std::vector<SerialInput> serial_in;
    sim::Ticks serial_at = sim::millis(10);  // the console is open by then, with or without the crystal
    uint32_t baud = 9600;
    // A pseudo-terminal bridged to the serial line; the run keeps pace with wall time.
    bool pty = false;
    bool pty_wait = false;  // the run starts once a terminal program has opened the pty
    // The live board view on 127.0.0.1:web_port (0: a free port); the run keeps pace with wall time.
    std::optional<uint16_t> web_port;
    // A picture of the run, written when it ends (.svg, or .png).
    std::string plot_path;
    // Timeline kinds to show; empty: all of them. `quiet`: none.
    std::set<std::string> show;
    bool quiet = false;
    bool help = false;
    bool version = false;
    // Checks that decide the exit status (--expect, --forbid), and the events that end the run
    // early (--until), in the order given.
    struct CheckOption {
        CheckKind kind;
        Pattern pattern;
    };
    std::vector<CheckOption> checks;
    std::string scenario_path;
    // The options given on the command line: they win over a scenario's run options.
    std::set<std::string> given;
};

// One command-line option. `value` names its argument in the help (empty for a flag; in brackets
// when it may be left out, and the next argument is then taken only if it is not an option), `needs`
// says what is missing when that argument is; `apply` stores the argument in the options and
// returns an error message, or empty. An option given twice is an error unless `repeatable`.
struct OptionDef {
    std::string_view name;
    std::string_view value;
    std::string_view needs;
    std::string_view help;  // lines after the first are indented under it
    bool repeatable;
    std::string (*apply)(Options& options, const std::string& value);
};

std::span<const OptionDef> option_table();

struct ParseResult {
    std::optional<Options> options;  // empty on error
    std::string error;               // one line, for stderr
};

ParseResult parse_options(const std::vector<std::string>& args);
// The help text; `apps` lists the applications (comma-separated).
std::string usage(const std::string& apps);
// The one-line reminder printed after an error.
std::string usage_line();

// A piece of the command line fit to quote in a message: control bytes escaped, cut short.
std::string shown(std::string_view text);

// Parses a time in `unit`s ("seconds", or "milliseconds"): finite, representable in virtual
// time, and positive (or zero when `zero_allowed`).
std::optional<sim::Ticks> parse_time(const std::string& text, std::string_view unit, bool zero_allowed,
                                     std::string* error);
// Parses KEY@SECONDS[+HOLD].
std::optional<KeyPress> parse_press(const std::string& text, std::string* error);
// Turns the escapes \r \n \t \\ and \xHH of serial input into their bytes.
std::optional<std::string> parse_serial_text(const std::string& text, std::string* error);
// Parses a baud rate: a whole number from 1 to kMaxBaud.
std::optional<uint32_t> parse_baud(const std::string& text, std::string* error);
// Parses a TCP port: a whole number from 0 to 65535.
std::optional<uint16_t> parse_port(const std::string& text, std::string* error);
inline constexpr uint16_t kDefaultWebPort = 8080;
// The USART's fastest rate at 72 MHz (16 times oversampling).
inline constexpr uint32_t kMaxBaud = 4500000;

}  // namespace servo_sim

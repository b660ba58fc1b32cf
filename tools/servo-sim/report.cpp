#include "report.h"

#include <cstdio>

namespace servo_sim {

namespace {
std::string megahertz(int64_t hz) {
    char text[32];
    if (hz % 1000000 == 0)
        std::snprintf(text, sizeof text, "%lld MHz", static_cast<long long>(hz / 1000000));
    else
        std::snprintf(text, sizeof text, "%.3f MHz", static_cast<double>(hz) / 1e6);
    return text;
}

std::string stamp(const sim::TimelineRecord& r) {
    char text[32];
    std::snprintf(text, sizeof text, "%12.6f s  ", sim::to_seconds(r.at));
    return text;
}

// The receive state of an incomplete line.
std::string console_state(int64_t status) {
    char text[64];
    const int64_t n = status & 0x3F;
    if (n == 0 && !(status & 0x40)) return "empty";
    std::snprintf(text, sizeof text, "%lld byte%s received%s", static_cast<long long>(n), n == 1 ? "" : "s",
                  (status & 0x40) ? ", CR seen" : "");
    return text;
}
}  // namespace

std::string quoted(const std::string& bytes) {
    std::string out = "\"";
    for (const unsigned char c : bytes) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02X", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string describe_unfinished_line(const sim::TimelineRecord& last) {
    return stamp(last) + "serial  sent " + quoted(last.text("text")) + " (no LF yet)";
}

std::string describe(const sim::TimelineRecord& r) {
    char text[256];
    if (r.kind == "clocks") {
        return "clock tree after start-up: SYSCLK " + megahertz(r.integer("sysclk_hz")) + " (" + r.text("source") +
               "), HCLK " + megahertz(r.integer("hclk_hz")) + ", PCLK1 " + megahertz(r.integer("pclk1_hz")) +
               ", PCLK2 " + megahertz(r.integer("pclk2_hz")) + ", TIM3 " + megahertz(r.integer("tim3_hz")) +
               ", SysTick " + megahertz(r.integer("systick_hz"));
    }
    if (r.kind == "servo") {
        std::snprintf(text, sizeof text, "servo   compare %3lld  high %8.1f us  period %8.3f ms  duty %6.2f %%",
                      static_cast<long long>(r.integer("compare")), r.number("high_us"), r.number("period_ms"),
                      r.number("duty"));
        return stamp(r) + text;
    }
    if (r.kind == "led") {
        const bool driven = r.integer("driven") != 0;
        const char* state = !driven ? "dark (pin undriven)" : r.integer("lit") ? "lit" : "dark";
        return stamp(r) + r.text("name") + " " + state;
    }
    if (r.kind == "key") {
        std::string line = stamp(r) + "key " + r.text("name") + (r.integer("pressed") ? " pressed" : " released");
        if (r.integer("bounce") > 0) line += " (bouncing, " + std::to_string(r.integer("bounce")) + " edges)";
        return line;
    }
    if (r.kind == "serial_tx") {
        if (r.integer("byte") != '\n') return {};
        return stamp(r) + "serial  sent " + quoted(r.text("text"));
    }
    if (r.kind == "console") {
        std::snprintf(text, sizeof text, "console status 0x%02llX  ",
                      static_cast<unsigned long long>(r.integer("status")));
        if (r.integer("complete")) return stamp(r) + text + "line complete: " + quoted(r.text("line"));
        return stamp(r) + text + console_state(r.integer("status"));
    }
    if (r.kind == "pty") {
        return "serial line on " + r.text("path") + " (attach a terminal: picocom -b " +
               std::to_string(r.integer("baud")) + " " + r.text("path") + ")";
    }
    if (r.kind == "expect") {
        // A failed check is told on stderr, with its reason.
        if (r.integer("passed") == 0) return {};
        if (r.text("check") == "until") return stamp(r) + "run ended by until '" + r.text("pattern") + "'";
        return stamp(r) + "check passed: " + r.text("check") + " '" + r.text("pattern") + "' (" + r.text("origin") + ")";
    }
    if (r.kind == "reset") return stamp(r) + "reset by " + r.text("cause");
    if (r.kind == "stuck") return stamp(r) + "core in an endless loop in " + r.text("where");
    if (r.kind == "access" || r.kind == "warning") return stamp(r) + r.text("what");
    return {};
}

}  // namespace servo_sim

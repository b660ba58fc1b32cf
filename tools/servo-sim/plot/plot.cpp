/*
 * Turns the records and pin histories of a run into an SVG picture and writes it to a path, or
 * passes it through rsvg-convert for a PNG. PlotLog gathers records as the run goes; a PlotInput
 * then hands them, with the end time and the pins from plotted_pins, to a Plotter. Its panels
 * append markup to one shared Svg body, which document() wraps in a header and stylesheet. The
 * panels line up because they share one time scale and fixed layout constants, not because one
 * passes positions to the next. write_plot makes the whole picture in memory before it opens a
 * file.
 */
#include "plot/plot.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "board/board.h"
#include "plot/servo_horn.h"

namespace servo_sim {

// Keeps a copy of the record if some panel of Plotter reads its kind, so a panel that needs a new
// kind needs it added here too.
void PlotLog::add(const sim::TimelineRecord& r) {
    // Of the serial_tx records only the one whose byte is the line feed is kept: one record for
    // each line sent, from which serial_lines() takes the whole text.
    const bool wanted = r.kind == "servo" || r.kind == "led" || r.kind == "key" || r.kind == "reset" ||
                        (r.kind == "serial_tx" && r.integer("byte") == '\n') ||
                        (r.kind == "console" && r.find("line") != nullptr);
    if (!wanted) return;
    // Tested after the filter, so truncated_ is set only when a record the plot would have used is
    // dropped. The earliest records stay: number 200000 is still kept, number 200001 sets the
    // flag.
    if (records_.size() >= kMaxRecords) {
        truncated_ = true;
        return;
    }
    records_.push_back(r);
}

// The pointers are not owned: the signals must still exist when the plot is drawn. The named pins
// come first and are listed even if unused; the others follow by port and number.
std::vector<const sim::Signal*> plotted_pins(sim::Board& board) {
    const std::vector<std::string> first{"PA7", "PA9", "PA10", "PA8", "PD2"};
    std::vector<const sim::Signal*> pins;
    pins.reserve(first.size());
    for (const auto& name : first) pins.push_back(&board.pin(name).signal());
    for (char port = 'A'; port <= 'E'; ++port)
        for (int n = 0; n < 16; ++n) {
            const sim::GpioPin& pin = board.gpio(port).pin(n);
            // Compared by address, so a pin already in the fixed part of the list does not get a
            // second lane.
            if (pin.used() && std::find(pins.begin(), pins.end(), &pin.signal()) == pins.end())
                pins.push_back(&pin.signal());
        }
    return pins;
}

namespace {

constexpr double kWidth = 1100;
constexpr double kLeft = 120;  // lane labels to the left of the plot area
constexpr double kRight = 24;
// 1100 - 120 - 24 = 956 units, the width that the whole run is spread over.
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr int kBand = 3;  // a waveform's edges closer than a pixel

// Two decimals at most, with trailing zeros cut to keep the SVG small: 12.50 gives "12.5" and 100
// gives "100". The decimal point ends the stripping, so zeros before it survive. A tiny negative
// value prints as "-0.00" and comes out as "0".
std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

// Text for the SVG: XML's specials and control bytes escaped (UTF-8 passes).
std::string escaped(const std::string& text) {
    std::string out;
    // Unsigned matters here: as a signed char, a UTF-8 byte of 0x80 or more would be negative and
    // be taken for a control byte below 0x20.
    for (const unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // XML 1.0 does not allow most control characters even as character references, so
                // they become visible text: a byte 7 is written as \x07.
                if (c < 0x20 || c == 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Bytes from the serial line as printable ASCII: the rest as \xHH, so the SVG stays valid UTF-8.
std::string printable(const std::string& bytes) {
    // The result has one character per byte, which serial_lines() relies on to cut the text and
    // estimate its width. XML's specials are left alone, since Svg::text() escapes them later.
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// The power of ten at or below `x` (> 0), and its exponent. Without the maths library, which
// servo-sim does not load (its start-up): 10^k multiplied up exactly, 10^-k as 1 / 10^k, the
// nearest double, as pow gives it.
struct Decade {
    double power;
    int exponent;
};
// Climbs from 1 for large values and descends for small ones. For 250 it stops at 100, as 1000 is
// too much, and gives {100, 2}; for 0.03 it tries 0.1, then 0.01, and gives {0.01, -2}.
Decade decade(double x) {
    double up = 1;
    int k = 0;
    // The limit of 308 keeps the power finite, as 10^309 does not fit in a double; the way down
    // has the matching limit.
    while (up * 10 <= x && k < 308) {
        up *= 10;
        ++k;
    }
    if (up <= x) return {up, k};
    double down = 1;
    while (k > -308) {
        --k;
        down *= 10;
        if (1 / down <= x) break;
    }
    return {1 / down, k};
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about `parts`.
double nice_step(double span, int parts) {
    const double raw = span / parts;
    const double power = decade(raw).power;
    for (const double m : {1.0, 2.0, 5.0})
        if (raw <= m * power * 1.0000001) return m * power;
    // The raw step lies between 5 and 10 times the power: 0.7 gives 1.
    return 10 * power;
}

std::string time_label(double t, double step) {
    char text[32];
    // As many decimals as the step needs to tell ticks apart: a step of 0.5 has exponent -1 and
    // gets one, a step of 20 gets none. The slight increase stops a step that rounding left just
    // under a power of ten from gaining a needless decimal.
    const int digits = std::max(0, -decade(step * (1 + 1e-9)).exponent);
    std::snprintf(text, sizeof text, "%.*f s", digits, t);
    return text;
}

// Collects the elements in drawing order, and later ones cover earlier ones. add() takes finished
// markup as it is; only the string given to text() is escaped, so free text belongs there, while
// classes and ids must already be valid in an attribute.
class Svg {
public:
    void add(const std::string& element) { body_ += element + "\n"; }
    void text(double x, double y, const std::string& s, const std::string& cls, const char* anchor = "start") {
        add("<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" class=\"" + cls + "\" text-anchor=\"" + anchor +
            "\">" + escaped(s) + "</text>");
    }
    void line(double x1, double y1, double x2, double y2, const std::string& cls) {
        add("<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
            "\" class=\"" + cls + "\"/>");
    }
    void rect(double x, double y, double w, double h, const std::string& cls) {
        // A minimum width, so that a very narrow rectangle can still be seen.
        add("<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(w, 0.5)) + "\" height=\"" +
            num(h) + "\" class=\"" + cls + "\"/>");
    }
    const std::string& body() const { return body_; }

private:
    std::string body_;
};

// An interval of one state on a lane, in plot x.
struct Span {
    double x0;
    double x1;
    int state;
};

// Draws intervals of a state as bars (state 1), thin lines (0) or dashed lines (2, undriven).
void draw_lane(Svg& svg, const std::string& id, const std::vector<Span>& spans, double y, double h,
               const std::string& on_class) {
    std::string bars;
    std::string dark;
    std::string undriven;
    for (const Span& s : spans) {
        // Empty spans come from two records at the same instant, and from records past the end,
        // which x_of() puts on the right edge. Without this the minimum bar width would make them
        // visible.
        if (s.x1 <= s.x0) continue;
        if (s.state == 1)
            bars += "<rect x=\"" + num(s.x0) + "\" y=\"" + num(y + 2) + "\" width=\"" + num(std::max(s.x1 - s.x0, 0.5)) +
                    "\" height=\"" + num(h - 4) + "\"/>";
        else if (s.state == 0)
            dark += "M" + num(s.x0) + " " + num(y + h - 2) + "H" + num(s.x1);
        else
            undriven += "M" + num(s.x0) + " " + num(y + h / 2) + "H" + num(s.x1);
    }
    // The group and its three parts are written even when empty, so each lane has the same
    // structure whatever happened in the run.
    svg.add("<g id=\"" + id + "\"><g class=\"" + on_class + "\">" + bars + "</g><path class=\"off\" d=\"" + dark +
            "\"/><path class=\"undriven\" d=\"" + undriven + "\"/></g>");
}

// The plot's panels, top to bottom, on one time axis.
class Plotter {
public:
    // Keeps references to the input and to the log's records, so both must outlive the Plotter. A
    // missing log is drawn as an empty one. The end time is held above zero because x_of() and the
    // time axis divide by it.
    explicit Plotter(const PlotInput& in)
        : in_(in), records_(in.log != nullptr ? in.log->records() : none_),
          end_s_(std::max(sim::to_seconds(in.end), 1e-9)) {}

    // The order is the painting order: the time grid goes under the data, the reset markers over
    // everything. Each panel finds its place from the constants below, so moving a call changes
    // what covers what, not the layout.
    std::string svg() {
        title();
        time_axis();
        servo();
        leds_and_keys();
        serial_lines();
        pins();
        resets();
        return document();
    }

private:
    // Layout, in SVG units.
    static constexpr double kPulseY = 70;
    static constexpr double kPulseH = 150;
    static constexpr double kAngleY = kPulseY + kPulseH + 40;
    static constexpr double kAngleH = 110;
    static constexpr double kLanesY = kAngleY + kAngleH + 30;
    static constexpr double kLaneH = 20;
    // The factor 2 here and the 3 in the next line are the numbers of LED and key lanes in
    // leds_and_keys(); a lane added there needs its factor raised, or it runs into the panel
    // below.
    static constexpr double kKeysY = kLanesY + 2 * kLaneH + 8;
    static constexpr double kSerialY = kKeysY + 3 * kLaneH + 8;
    static constexpr double kSerialH = 44;
    static constexpr double kPinsY = kSerialY + kSerialH + 26;
    static constexpr double kPinH = 22;
    // The bottom of the panels depends on the number of pins: the pins start at 586, so five of
    // them put the axis at 586 + 110 + 6 = 702.
    double axis_y() const { return kPinsY + static_cast<double>(in_.pins.size()) * kPinH + 6; }

    // Times past the end are held at the right edge. In a run of 2 s, 0.5 s lies at 120 + 0.25 *
    // 956 = 359.
    double x_of(sim::Ticks t) const { return kLeft + std::min(sim::to_seconds(t), end_s_) / end_s_ * kPlotWidth; }
    void lane_label(double y, const std::string& name) { svg_.text(kLeft - 10, y + kLaneH / 2 + 4, name, "lane", "end"); }

    void title() {
        svg_.text(kLeft, 22, in_.title, "title");
        char mapping[160];
        // A hex escape takes in every hex digit that follows it, so text starting with a digit or
        // a letter from a to f right after one needs a split string literal.
        std::snprintf(mapping, sizeof mapping,
                      "horn angle: %g\xC2\xB0 at %g \xC2\xB5s to %g\xC2\xB0 at %g \xC2\xB5s, held at the end stop "
                      "outside that range",
                      ServoHorn::kMinDegrees, ServoHorn::kMinPulseUs, ServoHorn::kMaxDegrees, ServoHorn::kMaxPulseUs);
        svg_.text(kLeft, 38, mapping, "note");
        // The number in this note is plain text and has to be changed together with
        // PlotLog::kMaxRecords.
        if (in_.log != nullptr && in_.log->truncated())
            svg_.text(kWidth - kRight, 22, "(events past the first 200000 left out)", "note", "end");
    }

    // Ticks at a round step, and a grid line through every panel at each.
    void time_axis() {
        const double step = nice_step(end_s_, 10);
        const double bottom = axis_y();
        svg_.add("<g id=\"time-axis\">");
        svg_.add("<rect id=\"time-frame\" x=\"" + num(kLeft) + "\" y=\"" + num(kPulseY) + "\" width=\"" +
                 num(kPlotWidth) + "\" height=\"" + num(bottom - kPulseY) + "\" class=\"frame\"/>");
        // Each tick is computed from its index, so rounding errors do not add up, and the slack
        // lets a tick that belongs exactly at the end of the run be drawn.
        for (int i = 0; i * step <= end_s_ * (1 + 1e-9); ++i) {
            const double t = i * step;
            const double x = kLeft + t / end_s_ * kPlotWidth;
            svg_.line(x, kPulseY, x, bottom, "grid");
            svg_.line(x, bottom, x, bottom + 5, "axis");
            svg_.text(x, bottom + 18, time_label(t, step), "tick", "middle");
        }
        svg_.text(kLeft + kPlotWidth / 2, bottom + 34, "virtual time", "axis-title", "middle");
        svg_.add("</g>");
    }

    // A value axis: ticks from 0 to `top` every `step`, mapped by `y_of`.
    template <typename YOf>
    void value_axis(const std::string& id, double top, double step, YOf y_of) {
        svg_.add("<g id=\"" + id + "\">");
        for (int i = 0; i * step <= top * (1 + 1e-9); ++i) {
            const double v = i * step;
            svg_.line(kLeft - 4, y_of(v), kLeft, y_of(v), "axis");
            svg_.line(kLeft, y_of(v), kLeft + kPlotWidth, y_of(v), "grid");
            svg_.text(kLeft - 7, y_of(v) + 4, num(v), "tick", "end");
        }
        svg_.add("</g>");
    }

    // Pulse width and horn angle, a step at each change of the steady pulse.
    void servo() {
        struct Pulse {
            sim::Ticks at;
            std::optional<double> high_us;  // none: no pulses (the pin held)
        };
        std::vector<Pulse> pulses;
        double max_us = 0;
        for (const auto& r : records_) {
            if (r.kind != "servo") continue;
            // A record with a "held" text says that the pin stopped pulsing; its entry has no
            // width and ends the previous step.
            if (r.text("held").empty()) {
                pulses.push_back({r.at, r.number("high_us")});
                max_us = std::max(max_us, r.number("high_us"));
            } else {
                pulses.push_back({r.at, std::nullopt});
            }
        }
        // Leaves 15 % of room above the longest pulse, and reaches at least 600 us so that the
        // start of the servo's range at 500 us is in view. With a longest pulse of 1500 us, 1725
        // is wanted, the step is 500 and the top is rounded up to 2000.
        const double wanted_top = std::max(max_us * 1.15, ServoHorn::kMinPulseUs * 1.2);
        const double us_step = nice_step(wanted_top, 4);
        const double us_top = std::ceil(wanted_top / us_step) * us_step;
        auto y_us = [&](double us) { return kPulseY + kPulseH - std::min(us, us_top) / us_top * kPulseH; };
        auto y_deg = [&](double deg) { return kAngleY + kAngleH - deg / ServoHorn::kMaxDegrees * kAngleH; };

        svg_.text(kLeft, kPulseY - 8, "servo pulse width (\xC2\xB5s)", "panel-title");
        if (pulses.empty())
            svg_.text(kLeft + kPlotWidth / 2, kPulseY + kPulseH / 2, "no servo pulses in this run", "note", "middle");
        // The shaded range is cut at the top of the axis: with a top of 2000 us it ends there and
        // not at 2500, which would lie above the panel.
        const double range_top = y_us(std::min(ServoHorn::kMaxPulseUs, us_top));
        svg_.rect(kLeft, range_top, kPlotWidth, y_us(ServoHorn::kMinPulseUs) - range_top, "servo-range");
        svg_.text(kLeft + kPlotWidth - 6, range_top + 12, "servo range from " + num(ServoHorn::kMinPulseUs) + " \xC2\xB5s",
                  "range-label", "end");
        value_axis("pulse-axis", us_top, us_step, y_us);
        svg_.text(kLeft, kAngleY - 8, "horn angle (\xC2\xB0)", "panel-title");
        svg_.text(kLeft + kPlotWidth, kAngleY - 8, "dashed: pulse outside the servo's range, horn at its end stop",
                  "note", "end");
        value_axis("angle-axis", ServoHorn::kMaxDegrees, 45, y_deg);

        std::string pulse_path;
        std::string angle_path;
        std::string stop_path;
        for (size_t i = 0; i < pulses.size(); ++i) {
            const Pulse& p = pulses[i];
            if (!p.high_us) {
                // Leaves a gap in both curves until the next record that has a width.
                svg_.text(x_of(p.at) + 3, kPulseY + kPulseH - 4, "no pulses", "note");
                continue;
            }
            const double x0 = x_of(p.at);
            // A pulse width holds until the next servo record, or to the end of the run for the
            // last one.
            const double x1 = i + 1 < pulses.size() ? x_of(pulses[i + 1].at) : x_of(in_.end);
            // After another width the path is already at x0, so a vertical stroke joins the
            // levels. After a gap, or at the start, the path has to move there first.
            const bool joined = i > 0 && pulses[i - 1].high_us;
            pulse_path += joined ? "V" + num(y_us(*p.high_us)) : "M" + num(x0) + " " + num(y_us(*p.high_us));
            pulse_path += "H" + num(x1);
            // The angle goes into the solid or the dashed path by range. It starts anew with each
            // pulse, because the previous piece may be in the other path. A width of 1500 us gives
            // 90 degrees in the solid one, 2600 us gives 180 in the dashed one.
            std::string& angle = ServoHorn::in_range(*p.high_us) ? angle_path : stop_path;
            angle += "M" + num(x0) + " " + num(y_deg(ServoHorn::degrees(*p.high_us))) + "H" + num(x1);
        }
        svg_.add("<path id=\"series-pulse\" class=\"pulse\" d=\"" + pulse_path + "\"/>");
        svg_.add("<path id=\"series-angle\" class=\"angle\" d=\"" + angle_path + "\"/>");
        svg_.add("<path id=\"series-angle-stop\" class=\"angle-stop\" d=\"" + stop_path + "\"/>");
    }

    // The spans of a lane from the records that change it: `state_of` gives the state a record
    // sets, or nullopt for a record of another lane.
    template <typename StateOf>
    std::vector<Span> spans(int initial, StateOf state_of) const {
        std::vector<Span> out;
        double x = kLeft;
        int state = initial;
        for (const auto& r : records_) {
            const std::optional<int> next = state_of(r);
            if (!next) continue;
            out.push_back({x, x_of(r.at), state});
            x = x_of(r.at);
            state = *next;
        }
        out.push_back({x, x_of(in_.end), state});
        return out;
    }

    void leds_and_keys() {
        const std::array<std::string, 2> leds{"LED_PA8", "LED_PD2"};
        for (size_t i = 0; i < leds.size(); ++i) {
            // Undriven until the firmware drives the pin.
            const auto lane = spans(2, [&](const sim::TimelineRecord& r) -> std::optional<int> {
                if (r.kind != "led" || r.text("name") != leds[i]) return std::nullopt;
                // Undriven is decided first, so "lit" counts only while the pin is driven.
                return r.integer("driven") == 0 ? 2 : r.integer("lit") != 0 ? 1 : 0;
            });
            const double y = kLanesY + static_cast<double>(i) * kLaneH;
            lane_label(y, leds[i] + " lit");
            draw_lane(svg_, "lane-" + leds[i], lane, y, kLaneH, i == 0 ? "led-red" : "led-green");
        }
        const std::array<std::string, 3> keys{"PA0", "PA13", "PA15"};
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto lane = spans(0, [&](const sim::TimelineRecord& r) -> std::optional<int> {
                if (r.kind != "key" || r.text("name") != keys[i]) return std::nullopt;
                return r.integer("pressed") != 0 ? 1 : 0;
            });
            const double y = kKeysY + static_cast<double>(i) * kLaneH;
            lane_label(y, "key " + keys[i]);
            draw_lane(svg_, "lane-key-" + keys[i], lane, y, kLaneH, "key-down");
        }
    }

    // What the firmware sent above, what the console received below; a line's text where there
    // is room for it.
    void serial_lines() {
        svg_.text(kLeft - 10, kSerialY + 16, "serial out", "lane", "end");
        svg_.text(kLeft - 10, kSerialY + 38, "console in", "lane", "end");
        // Where the next text may start, kept apart for the two rows. Both begin at the left edge,
        // so the first line in each row has room.
        std::array<double, 2> free{kLeft, kLeft};
        svg_.add("<g id=\"serial-lines\">");
        for (const auto& r : records_) {
            const bool out = r.kind == "serial_tx";
            if (!out && r.kind != "console") continue;
            std::string bytes = out ? r.text("text") : r.text("line");
            while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
            std::string text = printable(bytes);
            const double x = x_of(r.at);
            const double y = kSerialY + (out ? 16 : 38);
            svg_.line(x, y - 10, x, y + 3, out ? "serial-out" : "serial-in");
            double& room_from = free[out ? 0 : 1];
            // The mark above is drawn for each line; only the text is dropped when it would run
            // into the one before.
            if (x < room_from) continue;
            // Cut after printable(), when the text is plain ASCII and no character can be split:
            // 39 characters and an ellipsis remain.
            if (text.size() > 40) text.replace(39, std::string::npos, "\xE2\x80\xA6");
            svg_.text(x + 3, y, text, out ? "serial-out-text" : "serial-in-text");
            // Estimates the text's width at 6.6 units for each byte, plus a gap: ten characters at
            // x = 200 keep the row taken up to 200 + 3 + 66 + 8 = 277.
            room_from = x + 3 + 6.6 * static_cast<double>(text.size()) + 8;
        }
        svg_.add("</g>");
    }

    // High, low, undriven (dashed, in the middle); edges closer than a pixel drawn as a band.
    void pins() {
        svg_.text(kLeft, kPinsY - 8, "pins", "panel-title");
        for (size_t i = 0; i < in_.pins.size(); ++i) {
            const sim::Signal& pin = *in_.pins[i];
            const double top = kPinsY + static_cast<double>(i) * kPinH;
            lane_label(top, pin.name());
            svg_.add("<g id=\"wave-" + pin.name() + "\">" + waveform(pin, top + 4, top + kPinH - 4) + "</g>");
        }
    }

    // Turns the pin's history into spans, then into three kinds of shape. In a run of 10 s, a
    // pulse of 1.5 ms is 0.14 units wide and becomes a band, while the 18.5 ms up to the next are
    // 1.77 wide and stay a line. In a run of 60 s both are under one unit and neighbouring bands
    // merge into one.
    std::string waveform(const sim::Signal& pin, double y_high, double y_low) const {
        std::vector<Span> lane;
        const auto& h = pin.history();
        // Changes after the end of the run are not drawn, and the last level before it is extended
        // up to the end.
        for (size_t k = 0; k < h.size() && h[k].at <= in_.end; ++k) {
            const double x0 = x_of(h[k].at);
            const double x1 = k + 1 < h.size() ? x_of(std::min(h[k + 1].at, in_.end)) : x_of(in_.end);
            // The level's numeric value is used as the state, so it has to follow the numbering of
            // the lanes: 1 high, 0 low, 2 undriven; 3 is taken by kBand.
            if (x1 - x0 >= 1.0)
                lane.push_back({x0, x1, static_cast<int>(h[k].level)});
            else if (!lane.empty() && lane.back().state == kBand)
                lane.back().x1 = x1;
            else
                lane.push_back({x0, x1, kBand});
        }
        const double y_mid = (y_high + y_low) / 2;
        auto y_of = [&](int state) { return state == 1 ? y_high : state == 0 ? y_low : y_mid; };
        std::string lines;
        std::string undriven;
        std::string bands;
        for (size_t k = 0; k < lane.size(); ++k) {
            const Span& s = lane[k];
            if (s.state == kBand) {
                bands += "<rect x=\"" + num(s.x0) + "\" y=\"" + num(y_high) + "\" width=\"" +
                         num(std::max(s.x1 - s.x0, 0.8)) + "\" height=\"" + num(y_low - y_high) + "\"/>";
                continue;
            }
            (s.state == 2 ? undriven : lines) += "M" + num(s.x0) + " " + num(y_of(s.state)) + "H" + num(s.x1);
            // The vertical edge to the next level. Next to a band none is needed, as the band
            // fills the full height.
            if (k + 1 < lane.size() && lane[k + 1].state != kBand)
                lines += "M" + num(s.x1) + " " + num(y_of(s.state)) + "V" + num(y_of(lane[k + 1].state));
        }
        std::string out = "<path class=\"wave\" d=\"" + lines + "\"/>";
        out += "<path class=\"undriven\" d=\"" + undriven + "\"/>";
        out += "<g class=\"band\">" + bands + "</g>";
        return out;
    }

    void resets() {
        svg_.add("<g id=\"resets\">");
        for (const auto& r : records_) {
            if (r.kind != "reset") continue;
            const double x = x_of(r.at);
            svg_.line(x, kPulseY, x, axis_y(), "reset");
            svg_.text(x + 3, kPulseY + 12, "reset " + r.text("cause"), "reset-label");
        }
        svg_.add("</g>");
    }

    // Called last, once the panels have filled the body. The 40 units below the axis hold the tick
    // labels and the axis title. The class names in the stylesheet must match those the panels
    // pass, or an element falls back to SVG's default black fill and no stroke.
    std::string document() const {
        const double height = axis_y() + 40;
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" + num(height) +
               "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) + "\">\n";
        out += "<style>"
               "text{font-family:'DejaVu Sans',sans-serif;font-size:11px;fill:#1f2937}"
               ".title{font-size:16px;font-weight:bold}.note{fill:#6b7280;font-size:10.5px}"
               ".panel-title{font-weight:bold}.axis-title{fill:#4b5563}.tick{fill:#4b5563;font-size:10px}"
               ".lane{fill:#374151}.frame{fill:none;stroke:#d1d5db}.grid{stroke:#eef0f3}.axis{stroke:#6b7280}"
               ".servo-range{fill:#dcfce7}.range-label{fill:#15803d;font-size:10px}"
               ".pulse{fill:none;stroke:#0369a1;stroke-width:2}.angle{fill:none;stroke:#7c3aed;stroke-width:2}"
               ".angle-stop{fill:none;stroke:#d97706;stroke-width:2;stroke-dasharray:5 3}"
               ".led-red rect{fill:#ef4444}.led-green rect{fill:#22c55e}.key-down rect{fill:#0ea5e9}"
               ".off{fill:none;stroke:#9ca3af}.undriven{fill:none;stroke:#9ca3af;stroke-dasharray:2 3}"
               ".wave{fill:none;stroke:#111827;stroke-width:1.2}.band rect{fill:#374151}"
               ".serial-out{stroke:#0f766e}.serial-in{stroke:#9333ea}"
               ".serial-out-text{fill:#0f766e;font-family:'DejaVu Sans Mono',monospace}"
               ".serial-in-text{fill:#9333ea;font-family:'DejaVu Sans Mono',monospace}"
               ".reset{stroke:#dc2626;stroke-width:1.5;stroke-dasharray:4 2}.reset-label{fill:#dc2626;font-size:10px}"
               "</style>\n";
        // An opaque white ground, without which the picture would be transparent where nothing is
        // drawn.
        out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
        out += svg_.body();
        out += "</svg>\n";
        return out;
    }

    const PlotInput& in_;
    // Declared before records_, which may refer to it: members are initialised in the order of
    // their declaration.
    const std::vector<sim::TimelineRecord> none_;
    const std::vector<sim::TimelineRecord>& records_;
    double end_s_;
    Svg svg_;
};

}  // namespace

std::string plot_svg(const PlotInput& input) { return Plotter(input).svg(); }

namespace {

bool write_file(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f << text;
    // Closed before the check, because buffered text may reach the file only now, and a full disk
    // would otherwise go unnoticed.
    if (f) f.close();
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

// rsvg-convert -o PNG SVG, without a shell.
bool render_png(const std::string& svg_path, const std::string& png_path, std::string* error) {
    // The argument array needs pointers to writable characters, hence these local copies, which
    // must live until the spawn call returns.
    std::string program = "rsvg-convert";
    std::string flag = "-o";
    std::string out = png_path;
    std::string in = svg_path;
    char* argv[] = {program.data(), flag.data(), out.data(), in.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "rsvg-convert", nullptr, nullptr, argv, environ) != 0) {
        *error = "cannot run rsvg-convert (Debian package librsvg2-bin)";
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; waiting again keeps the result
    // from being read too early.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An end by a signal counts as a failure, as does an exit code other than 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "rsvg-convert could not write " + png_path;
        return false;
    }
    return true;
}

}  // namespace

bool can_write_plot(const std::string& path, std::string* error) {
    // Must be asked before the file is opened, since opening creates it.
    const bool existed = access(path.c_str(), F_OK) == 0;
    // Append mode tests for write access without emptying a file that is already there.
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    std::fclose(f);
    // Removes the empty file the test made, but leaves one that was there before.
    if (!existed) std::remove(path.c_str());
    return true;
}

bool write_plot(const std::string& path, const PlotInput& input, std::string* error) {
    const std::string svg = plot_svg(input);
    // The comparison is case-sensitive and wants something before the ending: "a.png" gives a PNG,
    // while "a.PNG" and a bare ".png" are written as SVG.
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    if (!png) return write_file(path, svg, error);
    // The converter reads its input from a file, so the SVG is first put next to the target:
    // "run.png" goes through "run.png.svg".
    const std::string svg_path = path + ".svg";
    if (!write_file(svg_path, svg, error)) return false;
    const bool ok = render_png(svg_path, path, error);
    // Removed whether or not the conversion worked, so the result is kept in `ok` first.
    std::remove(svg_path.c_str());
    return ok;
}

}  // namespace servo_sim

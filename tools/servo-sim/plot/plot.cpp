#include "plot/plot.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

namespace servo_sim {

void PlotLog::add(const sim::TimelineRecord& r) {
    const bool wanted = r.kind == "servo" || r.kind == "led" || r.kind == "key" || r.kind == "reset" ||
                        (r.kind == "serial_tx" && r.integer("byte") == '\n') ||
                        (r.kind == "console" && r.find("line") != nullptr);
    if (!wanted) return;
    if (records_.size() >= kMaxRecords) {
        truncated_ = true;
        return;
    }
    records_.push_back(r);
}

std::vector<const sim::Signal*> plotted_pins(sim::Board& board) {
    const std::vector<std::string> first{"PA7", "PA9", "PA10", "PA8", "PD2"};
    std::vector<const sim::Signal*> pins;
    for (const auto& name : first) pins.push_back(&board.pin(name).signal());
    for (char port = 'A'; port <= 'E'; ++port)
        for (int n = 0; n < 16; ++n) {
            const sim::GpioPin& pin = board.gpio(port).pin(n);
            if (pin.used() && std::find(pins.begin(), pins.end(), &pin.signal()) == pins.end())
                pins.push_back(&pin.signal());
        }
    return pins;
}

namespace {

constexpr double kWidth = 1100;
constexpr double kLeft = 120;  // lane labels to the left of the plot area
constexpr double kRight = 24;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr int kBand = 3;  // a waveform's edges closer than a pixel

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
    for (const unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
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

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about `parts`.
double nice_step(double span, int parts) {
    const double raw = span / parts;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (raw <= m * power * 1.0000001) return m * power;
    return 10 * power;
}

std::string time_label(double t, double step) {
    char text[32];
    const int digits = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::snprintf(text, sizeof text, "%.*f s", digits, t);
    return text;
}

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
        add("<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(w, 0.5)) + "\" height=\"" +
            num(h) + "\" class=\"" + cls + "\"/>");
    }
    const std::string& body() const { return body_; }

private:
    std::string body_;
};

// An interval of one state on a lane, in plot x.
struct Span {
    double x0, x1;
    int state;
};

// Draws intervals of a state as bars (state 1), thin lines (0) or dashed lines (2, undriven).
void draw_lane(Svg& svg, const std::string& id, const std::vector<Span>& spans, double y, double h,
               const std::string& on_class) {
    std::string bars, dark, undriven;
    for (const Span& s : spans) {
        if (s.x1 <= s.x0) continue;
        if (s.state == 1)
            bars += "<rect x=\"" + num(s.x0) + "\" y=\"" + num(y + 2) + "\" width=\"" + num(std::max(s.x1 - s.x0, 0.5)) +
                    "\" height=\"" + num(h - 4) + "\"/>";
        else if (s.state == 0)
            dark += "M" + num(s.x0) + " " + num(y + h - 2) + "H" + num(s.x1);
        else
            undriven += "M" + num(s.x0) + " " + num(y + h / 2) + "H" + num(s.x1);
    }
    svg.add("<g id=\"" + id + "\"><g class=\"" + on_class + "\">" + bars + "</g><path class=\"off\" d=\"" + dark +
            "\"/><path class=\"undriven\" d=\"" + undriven + "\"/></g>");
}

}  // namespace

std::string plot_svg(const PlotInput& in) {
    const double end_s = std::max(sim::to_seconds(in.end), 1e-9);
    auto x_of = [&](sim::Ticks t) { return kLeft + std::min(sim::to_seconds(t), end_s) / end_s * kPlotWidth; };
    const std::vector<sim::TimelineRecord> none;
    const auto& records = in.log ? in.log->records() : none;

    // Layout, top to bottom.
    const double title_h = 46, pulse_y = title_h + 24, pulse_h = 150, angle_y = pulse_y + pulse_h + 40,
                 angle_h = 110, lanes_y = angle_y + angle_h + 30, lane_h = 20;
    const std::vector<std::string> leds{"LED_PA8", "LED_PD2"}, keys{"PA0", "PA13", "PA15"};
    const double keys_y = lanes_y + leds.size() * lane_h + 8;
    const double serial_y = keys_y + keys.size() * lane_h + 8, serial_h = 44;
    const double pins_y = serial_y + serial_h + 26, pin_h = 22;
    const double axis_y = pins_y + in.pins.size() * pin_h + 6;
    const double height = axis_y + 40;

    Svg svg;
    svg.text(kLeft, 22, in.title, "title");
    char subtitle[160];
    std::snprintf(subtitle, sizeof subtitle,
                  "horn angle: %g\u00B0 at %g \xC2\xB5s to %g\u00B0 at %g \xC2\xB5s, held at the end stop outside that range",
                  ServoHorn::kMinDegrees, ServoHorn::kMinPulseUs, ServoHorn::kMaxDegrees, ServoHorn::kMaxPulseUs);
    svg.add("<text x=\"" + num(kLeft) + "\" y=\"38\" class=\"note\">" + std::string(subtitle) + "</text>");
    if (in.log && in.log->truncated()) svg.text(kWidth - kRight, 22, "(events past the first 200000 left out)", "note", "end");

    // Time axis and grid through every panel.
    const double t_step = nice_step(end_s, 10);
    std::string grid;
    svg.add("<g id=\"time-axis\">");
    svg.add("<rect id=\"time-frame\" x=\"" + num(kLeft) + "\" y=\"" + num(pulse_y) + "\" width=\"" + num(kPlotWidth) +
            "\" height=\"" + num(axis_y - pulse_y) + "\" class=\"frame\"/>");
    for (int i = 0;; ++i) {
        const double t = i * t_step;
        if (t > end_s * (1 + 1e-9)) break;
        const double x = kLeft + t / end_s * kPlotWidth;
        svg.line(x, pulse_y, x, axis_y, "grid");
        svg.line(x, axis_y, x, axis_y + 5, "axis");
        svg.text(x, axis_y + 18, time_label(t, t_step), "tick", "middle");
    }
    svg.text(kLeft + kPlotWidth / 2, axis_y + 34, "virtual time", "axis-title", "middle");
    svg.add("</g>");

    // Servo: pulse width and horn angle, steps from each change of the steady pulse.
    struct Pulse {
        sim::Ticks at;
        std::optional<double> high_us;  // none: no pulses (pin held)
    };
    std::vector<Pulse> pulses;
    double max_us = 0;
    for (const auto& r : records) {
        if (r.kind != "servo") continue;
        if (!r.text("held").empty()) {
            pulses.push_back({r.at, std::nullopt});
        } else {
            pulses.push_back({r.at, r.number("high_us")});
            max_us = std::max(max_us, r.number("high_us"));
        }
    }
    const double us_step = nice_step(std::max(max_us * 1.15, ServoHorn::kMinPulseUs * 1.2), 4);
    const double us_top = std::ceil(std::max(max_us * 1.15, ServoHorn::kMinPulseUs * 1.2) / us_step) * us_step;
    auto y_us = [&](double us) { return pulse_y + pulse_h - std::min(us, us_top) / us_top * pulse_h; };
    const double angle_top = ServoHorn::kMaxDegrees;
    auto y_deg = [&](double deg) { return angle_y + angle_h - deg / angle_top * angle_h; };

    svg.text(kLeft, pulse_y - 8, "servo pulse width (\xC2\xB5s)", "panel-title");
    if (pulses.empty()) svg.text(kLeft + kPlotWidth / 2, pulse_y + pulse_h / 2, "no servo pulses in this run", "note", "middle");
    svg.rect(kLeft, y_us(std::min(ServoHorn::kMaxPulseUs, us_top)), kPlotWidth,
             y_us(ServoHorn::kMinPulseUs) - y_us(std::min(ServoHorn::kMaxPulseUs, us_top)), "servo-range");
    svg.text(kLeft + kPlotWidth - 6, y_us(std::min(ServoHorn::kMaxPulseUs, us_top)) + 12,
             "servo range from " + num(ServoHorn::kMinPulseUs) + " \xC2\xB5s", "range-label", "end");
    svg.add("<g id=\"pulse-axis\">");
    for (double v = 0; v <= us_top * (1 + 1e-9); v += us_step) {
        svg.line(kLeft - 4, y_us(v), kLeft, y_us(v), "axis");
        svg.line(kLeft, y_us(v), kLeft + kPlotWidth, y_us(v), "grid");
        svg.text(kLeft - 7, y_us(v) + 4, num(v), "tick", "end");
    }
    svg.add("</g>");
    svg.text(kLeft, angle_y - 8, "horn angle (\xC2\xB0)", "panel-title");
    svg.add("<g id=\"angle-axis\">");
    for (double v = 0; v <= angle_top; v += 45) {
        svg.line(kLeft - 4, y_deg(v), kLeft, y_deg(v), "axis");
        svg.line(kLeft, y_deg(v), kLeft + kPlotWidth, y_deg(v), "grid");
        svg.text(kLeft - 7, y_deg(v) + 4, num(v), "tick", "end");
    }
    svg.add("</g>");

    std::string pulse_path, angle_path, stop_path;
    for (size_t i = 0; i < pulses.size(); ++i) {
        const Pulse& p = pulses[i];
        if (!p.high_us) continue;
        const double x0 = x_of(p.at), x1 = i + 1 < pulses.size() ? x_of(pulses[i + 1].at) : x_of(in.end);
        const bool joined = i > 0 && pulses[i - 1].high_us;
        pulse_path += (joined ? "V" + num(y_us(*p.high_us)) : "M" + num(x0) + " " + num(y_us(*p.high_us))) + "H" + num(x1);
        const double deg = ServoHorn::degrees(*p.high_us);
        std::string& target = ServoHorn::in_range(*p.high_us) ? angle_path : stop_path;
        target += "M" + num(x0) + " " + num(y_deg(deg)) + "H" + num(x1);
    }
    svg.add("<path id=\"series-pulse\" class=\"pulse\" d=\"" + pulse_path + "\"/>");
    svg.add("<path id=\"series-angle\" class=\"angle\" d=\"" + angle_path + "\"/>");
    svg.add("<path id=\"series-angle-stop\" class=\"angle-stop\" d=\"" + stop_path + "\"/>");
    svg.text(kLeft + kPlotWidth, angle_y - 8, "dashed: pulse outside the servo's range, horn at its end stop", "note", "end");
    for (size_t i = 0; i < pulses.size(); ++i)
        if (!pulses[i].high_us) svg.text(x_of(pulses[i].at) + 3, pulse_y + pulse_h - 4, "no pulses", "note");

    // LEDs and keys as lanes.
    auto lane_label = [&](double y, const std::string& name) { svg.text(kLeft - 10, y + lane_h / 2 + 4, name, "lane", "end"); };
    for (size_t i = 0; i < leds.size(); ++i) {
        std::vector<Span> spans;
        double x = kLeft;
        int state = 2;  // undriven until the firmware drives the pin
        for (const auto& r : records) {
            if (r.kind != "led" || r.text("name") != leds[i]) continue;
            spans.push_back({x, x_of(r.at), state});
            x = x_of(r.at);
            const bool lit = std::get<bool>(*r.find("lit"));
            const bool driven = std::get<bool>(*r.find("driven"));
            state = !driven ? 2 : lit ? 1 : 0;
        }
        spans.push_back({x, x_of(in.end), state});
        const double y = lanes_y + i * lane_h;
        lane_label(y, leds[i] + " lit");
        draw_lane(svg, "lane-" + leds[i], spans, y, lane_h, i == 0 ? "led-red" : "led-green");
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        std::vector<Span> spans;
        double x = kLeft;
        int state = 0;
        for (const auto& r : records) {
            if (r.kind != "key" || r.text("name") != keys[i]) continue;
            spans.push_back({x, x_of(r.at), state});
            x = x_of(r.at);
            state = std::get<bool>(*r.find("pressed")) ? 1 : 0;
        }
        spans.push_back({x, x_of(in.end), state});
        const double y = keys_y + i * lane_h;
        lane_label(y, "key " + keys[i]);
        draw_lane(svg, "lane-key-" + keys[i], spans, y, lane_h, "key-down");
    }

    // Serial lines: what the firmware sent above, what the console received below.
    svg.text(kLeft - 10, serial_y + 16, "serial out", "lane", "end");
    svg.text(kLeft - 10, serial_y + 38, "console in", "lane", "end");
    double free_out = kLeft, free_in = kLeft;
    svg.add("<g id=\"serial-lines\">");
    for (const auto& r : records) {
        const bool out = r.kind == "serial_tx";
        if (!out && r.kind != "console") continue;
        std::string bytes = out ? r.text("text") : r.text("line");
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
        std::string text = printable(bytes);
        const double x = x_of(r.at), y = serial_y + (out ? 16 : 38);
        svg.line(x, y - 10, x, y + 3, out ? "serial-out" : "serial-in");
        double& free = out ? free_out : free_in;
        if (x < free) continue;  // no room for its text
        if (text.size() > 40) text = text.substr(0, 39) + "\xE2\x80\xA6";
        svg.text(x + 3, y, text, out ? "serial-out-text" : "serial-in-text");
        free = x + 3 + 6.6 * static_cast<double>(text.size()) + 8;
    }
    svg.add("</g>");

    // Pin waveforms: high, low, undriven (dashed, in the middle); edges closer than a pixel
    // drawn as a band.
    svg.text(kLeft, pins_y - 8, "pins", "panel-title");
    for (size_t i = 0; i < in.pins.size(); ++i) {
        const sim::Signal& pin = *in.pins[i];
        const double y_high = pins_y + i * pin_h + 4, y_low = y_high + pin_h - 8, y_mid = (y_high + y_low) / 2;
        lane_label(pins_y + i * pin_h, pin.name());
        std::vector<Span> spans;
        const auto& h = pin.history();
        for (size_t k = 0; k < h.size(); ++k) {
            if (h[k].at > in.end) break;
            const double x0 = x_of(h[k].at), x1 = k + 1 < h.size() ? x_of(std::min(h[k + 1].at, in.end)) : x_of(in.end);
            const int state = static_cast<int>(h[k].level);
            if (x1 - x0 >= 1.0)
                spans.push_back({x0, x1, state});
            else if (!spans.empty() && spans.back().state == kBand)
                spans.back().x1 = x1;  // several edges in one pixel
            else
                spans.push_back({x0, x1, kBand});
        }
        std::string lines, undriven, bands;
        auto y_of = [&](int state) { return state == 1 ? y_high : state == 0 ? y_low : y_mid; };
        for (size_t k = 0; k < spans.size(); ++k) {
            const Span& s = spans[k];
            if (s.state == kBand) {
                bands += "<rect x=\"" + num(s.x0) + "\" y=\"" + num(y_high) + "\" width=\"" +
                         num(std::max(s.x1 - s.x0, 0.8)) + "\" height=\"" + num(y_low - y_high) + "\"/>";
                continue;
            }
            std::string& path = s.state == 2 ? undriven : lines;
            path += "M" + num(s.x0) + " " + num(y_of(s.state)) + "H" + num(s.x1);
            if (k + 1 < spans.size() && spans[k + 1].state != kBand)
                lines += "M" + num(s.x1) + " " + num(y_of(s.state)) + "V" + num(y_of(spans[k + 1].state));
        }
        svg.add("<g id=\"wave-" + pin.name() + "\"><path class=\"wave\" d=\"" + lines + "\"/><path class=\"undriven\" d=\"" +
                undriven + "\"/><g class=\"band\">" + bands + "</g></g>");
    }

    // Device resets across every panel.
    svg.add("<g id=\"resets\">");
    for (const auto& r : records) {
        if (r.kind != "reset") continue;
        const double x = x_of(r.at);
        svg.line(x, pulse_y, x, axis_y, "reset");
        svg.text(x + 3, pulse_y + 12, "reset " + r.text("cause"), "reset-label");
    }
    svg.add("</g>");

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" + num(height) +
           "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) + "\" data-t-end=\"" + num(end_s) + "\">\n";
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
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out += svg.body();
    out += "</svg>\n";
    return out;
}

namespace {

bool write_file(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f << text;
    if (f) f.close();
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

// rsvg-convert -o PNG SVG, without a shell.
bool render_png(const std::string& svg_path, const std::string& png_path, std::string* error) {
    std::string program = "rsvg-convert", flag = "-o", out = png_path, in = svg_path;
    char* argv[] = {program.data(), flag.data(), out.data(), in.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "rsvg-convert", nullptr, nullptr, argv, environ) != 0) {
        *error = "cannot run rsvg-convert (Debian package librsvg2-bin)";
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "rsvg-convert could not write " + png_path;
        return false;
    }
    return true;
}

}  // namespace

bool can_write_plot(const std::string& path, std::string* error) {
    const bool existed = access(path.c_str(), F_OK) == 0;
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    std::fclose(f);
    if (!existed) std::remove(path.c_str());
    return true;
}

bool write_plot(const std::string& path, const PlotInput& input, std::string* error) {
    const std::string svg = plot_svg(input);
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    if (!png) return write_file(path, svg, error);
    const std::string svg_path = path + ".svg";
    if (!write_file(svg_path, svg, error)) return false;
    const bool ok = render_png(svg_path, path, error);
    std::remove(svg_path.c_str());
    return ok;
}

}  // namespace servo_sim

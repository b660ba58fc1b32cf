/*
 * Couples a running board simulation to the web pages that watch and steer it. Trace records and
 * pin edges pile up in memory as the board runs, and a scheduler event that re-arms itself, step,
 * turns them into batches for the channel. The same event applies the pages' commands and holds
 * virtual time to the chosen multiple of wall time. Alongside each batch goes a fresh snapshot,
 * from which a page that connects later can start.
 */
#include "web/live_view.h"

#include <algorithm>
#include <cstdio>

#include "plot/servo_horn.h"
#include "trace/timeline.h"

namespace servo_sim::web {

namespace {

// Pages see the run at this rate at most; a batch is published no more often.
constexpr std::chrono::milliseconds kPublishEvery{50};
// While paused or waiting for wall time, how often Ctrl-C is looked for.
constexpr std::chrono::milliseconds kPollEvery{50};
// Behind wall time by more than this (a slow machine at x10), the run takes the lag as it is
// rather than racing to catch up.
constexpr std::chrono::milliseconds kMaxLag{250};
// How much of what the firmware sent a page that connects is shown.
constexpr size_t kTerminalTail = 8192;

// The pins of the waveform strip: servo, serial TX and RX, the two LEDs.
const std::vector<std::string>& strip_pins() {
    // A pin's position here is the number its edges carry, so 1 means PA9, and the pins message
    // lists the names in this order.
    static const std::vector<std::string> pins{"PA7", "PA9", "PA10", "PA8", "PD2"};
    return pins;
}

// The blank line ends a server-sent event. The JSON must hold no raw line break, which would cut
// the data field short.
std::string message(const std::string& json) { return "data: " + json + "\n\n"; }

// The state a record describes, so that only the latest of each needs keeping; "" for events.
std::string state_key(const sim::TimelineRecord& r) {
    // The name is part of the key, so a key record named PA0 gets "key:PA0" and does not replace
    // the state of PA13.
    if (r.kind == "led" || r.kind == "key") return std::string(r.kind) + ":" + r.text("name");
    if (r.kind == "servo" || r.kind == "console" || r.kind == "clocks" || r.kind == "web") return std::string(r.kind);
    return {};
}

const char* speed_name(double speed) { return speed == 0 ? "max" : speed == 10 ? "x10" : "x1"; }

}  // namespace

LiveView::LiveView(sim::Board& board, LiveViewConfig config)
    : board_(board),
      config_(std::move(config)),
      server_(channel_),
      event_([this](sim::Ticks at) { step(at); }),
      pin_names_(strip_pins()) {
    // Levels are read before the handler is connected, so the edges collected later have a known
    // level to start from.
    for (size_t i = 0; i < pin_names_.size(); ++i) {
        sim::Signal& signal = board_.pin(pin_names_[i]).signal();
        batch_start_levels_.push_back(signal.level());
        signal.changes.connect([this, i](sim::Ticks at, sim::Level level) {
            edges_.push_back({at, static_cast<uint8_t>(i), level});
            // Far more than a batch may carry: forget the older half now, so memory stays flat
            // however fast the run goes between two batches.
            if (edges_.size() > 2 * kMaxEdgesPerBatch) {
                // This runs at one edge over twice the limit. The dropped edges are folded into
                // the start levels, and the batch start moves to the first edge kept, so levels
                // and remaining edges still describe one unbroken waveform.
                const auto half = edges_.begin() + static_cast<std::ptrdiff_t>(kMaxEdgesPerBatch);
                for (auto e = edges_.begin(); e != half; ++e) batch_start_levels_[e->pin] = e->level;
                batch_start_ = half->at;
                edges_.erase(edges_.begin(), half);
            }
        });
    }
}

LiveView::~LiveView() { finish(); }

bool LiveView::listen(std::string* error) {
    if (!server_.start(config_.port, error)) return false;
    // The empty batch is there for its snapshot, which gives a page that connects before the first
    // step something to show.
    channel_.publish({}, snapshot());
    return true;
}

std::string LiveView::url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }

void LiveView::start() {
    started_ = Clock::now();
    last_publish_ = started_;
    rate_wall_ = started_;
    rate_virtual_ = board_.now();
    reanchor();
    board_.scheduler().schedule(event_, board_.now());
}

void LiveView::record(const sim::TimelineRecord& r) {
    const std::string json = sim::to_json(r);
    const std::string key = state_key(r);
    // The latest JSON of each state feeds the snapshot, while pending_ below feeds the next batch.
    if (!key.empty()) latest_[key] = json;
    if (r.kind == "serial_tx") {
        terminal_ += static_cast<char>(r.integer("byte"));
        // Trimming waits until the text passes 16384 bytes and then cuts it to 8192, so the erase
        // is not paid on each byte.
        if (terminal_.size() > 2 * kTerminalTail) terminal_.erase(0, terminal_.size() - kTerminalTail);
    }
    pending_.push_back(json);
    // Runs parallel to pending_: entry i here is the key of record i there, so the two must grow
    // and be cleared together.
    pending_keys_.push_back(key);
}

// The destructor calls this too, hence the guard. The flags are set before the forced publish so
// that the last status says ended and not paused, and the channel closes after it so that the
// batch still goes out.
void LiveView::finish() {
    if (finished_) return;
    finished_ = true;
    paused_ = false;
    publish(true);
    channel_.close();
}

// Virtual time stands still while this loops, since it runs inside a scheduler event. Publishing
// within the loop keeps the pages' status fresh during a pause.
void LiveView::step(sim::Ticks at) {
    for (;;) {
        apply_waiting();
        if (asked_to_end()) {
            // Returning without scheduling the event again also ends the pacing.
            board_.end_run();
            return;
        }
        publish(false);
        const auto now = Clock::now();
        Clock::time_point due;
        if (paused_) {
            due = now + kPollEvery;
        } else if (speed_ == 0) {
            break;
        } else {
            // The wait is for the wall time at which the end of the coming step is due, so the
            // board does not run ahead of the clock. At x10, a point 100 ms of virtual time past
            // the anchor is due 10 ms of wall time after it.
            const sim::Ticks ahead = at + kStep - anchor_virtual_;
            due = anchor_wall_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                     static_cast<double>(sim::ticks_to_cycles(ahead, 1000000000)) / speed_));
            if (now >= due) {
                // A lag of 100 ms keeps the anchor, so the next steps fall due at once and catch
                // up; 300 ms moves the anchor and is forgotten.
                if (now - due > kMaxLag) reanchor();
                break;
            }
        }
        // A command cuts the wait short, and the next pass works out the due time afresh, so a new
        // speed takes effect at once.
        channel_.wait_for_command(std::min(due, now + kPollEvery));
    }
    board_.scheduler().schedule(event_, at + kStep);
}

void LiveView::apply_waiting() {
    while (auto c = channel_.next_command()) apply(*c);
}

bool LiveView::asked_to_end() const { return stopped_ || (config_.interrupted && config_.interrupted()); }

// Due times count from this pair of instants, so a speed change or a pause needs a new pair.
// Without one, 10 s run at x1 would count as due after 1 s on switching to x10, leaving the run 9
// s behind.
void LiveView::reanchor() {
    anchor_wall_ = Clock::now();
    anchor_virtual_ = board_.now();
}

void LiveView::apply(const Command& c) {
    const sim::Ticks now = board_.now();
    switch (c.kind) {
        case Command::Kind::KeyDown:
        case Command::Kind::KeyUp: {
            const bool down = c.kind == Command::Kind::KeyDown;
            bool& held = held_[c.text];
            if (held == down) return;  // a repeat of the key's auto-repeat, or a stray release
            held = down;
            sim::Key& key = board_.key(c.text);
            key.set_bounce({config_.bounce, 6, 1});
            if (down)
                key.press_at(now);
            else
                key.release_at(now);
            return;
        }
        case Command::Kind::Type: {
            // A page that types far faster than the line carries would queue without end.
            sim::SerialTerminal& terminal = board_.terminal();
            // The backlog is measured before this text is added, so one long text may itself run
            // past two seconds; the next is then refused whole.
            if (terminal.typing_done_at() > now + sim::seconds(2.0)) {
                pending_.push_back(sim::to_json(
                    {now, "notice", {{"text", std::string("the serial line is busy; that line was not sent")}}}));
                // The blank key marks the notice as an event and keeps the two lists in step.
                pending_keys_.emplace_back();
                return;
            }
            terminal.type(c.text, now);
            return;
        }
        case Command::Kind::Pause: paused_ = true; return;
        case Command::Kind::Resume:
            paused_ = false;
            reanchor();
            return;
        case Command::Kind::Speed:
            speed_ = c.speed;
            reanchor();
            return;
        case Command::Kind::Stop: stopped_ = true; return;
    }
}

void LiveView::publish(bool force) {
    const auto now = Clock::now();
    if (!force && now - last_publish_ < kPublishEvery) return;
    last_publish_ = now;
    const double wall = std::chrono::duration<double>(now - rate_wall_).count();
    if (paused_) {
        // Restarting the measurement here keeps paused time out of the rate after a resume.
        rate_ = 0;
        rate_wall_ = now;
        rate_virtual_ = board_.now();
    } else if (wall >= 0.25) {
        // Virtual seconds per wall second, over at least a quarter second to smooth it: 0.5 s
        // simulated in 0.25 s gives 2.
        rate_ = sim::to_seconds(board_.now() - rate_virtual_) / wall;
        rate_wall_ = now;
        rate_virtual_ = board_.now();
    }
    // Records come first because shedding some raises dropped_, which the status message then
    // reports.
    std::string batch = batch_records();
    batch += message(pins_message());
    batch += message(status_message());
    channel_.publish(std::move(batch), snapshot());
}

std::string LiveView::batch_records() {
    std::string out;
    if (pending_.size() > kMaxRecordsPerBatch) {
        // More than a page can follow (a run at full speed): the latest of each state, and the
        // most recent events.
        std::map<std::string, size_t> last_of;
        for (size_t i = 0; i < pending_.size(); ++i)
            if (!pending_keys_[i].empty()) last_of[pending_keys_[i]] = i;
        size_t events_left = kMaxRecordsPerBatch;
        std::vector<bool> keep(pending_.size(), false);
        // Going backwards spends the event budget on the newest. With a limit of 2, the records
        // state A, event x, event y, state A, event z keep y, the second A and z, and count two as
        // dropped. States do not use up the budget.
        for (size_t i = pending_.size(); i-- > 0;) {
            if (!pending_keys_[i].empty()) {
                keep[i] = last_of[pending_keys_[i]] == i;
            } else if (events_left > 0) {
                keep[i] = true;
                --events_left;
            }
        }
        // A forward pass, so that what is kept goes out in its original order.
        for (size_t i = 0; i < pending_.size(); ++i) {
            if (keep[i])
                out += message(pending_[i]);
            else
                ++dropped_;
        }
    } else {
        for (const auto& json : pending_) out += message(json);
    }
    pending_.clear();
    pending_keys_.clear();
    return out;
}

// Builds one stretch of waveform: the levels at "from", then the edges up to now. The scan for the
// first edge relies on edges_ being in time order.
std::string LiveView::pins_message() {
    const sim::Ticks now = board_.now();
    sim::Ticks from = std::max(batch_start_, now > kEdgeWindow ? now - kEdgeWindow : 0);
    size_t first = 0;
    while (first < edges_.size() && edges_[first].at < from) ++first;
    if (edges_.size() - first > kMaxEdgesPerBatch) {
        first = edges_.size() - kMaxEdgesPerBatch;
        // With older edges cut, the stretch has to begin at the first one kept.
        from = edges_[first].at;
    }
    // Skipped edges still set the levels that hold when the stretch begins.
    for (size_t i = 0; i < first; ++i) batch_start_levels_[edges_[i].pin] = edges_[i].level;

    char number[48];
    auto seconds = [&](sim::Ticks t) {
        std::snprintf(number, sizeof number, "%.9f", sim::to_seconds(t));
        return std::string(number);
    };
    std::string out = "{\"t\":" + seconds(now) + ",\"event\":\"pins\",\"from\":" + seconds(from) + ",\"names\":[";
    for (size_t i = 0; i < pin_names_.size(); ++i) out += (i ? ",\"" : "\"") + pin_names_[i] + "\"";
    out += "],\"start\":[";
    for (size_t i = 0; i < batch_start_levels_.size(); ++i)
        out += (i ? "," : "") + std::to_string(static_cast<int>(batch_start_levels_[i]));
    out += "],\"edges\":[";
    for (size_t i = first; i < edges_.size(); ++i) {
        const Edge& e = edges_[i];
        out += (i > first ? ",[" : "[") + std::to_string(e.pin) + "," + seconds(e.at) + "," +
               std::to_string(static_cast<int>(e.level)) + "]";
    }
    out += "]}";

    // The next batch begins where this one ends, with levels read from the board.
    for (size_t i = 0; i < pin_names_.size(); ++i) batch_start_levels_[i] = board_.pin(pin_names_[i]).level();
    batch_start_ = now;
    edges_.clear();
    return out;
}

std::string LiveView::status_message() const {
    return sim::to_json({board_.now(),
                         "status",
                         {{"speed", std::string(speed_name(speed_))},
                          {"paused", paused_},
                          {"ended", finished_},
                          {"wall_s", std::chrono::duration<double>(Clock::now() - started_).count()},
                          {"rate", rate_},
                          {"device_resets", static_cast<int64_t>(board_.device_resets())},
                          {"dropped", static_cast<int64_t>(dropped_)}}});
}

// Holds no pin levels or edges; a new page gets those with the next batch.
std::string LiveView::snapshot() const {
    std::string keys;
    for (const auto& key : board_.keys()) keys += (keys.empty() ? "" : ",") + key->name();
    std::string pins;
    for (const auto& name : pin_names_) pins += (pins.empty() ? "" : ",") + name;
    std::string out = message(sim::to_json({board_.now(),
                                            "hello",
                                            {{"app", config_.app},
                                             {"crystal", config_.crystal},
                                             {"baud", int64_t{config_.baud}},
                                             {"bounce_ms", sim::to_seconds(config_.bounce) * 1000.0},
                                             {"keys", keys},
                                             {"pins", pins},
                                             {"servo_min_us", ServoHorn::kMinPulseUs},
                                             {"servo_max_us", ServoHorn::kMaxPulseUs},
                                             {"servo_min_deg", ServoHorn::kMinDegrees},
                                             {"servo_max_deg", ServoHorn::kMaxDegrees}}}));
    for (const auto& [key, json] : latest_) out += message(json);
    // terminal_ may hold up to twice the tail between trims, so it is cut to size here.
    const std::string tail = terminal_.size() > kTerminalTail ? terminal_.substr(terminal_.size() - kTerminalTail)
                                                              : terminal_;
    out += message(sim::to_json({board_.now(), "terminal", {{"text", tail}}}));
    out += message(status_message());
    return out;
}

}  // namespace servo_sim::web

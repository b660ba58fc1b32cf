// The live board view of a run: serves the page, keeps the run at the page's pace (wall time,
// ten times it, or as fast as it goes; paused), applies what the page asks at the current
// virtual time on the simulation thread, and streams the board's events and pin edges to the
// page. Above the board: it works with whichever CPU runs the firmware.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "web/channel.h"
#include "web/server.h"

namespace servo_sim::web {

struct LiveViewConfig {
    uint16_t port = 8080;  // 0: a free port
    std::string app;
    bool crystal = true;
    uint32_t baud = 9600;
    sim::Ticks bounce = 0;  // of every press and release from the page
    // Polled while the run waits for wall time or sits paused: true ends the run (Ctrl-C).
    std::function<bool()> interrupted;
};

class LiveView {
public:
    LiveView(sim::Board& board, LiveViewConfig config);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Starts serving; false with a message when the port cannot be had.
    bool listen(std::string* error);
    std::string url() const;
    uint16_t port() const { return server_.port(); }

    // Takes part in the run from the board's current virtual time on.
    void start();
    // Every timeline record of the run, as it happens.
    void record(const sim::TimelineRecord& r);
    // The run is over: the last events go out and the pages' streams end.
    void finish();
    // The page's stop button ended the run.
    bool stopped() const { return stopped_; }

    // How often the run hands control back to pace, apply commands and publish.
    static constexpr sim::Ticks kStep = sim::millis(10);
    // The most virtual time of pin edges one batch carries (the page shows at most this much).
    static constexpr sim::Ticks kEdgeWindow = sim::seconds(1.0);
    static constexpr size_t kMaxEdgesPerBatch = 20000;
    static constexpr size_t kMaxRecordsPerBatch = 500;

private:
    using Clock = std::chrono::steady_clock;
    struct Edge {
        sim::Ticks at;
        uint8_t pin;
        sim::Level level;
    };

    void step(sim::Ticks at);
    void apply(const Command& c);
    void apply_waiting();
    void reanchor();
    void publish(bool force);
    std::string batch_records();
    std::string pins_message();
    std::string status_message() const;
    std::string snapshot() const;
    bool asked_to_end() const;

    sim::Board& board_;
    LiveViewConfig config_;
    Channel channel_;
    Server server_;
    sim::Event event_;

    // Pace: virtual time `anchor_virtual_` was reached at wall time `anchor_wall_`.
    double speed_ = 1.0;  // 0: as fast as it goes
    bool paused_ = false;
    bool stopped_ = false;
    bool finished_ = false;
    Clock::time_point started_;
    Clock::time_point anchor_wall_;
    sim::Ticks anchor_virtual_ = 0;
    Clock::time_point last_publish_;
    // Virtual and wall time at the last publish, for the speed the page shows.
    sim::Ticks rate_virtual_ = 0;
    Clock::time_point rate_wall_;
    double rate_ = 0;

    std::map<std::string, bool> held_;  // keys the page holds down

    // What goes out in the next batch, and what a page that connects starts from.
    std::vector<std::string> pending_;       // JSON of records since the last batch
    std::vector<std::string> pending_keys_;  // their state keys ("" for events)
    size_t dropped_ = 0;
    std::map<std::string, std::string> latest_;  // the latest record of each state, by key
    std::string terminal_;                       // the tail of what the firmware sent

    std::vector<std::string> pin_names_;
    std::vector<sim::Level> batch_start_levels_;
    sim::Ticks batch_start_ = 0;
    std::vector<Edge> edges_;
};

}  // namespace servo_sim::web

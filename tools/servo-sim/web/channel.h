// The one place the simulation thread and the web server's threads share: commands from the
// pages go one way, batches of events to the pages the other. Everything in it is guarded by
// one mutex; neither side ever touches the board or a page's connection through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace servo_sim::web {

// What a page asks of the run. Applied by the simulation thread at its current virtual time.
struct Command {
    enum class Kind { KeyDown, KeyUp, Type, Pause, Resume, Speed, Stop };
    Kind kind;
    std::string text;    // the key's name, or the bytes to type
    double speed = 1.0;  // times wall time; 0: as fast as it goes
};

class Channel {
public:
    using Clock = std::chrono::steady_clock;

    // Simulation side.
    // Adds a batch of server-sent-event messages and replaces the snapshot a page that connects
    // now starts from (the state after this batch).
    void publish(std::string batch, std::string snapshot);
    std::optional<Command> next_command();
    // Waits until a command is queued or `until` has come.
    void wait_for_command(Clock::time_point until);
    // No more batches; pages' streams end.
    void close();

    // Server side.
    // Queues a command; false when the queue is full (a page sending faster than the run reads).
    bool post(Command command);
    struct Read {
        std::string data;   // messages to send; empty on a time-out
        uint64_t next = 0;  // the batch to ask for next
        bool closed = false;
    };
    // The snapshot, and where the batches after it start.
    Read subscribe();
    // The batches from `from` on, waiting up to `timeout` for one. A reader that fell behind
    // the batches kept gets the current snapshot instead, and goes on from there.
    Read read(uint64_t from, std::chrono::milliseconds timeout);

    static constexpr size_t kBatchesKept = 64;
    static constexpr size_t kCommandsQueued = 256;

private:
    std::mutex mutex_;
    std::condition_variable batch_ready_;
    std::condition_variable command_ready_;
    std::deque<std::string> batches_;  // batches first_ .. first_ + size - 1
    uint64_t first_ = 0;
    std::string snapshot_;
    std::deque<Command> commands_;
    bool closed_ = false;
};

}  // namespace servo_sim::web

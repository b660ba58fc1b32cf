// One debugger connection: turns the packets it receives into target operations and replies.
// The transport (a socket) feeds bytes in and sends what the session queues. A step or continue
// is handed to whoever runs the core (take_resume), who reports the stop that ends it (stopped).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "packet.h"
#include "target.h"

namespace gdb {

class Session {
public:
    // Longest packet payload the stub accepts (advertised in qSupported).
    static constexpr size_t kMaxPayload = 0x4000;

    using Log = std::function<void(const std::string&)>;
    Session(Target& target, Log log);
    // Takes out the break- and watchpoints this debugger left in, so that a dropped connection
    // does not leave the next one stopping at them.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Bytes from the debugger.
    void receive(std::string_view bytes);
    // Bytes for the debugger since the last call.
    std::string take_output();

    // Reset: a system reset of the board, after which the core halts at the reset vector (the
    // reply to `monitor reset` waits for that stop).
    enum class Resume { Step, Continue, Reset };
    // What the debugger has asked the core to do, once (it is then running until stopped()).
    std::optional<Resume> take_resume();
    // The core halted: the stop reply (and, for an unrequested halt, what `?` answers).
    void stopped(const StopReason& stop);
    // The core is running on behalf of this debugger (between a step or continue and its stop).
    bool running() const { return running_; }
    // The debugger asked a running core to halt (Ctrl-C); cleared by stopped().
    bool halt_requested() const { return halt_requested_; }
    enum class End { None, Detached, Killed };
    // The debugger detached or killed the target: the connection is to be closed.
    End end() const { return end_; }
    // The target's run is over (its stop reply has been queued).
    bool target_exited() const { return exited_; }
    const StopReason& last_stop() const { return last_stop_; }

private:
    void handle(const std::string& packet);
    std::string dispatch(const std::string& packet);
    void reply(const std::string& payload);

    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args);
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string breakpoint(std::string_view args, bool insert);
    std::string query(const std::string& packet);
    std::string monitor(std::string_view hex);
    std::string v_cont(std::string_view actions);
    // c/s with an optional resume address; the reply is the stop reply, once the core stops.
    std::string resume(bool single_step, std::string_view address);
    std::string stop_reply(const StopReason& stop);
    void console(const std::string& text);

    Target& target_;
    Log log_;
    Framer framer_{kMaxPayload};
    std::string output_;
    std::string last_packet_;  // for a retransmission on `-`
    bool ack_mode_ = true;
    bool running_ = false;
    std::optional<Resume> resume_;
    bool halt_requested_ = false;
    bool resetting_ = false;
    bool exited_ = false;
    End end_ = End::None;
    StopReason last_stop_{StopReason::Kind::Step, WatchKind::Write, 0, {}};

    // (type, address): a software and a hardware breakpoint at one address are one in the target.
    std::set<std::pair<char, uint32_t>> breakpoints_;
    std::set<std::tuple<WatchKind, uint32_t, uint32_t>> watchpoints_;
};

}  // namespace gdb

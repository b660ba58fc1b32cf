// servo-sim's debugger connection: the gdb remote stub on the ARM back end's debug interface,
// tied to the run. The core is held at the reset vector until a debugger lets it go; while it
// runs, the stub is listened to every few milliseconds; virtual time stands still while it is
// halted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "arm/debug_target.h"
#include "board/board.h"
#include "debug/server.h"

namespace servo_sim {

class GdbLink final : public gdb::Target {
public:
    using Log = std::function<void(const std::string&)>;
    // Serves debuggers on `listener` (gdb::Listener::open); `interrupted` is servo-sim's own Ctrl-C.
    GdbLink(std::unique_ptr<gdb::Listener> listener, sim::Board& board, sim::arm::DebugTarget& core, Log log,
            std::function<bool()> interrupted);
    GdbLink(const GdbLink&) = delete;
    GdbLink& operator=(const GdbLink&) = delete;
    ~GdbLink() override;

    uint16_t port() const { return listener_->port(); }
    // Told when the core starts and stops running (the pacing of --pty follows it).
    void on_run_state(std::function<void(bool running)> observer) { server_->on_run_state = std::move(observer); }
    // The run came to its end (`stop` says why): the debugger hears of it.
    void run_ended(const sim::CpuStop& stop);
    // A debugger killed the target (the run ended on its request).
    bool killed() const { return killed_; }

    // gdb::Target
    uint32_t read_register(gdb::Reg r) override;
    bool write_register(gdb::Reg r, uint32_t value) override;
    bool read_memory(uint32_t address, std::span<uint8_t> out) override;
    bool write_memory(uint32_t address, std::span<const uint8_t> data) override;
    bool add_breakpoint(uint32_t address) override;
    bool remove_breakpoint(uint32_t address) override;
    bool add_watchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length) override;
    bool remove_watchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length) override;
    std::string describe_time() override;

private:
    void on_halt(const sim::arm::HaltReason& reason);
    void listen(sim::Ticks at);

    std::unique_ptr<gdb::Listener> listener_;
    sim::Board& board_;
    sim::arm::DebugTarget& core_;
    std::unique_ptr<gdb::Server> server_;
    sim::Event listen_event_;
    std::chrono::steady_clock::time_point last_listen_{};
    // A halt this link asked for itself (the start, a reset) is no Ctrl-C.
    bool own_halt_ = true;
    bool killed_ = false;
};

}  // namespace servo_sim

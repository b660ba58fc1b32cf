/*
 * Carries a gdb server's requests to the core's debug interface and the core's halts back to the
 * server. Each halt enters on_halt, which translates the reason, asks the server how to go on, and
 * steps, continues, resets or stops the run by its answer. After a continue, a scheduler event
 * that renews itself polls the server for a halt request, and a halt asked for there comes back
 * through on_halt. own_halt_ separates the link's own halts from the debugger's.
 */
#include "gdb_link.h"

#include <cstdio>

namespace servo_sim {

namespace {

using sim::arm::HaltReason;

// The stub's register numbers are the back end's.
static_assert(static_cast<int>(sim::arm::DebugRegister::Pc) == static_cast<int>(gdb::Reg::Pc));
// read_register and write_register convert by casting the number, so enums that drift apart would
// reach the wrong register without any error.
static_assert(static_cast<int>(sim::arm::DebugRegister::Xpsr) == static_cast<int>(gdb::Reg::Xpsr));
static_assert(static_cast<int>(sim::arm::DebugRegister::Control) == static_cast<int>(gdb::Reg::Control));

// How often, in virtual time, a running core looks at the stub, and how much wall time at least
// lies between two looks at its sockets: a Ctrl-C is heard within tens of milliseconds even when
// the core runs slower than real time, and a run far faster than real time pays a clock read per
// look, not a system call.
constexpr sim::Ticks kListenStep = sim::millis(10);
constexpr auto kListenWall = std::chrono::milliseconds(5);

// Maps by name, not by cast, so the two enums may number their kinds differently. Access leaves
// the switch for the final return.
sim::arm::WatchKind to_core(gdb::WatchKind kind) {
    switch (kind) {
        case gdb::WatchKind::Write: return sim::arm::WatchKind::Write;
        case gdb::WatchKind::Read: return sim::arm::WatchKind::Read;
        case gdb::WatchKind::Access: break;
    }
    return sim::arm::WatchKind::Access;
}

gdb::WatchKind to_gdb(sim::arm::WatchKind kind) {
    switch (kind) {
        case sim::arm::WatchKind::Write: return gdb::WatchKind::Write;
        case sim::arm::WatchKind::Read: return gdb::WatchKind::Read;
        case sim::arm::WatchKind::Access: break;
    }
    return gdb::WatchKind::Access;
}

}  // namespace

// server_ is built on *listener_, so listener_ has to stay declared before it; that order also
// destroys the server first.
GdbLink::GdbLink(std::unique_ptr<gdb::Listener> listener, sim::Board& board, sim::arm::DebugTarget& core, Log log,
                 std::function<bool()> interrupted)
    : listener_(std::move(listener)),
      board_(board),
      core_(core),
      server_(std::make_unique<gdb::Server>(*this, *listener_, std::move(log), std::move(interrupted))),
      listen_event_([this](sim::Ticks at) { listen(at); }) {
    core_.on_halt = [this](const HaltReason& reason) { on_halt(reason); };
    // Held at the reset vector until a debugger attaches and lets it go.
    core_.request_halt();
}

// The board and the core are only referenced and may outlive the link, while the halt callback and
// the event both capture `this`; both are detached before any member goes.
GdbLink::~GdbLink() {
    core_.on_halt = nullptr;
    board_.scheduler().cancel(listen_event_);
}

void GdbLink::on_halt(const HaltReason& reason) {
    gdb::StopReason why;
    switch (reason.kind) {
        case HaltReason::Kind::Requested:
            // The halt at the start is reported as Step because own_halt_ begins true; a halt
            // requested by listen is reported as Interrupted.
            why.kind = own_halt_ ? gdb::StopReason::Kind::Step : gdb::StopReason::Kind::Interrupted;
            break;
        case HaltReason::Kind::Breakpoint: why.kind = gdb::StopReason::Kind::Breakpoint; break;
        case HaltReason::Kind::Step: why.kind = gdb::StopReason::Kind::Step; break;
        case HaltReason::Kind::Watchpoint:
            why.kind = gdb::StopReason::Kind::Watchpoint;
            why.watch = to_gdb(reason.access);
            why.address = reason.address;
            break;
        case HaltReason::Kind::Fault:
            why.kind = gdb::StopReason::Kind::Fault;
            why.message =
                "unhandled fault: the core is parked in its fault handler (CFSR at 0xE000ED28, HFSR at 0xE000ED2C, "
                "the stacked frame at $sp); continuing ends the run";
            break;
    }
    // Cleared after any kind of halt, so the next requested one counts as the debugger's unless
    // the Reset case sets it again.
    own_halt_ = false;
    switch (server_->halted(why)) {
        case gdb::Server::Resume::Step: core_.step(); break;
        case gdb::Server::Resume::Continue:
            // listen always books its next turn, so the event may still be pending from an earlier
            // continue; the test keeps it from being scheduled twice.
            if (!listen_event_.scheduled()) board_.scheduler().schedule(listen_event_, board_.now() + kListenStep);
            break;
        case gdb::Server::Resume::Reset:
            // As the reset pin would; the core halts again at the reset vector.
            own_halt_ = true;
            core_.request_halt();
            board_.reset_device("debugger", sim::Rcc::kCsrPinReset);
            break;
        case gdb::Server::Resume::Kill:
            killed_ = true;
            board_.cpu().stop(sim::CpuStop{});
            break;
    }
}

// Virtual time sets the turns, wall time limits the polls: at 100 times real time, 10 ms of
// virtual time takes 0.1 ms, so about 50 turns pass per poll.
void GdbLink::listen(sim::Ticks at) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_listen_ >= kListenWall) {
        last_listen_ = now;
        if (server_->halt_requested()) core_.request_halt();
    }
    board_.scheduler().schedule(listen_event_, at + kListenStep);
}

void GdbLink::run_ended(const sim::CpuStop& stop) {
    const bool faulted = stop.kind == sim::CpuStop::Kind::Fault;
    char text[96];
    std::snprintf(text, sizeof text, "the run %s at %.9f s of virtual time", faulted ? "ended on a fault" : "ended",
                  sim::to_seconds(board_.now()));
    server_->run_ended(text, faulted);
}

uint32_t GdbLink::read_register(gdb::Reg r) {
    return core_.read_register(static_cast<sim::arm::DebugRegister>(static_cast<int>(r)));
}

bool GdbLink::write_register(gdb::Reg r, uint32_t value) {
    // Like the breakpoint and watchpoint calls, this answers true without consulting the core;
    // only the memory calls pass the core's own answer on.
    core_.write_register(static_cast<sim::arm::DebugRegister>(static_cast<int>(r)), value);
    return true;
}

bool GdbLink::read_memory(uint32_t address, std::span<uint8_t> out) {
    return core_.read_memory(address, out.data(), out.size());
}

bool GdbLink::write_memory(uint32_t address, std::span<const uint8_t> data) {
    return core_.write_memory(address, data.data(), data.size());
}

bool GdbLink::add_breakpoint(uint32_t address) {
    core_.set_breakpoint(address);
    return true;
}

bool GdbLink::remove_breakpoint(uint32_t address) {
    core_.clear_breakpoint(address);
    return true;
}

bool GdbLink::add_watchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length) {
    core_.set_watchpoint(address, length, to_core(kind));
    return true;
}

bool GdbLink::remove_watchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length) {
    core_.clear_watchpoint(address, length, to_core(kind));
    return true;
}

std::string GdbLink::describe_time() {
    char text[64];
    std::snprintf(text, sizeof text, "virtual time %.9f s", sim::to_seconds(board_.now()));
    return text;
}

}  // namespace servo_sim

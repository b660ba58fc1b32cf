// The stub's transport: a TCP listener on the loopback interface, one debugger served at a
// time. Whoever runs the core calls halted() at every stop, which serves the debugger until it
// resumes the core, and halt_requested() often while the core runs. With no debugger attached the
// core stays halted (after a detach it runs on until the next one attaches); a second debugger is
// told that one is attached and turned away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "session.h"
#include "target.h"

namespace gdb {

class Listener {
public:
    // Listens on 127.0.0.1:port only; port 0 lets the system pick a free one (see port()).
    static std::unique_ptr<Listener> open(uint16_t port, std::string* error);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
    int fd_;
    uint16_t port_;
};

class Server {
public:
    // `interrupted` is asked while waiting (at least every 100 ms) and between slices: the
    // simulator's own Ctrl-C.
    Server(Target& target, Listener& listener, Session::Log log, std::function<bool()> interrupted = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    enum class Resume {
        Step,      // execute one instruction, then call halted() again
        Continue,  // run; call halt_requested() often, halted() at the next stop
        Reset,     // a system reset of the board, then halted() at the reset vector
        Kill,      // the debugger killed the target, or `interrupted` said so: end the run
    };
    // The core has halted for `why` (at the start: at the reset vector). Serves debuggers, waiting
    // for one if none is attached, until one resumes the core.
    Resume halted(const StopReason& why);
    // While the core runs: reads what the debugger sent. True when the core is to halt (Ctrl-C,
    // a dropped connection, or a debugger attaching to a core left running by a detach); the
    // caller then halts it at the next instruction and calls halted(Interrupted).
    bool halt_requested();
    // The run is over while the core runs: the debugger hears of it (the end of the run, or the
    // fault it ended with) and is let go.
    void run_ended(const std::string& message, bool faulted = false);
    // Told whenever the core starts or stops running (what keeps pace with wall time needs it).
    std::function<void(bool running)> on_run_state;

    enum class Outcome { Killed, Exited };
    // The whole loop for a core that runs in slices: halted() and the slices until the end.
    Outcome serve(SteppedTarget& target);

private:
    void accept_client();
    void turn_away(int fd);
    void receive_from_client();
    void drop_client(const std::string& why);
    // Sends what the session has for the debugger; false when that fails, with `why` set.
    bool flush(std::string* why = nullptr);
    void set_running(bool running);

    Target& target_;
    Listener& listener_;
    Session::Log log_;
    std::function<bool()> interrupted_;
    int client_ = -1;
    std::unique_ptr<Session> session_;
    StopReason last_stop_;   // for a debugger that attaches to a halted core
    bool running_ = true;    // as last told through on_run_state: the core runs until it first halts
};

}  // namespace gdb

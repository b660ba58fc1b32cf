// The stub's transport: a TCP listener on the loopback interface and the loop that serves one
// debugger at a time. While no debugger is attached the core stays halted (after a detach it runs
// on until the next one attaches); a second debugger is told that one is attached and turned away.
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
    Server(Target& target, Listener& listener, Session::Log log);

    enum class Outcome {
        Killed,       // a debugger killed the target
        Exited,       // the target's run came to its end
        Interrupted,  // `interrupted` said so
    };
    // Serves debuggers until one of the outcomes; `interrupted` is asked between slices and at
    // least every 100 ms while waiting.
    Outcome serve(const std::function<bool()>& interrupted);

    // Told whenever the core starts or stops running (what keeps pace with wall time needs it).
    std::function<void(bool running)> on_run_state;

private:
    void accept_client();
    void receive_from_client();
    void turn_away(int fd);
    void drop_client(const std::string& why);
    bool flush();
    void set_running(bool running);

    Target& target_;
    Listener& listener_;
    Session::Log log_;
    int client_ = -1;
    std::unique_ptr<Session> session_;
    bool free_running_ = false;  // after a detach, until the next debugger attaches
    bool running_ = false;       // as last told through on_run_state
};

}  // namespace gdb

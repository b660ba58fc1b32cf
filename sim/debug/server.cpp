#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "packet.h"

namespace gdb {

namespace {

constexpr int kIdlePollMs = 100;
// How long a write to a debugger that does not read may block before it counts as gone.
constexpr int kSendTimeoutS = 5;

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads what is there; empty with `closed` set when the peer is gone.
std::string receive_available(int fd, bool* closed) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) return std::string(buffer, static_cast<size_t>(n));
        if (n < 0 && errno == EINTR) continue;
        *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return {};
    }
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

std::unique_ptr<Listener> Listener::open(uint16_t port, std::string* error) {
    const int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    const int on = 1;
    setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
    socklen_t length = sizeof address;
    if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_fd, 4) != 0 ||
        getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        close(socket_fd);
        return nullptr;
    }
    return std::unique_ptr<Listener>(new Listener(socket_fd, ntohs(address.sin_port)));
}

Listener::~Listener() { close(fd_); }

Server::Server(Target& target, Listener& listener, Session::Log log, std::function<bool()> interrupted)
    : target_(target), listener_(listener), log_(std::move(log)), interrupted_(std::move(interrupted)) {}

Server::~Server() {
    if (client_ >= 0) drop_client("the simulation ended");
}

void Server::set_running(bool running) {
    if (running == running_) return;
    running_ = running;
    if (on_run_state) on_run_state(running);
}

Server::Resume Server::halted(const StopReason& why) {
    set_running(false);
    last_stop_ = why;
    if (session_) session_->stopped(why);
    for (;;) {
        if (std::string failure; session_ && !flush(&failure)) drop_client(failure);
        if (session_) {
            if (session_->end() == Session::End::Killed) {
                drop_client("the debugger killed the target");
                return Resume::Kill;
            }
            if (session_->end() == Session::End::Detached) {
                drop_client("the debugger detached; the core runs on");
                set_running(true);
                return Resume::Continue;
            }
            if (const auto resume = session_->take_resume()) {
                set_running(true);
                switch (*resume) {
                    case Session::Resume::Step: return Resume::Step;
                    case Session::Resume::Continue: return Resume::Continue;
                    case Session::Resume::Reset: return Resume::Reset;
                }
            }
        }
        if (interrupted_ && interrupted_()) return Resume::Kill;

        pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {client_, POLLIN, 0}};
        const int ready = poll(fds, client_ >= 0 ? 2 : 1, kIdlePollMs);
        if (ready <= 0) continue;
        // The attached debugger first: one that has just gone makes room for the next.
        if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) receive_from_client();
        if ((fds[0].revents & POLLIN) != 0) accept_client();
    }
}

bool Server::halt_requested() {
    if (interrupted_ && interrupted_()) return true;
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {client_, POLLIN, 0}};
    if (poll(fds, client_ >= 0 ? 2 : 1, 0) <= 0) return false;
    if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        receive_from_client();
        // A debugger gone while the core ran for it: halt and keep the state for the next one.
        if (client_ < 0) return true;
        if (std::string failure; !flush(&failure)) {
            drop_client(failure);
            return true;
        }
    }
    const bool had_client = client_ >= 0;
    if ((fds[0].revents & POLLIN) != 0) accept_client();
    // Attaching halts a core left running by a detach, as a probe does.
    if (!had_client && client_ >= 0) return true;
    return session_ && (session_->halt_requested() || session_->end() != Session::End::None);
}

void Server::run_ended(const std::string& message, bool faulted) {
    set_running(false);
    const StopReason end{faulted ? StopReason::Kind::Terminated : StopReason::Kind::Exited, WatchKind::Write, 0,
                         message};
    last_stop_ = end;
    if (!session_) return;
    session_->stopped(end);
    drop_client("the run is over");
}

Server::Outcome Server::serve(SteppedTarget& target) {
    StopReason stop{StopReason::Kind::Step, WatchKind::Write, 0, {}};
    for (;;) {
        switch (halted(stop)) {
            case Resume::Kill: return Outcome::Killed;
            case Resume::Step: stop = target.step(); break;
            case Resume::Reset:
                target.reset();
                stop = StopReason{StopReason::Kind::Step, WatchKind::Write, 0, {}};
                break;
            case Resume::Continue:
                for (;;) {
                    stop = target.run_slice();
                    if (stop.kind != StopReason::Kind::None) break;
                    if (halt_requested()) {
                        stop = StopReason{StopReason::Kind::Interrupted, WatchKind::Write, 0, {}};
                        break;
                    }
                }
                break;
        }
        if (stop.kind == StopReason::Kind::Exited) {
            run_ended(stop.message);
            return Outcome::Exited;
        }
    }
}

void Server::accept_client() {
    const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A debugger that quit and one that starts at once: the first's close may not have been
    // read yet.
    if (client_ >= 0 && readable(client_, 0)) receive_from_client();
    if (client_ >= 0) {
        turn_away(fd);
        return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // one small packet per step
    const timeval timeout{kSendTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    client_ = fd;
    session_ = std::make_unique<Session>(target_, log_);
    session_->stopped(last_stop_);
    log_("debugger attached");
}

void Server::turn_away(int fd) {
    // Answer its first packet with an error that gdb shows ("Remote failure reply: E.…"), then
    // close once it has read it, so that the close does not reset the connection under it.
    log_("a second debugger tried to attach while one is attached: turned away");
    const timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool closed = false;
    if (readable(fd, 1000)) receive_available(fd, &closed);
    if (!closed) {
        send_all(fd, "+" + frame("E.another debugger is attached to this simulation; detach it first"));
        shutdown(fd, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!closed && std::chrono::steady_clock::now() < deadline)
            if (readable(fd, 100)) receive_available(fd, &closed);
    }
    close(fd);
}

void Server::receive_from_client() {
    bool closed = false;
    const std::string bytes = receive_available(client_, &closed);
    if (closed)
        drop_client("the debugger's connection closed");
    else
        session_->receive(bytes);
}

bool Server::flush(std::string* why) {
    const std::string out = session_->take_output();
    if (out.empty() || send_all(client_, out)) return true;
    // A debugger that has quit resets the connection under the write, as its close does under a
    // read; anything else (the send timeout of one that stopped reading) is a failure.
    const bool closed = errno == EPIPE || errno == ECONNRESET;
    if (why != nullptr) *why = closed ? "the debugger's connection closed" : "the debugger's connection failed";
    return false;
}

void Server::drop_client(const std::string& why) {
    if (session_) flush();
    session_.reset();  // takes its break- and watchpoints out
    if (client_ >= 0) close(client_);
    client_ = -1;
    log_("debugger gone (" + why + ")");
}

}  // namespace gdb

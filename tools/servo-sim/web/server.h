// The board view's HTTP server, on 127.0.0.1 only: the page's static files, a stream of
// server-sent events (/events) and the commands (POST /key, /serial, /control). It reaches the
// run only through the Channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/channel.h"

namespace servo_sim::web {

class Server {
public:
    explicit Server(Channel& channel);
    ~Server();  // stops serving and waits for the server's threads
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and starts serving; false with a message if it cannot.
    bool start(uint16_t port, std::string* error);
    // Whether the server's module can be loaded (it is then loaded); false with a message if not.
    static bool available(std::string* error);
    uint16_t port() const { return port_; }

    // Longest body a command may carry, and how many pages may stream at once.
    static constexpr size_t kMaxBody = 4096;
    static constexpr int kMaxStreams = 4;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

// A command from the page's request, or nullopt when the request is not one.
std::optional<Command> parse_key_command(const std::string& name, const std::string& state);
std::optional<Command> parse_control_command(const std::string& what, const std::string& speed);

}  // namespace servo_sim::web

// The board view's HTTP server is a module of its own, loaded only when a run serves the page:
// the HTTP library brings a TLS library and the shared C++ runtime with it, whose loading and
// start-up would otherwise cost every run of servo-sim more than a short run itself.
#pragma once

#include <cstdint>
#include <string>

#include "web/channel.h"

namespace servo_sim::web {

struct HttpServer;

// What the module exports, as one table under kHttpModuleSymbol.
struct HttpModule {
    // Serves the page on 127.0.0.1:`port` (0: a free port) and sets `bound` to the port; nullptr
    // with a message in `error` if it cannot bind.
    HttpServer* (*start)(Channel& channel, uint16_t port, uint16_t* bound, std::string* error);
    // Stops serving, waits for the server's threads and frees the server.
    void (*stop)(HttpServer* server);
};

inline constexpr const char* kHttpModuleSymbol = "servo_sim_web_http";
inline constexpr const char* kHttpModuleFile = "servo-sim-web.so";

}  // namespace servo_sim::web

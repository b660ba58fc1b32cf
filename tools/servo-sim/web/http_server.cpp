// The board view's HTTP server on cpp-httplib, built as the module http_module.h describes.
#include <httplib.h>

#include <atomic>
#include <thread>

#include "web/assets.h"
#include "web/http_module.h"
#include "web/server.h"

namespace servo_sim::web {

namespace {

// How long a stream waits for a batch before it writes a keep-alive comment, which is also how
// a page that has gone away is noticed.
constexpr std::chrono::milliseconds kKeepAlive{1000};

// Counts a page's stream for as long as it is open.
class StreamSlot {
public:
    explicit StreamSlot(std::atomic<int>& open) : open_(open) {}
    bool take() {
        if (open_.fetch_add(1) < Server::kMaxStreams) return true;
        open_.fetch_sub(1);
        return false;
    }
    void give_back() { open_.fetch_sub(1); }

private:
    std::atomic<int>& open_;
};

}  // namespace

struct HttpServer {
    explicit HttpServer(Channel& c) : channel(c) {}
    Channel& channel;
    httplib::Server http;
    std::thread thread;
    std::atomic<int> streams{0};
    std::string host_ip, host_name;  // the Host headers the page's own requests carry
};

namespace {

HttpServer* start(Channel& channel, uint16_t port, uint16_t* bound_port, std::string* error) {
    auto server = std::make_unique<HttpServer>(channel);
    HttpServer& s = *server;
    auto& http = s.http;
    // The library's default also sets SO_REUSEPORT, with which a second run could bind the same
    // port and share the page's requests with this one; address reuse alone lets a port be taken
    // again straight after a run.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_payload_max_length(Server::kMaxBody);
    http.set_keep_alive_timeout(2);

    // Only the page itself: a request whose Host is another name (a rebound DNS name) is refused,
    // and a command must carry a header that a cross-site form or a simple request cannot.
    http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        if (host != s.host_ip && host != s.host_name) {
            res.status = 403;
            res.set_content("not this host\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.get_header_value("X-Board-View") != "1") {
            res.status = 403;
            res.set_content("commands come from the board view\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (const Asset& asset : assets()) {
        const std::string path = asset.path == "/index.html" ? "/" : std::string(asset.path);
        http.Get(path, [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(asset.body.data(), asset.body.size(), std::string(asset.type));
        });
    }

    http.Get("/events", [&s](const httplib::Request&, httplib::Response& res) {
        auto slot = std::make_shared<StreamSlot>(s.streams);
        if (!slot->take()) {
            res.status = 503;
            res.set_content("too many board views open\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&s](size_t, httplib::DataSink& sink) {
                Channel::Read r = s.channel.subscribe();
                if (!sink.write(r.data.data(), r.data.size())) return false;
                while (!r.closed) {
                    r = s.channel.read(r.next, kKeepAlive);
                    const std::string out = r.data.empty() ? std::string(": keep-alive\n\n") : r.data;
                    if (!sink.write(out.data(), out.size())) return false;
                }
                sink.done();
                return true;
            },
            [slot](bool) { slot->give_back(); });
    });

    auto answer = [](httplib::Response& res, bool ok, const char* why) {
        res.status = ok ? 204 : 400;
        if (!ok) res.set_content(why, "text/plain");
    };
    http.Post("/key", [&s, answer](const httplib::Request& req, httplib::Response& res) {
        const auto c = parse_key_command(req.get_param_value("name"), req.get_param_value("state"));
        if (!c) return answer(res, false, "expected name=PA0|PA13|PA15 and state=down|up\n");
        if (!s.channel.post(*c)) res.status = 503;
        else answer(res, true, "");
    });
    http.Post("/serial", [&s, answer](const httplib::Request& req, httplib::Response& res) {
        if (req.body.empty()) return answer(res, false, "nothing to type\n");
        if (!s.channel.post({Command::Kind::Type, req.body})) res.status = 503;
        else answer(res, true, "");
    });
    http.Post("/control", [&s, answer](const httplib::Request& req, httplib::Response& res) {
        const auto c = parse_control_command(req.get_param_value("do"), req.get_param_value("speed"));
        if (!c) return answer(res, false, "expected do=pause|resume|stop|speed (speed=1|10|max)\n");
        if (!s.channel.post(*c)) res.status = 503;
        else answer(res, true, "");
    });

    int bound = 0;
    if (port == 0) {
        bound = http.bind_to_any_port("127.0.0.1");
    } else if (http.bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    if (bound <= 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (in use, or not allowed)";
        return nullptr;
    }
    *bound_port = static_cast<uint16_t>(bound);
    s.host_ip = "127.0.0.1:" + std::to_string(*bound_port);
    s.host_name = "localhost:" + std::to_string(*bound_port);
    s.thread = std::thread([&http] { http.listen_after_bind(); });
    return server.release();
}

void stop(HttpServer* server) {
    server->channel.close();
    server->http.stop();
    server->thread.join();
    delete server;
}

}  // namespace

}  // namespace servo_sim::web

extern "C" {
extern const servo_sim::web::HttpModule servo_sim_web_http;
const servo_sim::web::HttpModule servo_sim_web_http = {servo_sim::web::start, servo_sim::web::stop};
}

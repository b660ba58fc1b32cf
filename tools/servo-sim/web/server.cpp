#include "web/server.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "web/http_module.h"

namespace servo_sim::web {

namespace {

// The module is installed in lib/servo-sim beside bin/, and built the same way in the build tree.
std::string module_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kHttpModuleFile;
    return (exe.parent_path().parent_path() / "lib" / "servo-sim" / kHttpModuleFile).string();
}

// Loaded once, and kept: the HTTP and TLS libraries behind it register their own clean-up at exit.
const HttpModule* load_module(std::string* error) {
    const std::string path = module_path();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load the board view's server (" + std::string(why != nullptr ? why : path) + ")";
        return nullptr;
    }
    const auto* module = static_cast<const HttpModule*>(dlsym(handle, kHttpModuleSymbol));
    if (module == nullptr) *error = "the board view's server " + path + " has no " + kHttpModuleSymbol;
    return module;
}

}  // namespace

struct Server::Impl {
    explicit Impl(Channel& c) : channel(c) {}
    Channel& channel;
    const HttpModule* module = nullptr;
    HttpServer* http = nullptr;
};

Server::Server(Channel& channel) : impl_(std::make_unique<Impl>(channel)) {}

Server::~Server() {
    if (impl_->http != nullptr) impl_->module->stop(impl_->http);
}

bool Server::available(std::string* error) { return load_module(error) != nullptr; }

bool Server::start(uint16_t port, std::string* error) {
    Impl& s = *impl_;
    s.module = load_module(error);
    if (s.module == nullptr) return false;
    s.http = s.module->start(s.channel, port, &port_, error);
    return s.http != nullptr;
}

}  // namespace servo_sim::web

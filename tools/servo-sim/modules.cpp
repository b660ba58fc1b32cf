/*
 * Turns a module's file name into the table it exports: works out the path from where the running
 * program sits, opens the library, looks up the symbol and compares the ABI string before handing
 * the table over. A failed step leaves a message in `error` and gives null.
 */
#include "modules.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace servo_sim {

namespace {

std::string module_path(const char* file) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return file;
    return (exe.parent_path().parent_path() / "lib" / "servo-sim" / file).string();
}

}  // namespace

const void* load_module(const char* file, const char* symbol, const char* what, std::string* error) {
    const std::string path = module_path(file);
    // With RTLD_NOW an unresolved symbol fails here, with a message, rather than at its first call
    // in mid-run.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = std::string("cannot load ") + what + " (" + (why != nullptr ? why : path) + ")";
        return nullptr;
    }
    const void* table = dlsym(handle, symbol);
    if (table == nullptr) {
        *error = std::string(what) + ": " + path + " has no " + symbol;
        return nullptr;
    }
    // Every table starts with the ABI string of the build that made it.
    const char* abi = *static_cast<const char* const*>(table);
    if (std::strcmp(abi, SERVO_MODULE_ABI) != 0) {
        *error = std::string(what) + ": " + path + " belongs to another build of servo-sim (" + abi + ")";
        return nullptr;
    }
    return table;
}

}  // namespace servo_sim

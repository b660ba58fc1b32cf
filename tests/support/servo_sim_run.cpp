/*
 * Runs a program through the shell with both output streams redirected to temporary files, then
 * reads these back and deletes them.
 */
#include "servo_sim_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace test_support {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Outcome run_sim(const std::vector<std::string>& args, const std::string& stdin_path) {
    return run_program(SERVO_SIM_EXE, args, stdin_path);
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args, const std::string& stdin_path) {
    // ctest runs the cases as parallel processes: each needs its own files.
    const std::string base = testing::TempDir() + "/servo_sim_" + std::to_string(getpid());
    // These names repeat for every run in one process, so runs must not overlap.
    const std::string out = base + ".out";
    const std::string err = base + ".err";
    std::string command = program;
    // Single quotes keep spaces and $ literal; an argument must not contain one itself.
    for (const auto& a : args) command += " '" + a + "'";
    command += " <" + stdin_path + " >" + out + " 2>" + err;
    Outcome o;
    // NOLINTNEXTLINE(cert-env33-c): runs the program under test with the shell's redirections
    const int raw = std::system(command.c_str());
    // If a signal ends only the program, the shell itself exits with 128 + the signal, so SIGSEGV
    // (11) gives 139 on either branch.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    o.out = slurp(out);
    o.err = slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return o;
}

}  // namespace test_support

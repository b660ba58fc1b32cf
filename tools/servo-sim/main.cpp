// servo-sim: runs the firmware on the simulated board and shows what the board does.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "options.h"
#include "pty.h"
#include "report.h"
#include "trace/vcd.h"

using servo_sim::Options;

namespace {

// A --pty run without --duration goes on until interrupted: thirty years of virtual time.
constexpr sim::Ticks kUntilInterrupted = sim::seconds(1.0e9);
// How often a --pty run hands control back to keep pace and move bytes: often enough that a
// person typing sees no lag, rarely enough to cost nothing.
constexpr sim::Ticks kPaceStep = sim::millis(10);

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Virtual time as wall time since the start of the run.
std::chrono::nanoseconds as_wall(sim::Ticks t) {
    return std::chrono::nanoseconds(static_cast<int64_t>(sim::ticks_to_cycles(t, 1000000000)));
}

// Every kPaceStep of virtual time: types what came in on the pseudo-terminal at the current
// virtual time, and waits (polling the pty) until wall time has reached the next step, so that
// virtual time never runs ahead of it. An interrupt ends the run there.
class Pacer {
public:
    Pacer(sim::Board& board, servo_sim::Pty& pty)
        : board_(board), pty_(pty), event_([this](sim::Ticks at) { step(at); }) {}
    void start() {
        wall_start_ = std::chrono::steady_clock::now();
        board_.scheduler().schedule(event_, board_.now());
    }

private:
    void step(sim::Ticks at) {
        const auto due = wall_start_ + as_wall(at + kPaceStep);
        for (;;) {
            const std::string typed = pty_.read_available();
            if (!typed.empty()) board_.terminal().type(typed, board_.now());
            if (g_interrupted) throw sim::RunEnded{};
            const auto left = due - std::chrono::steady_clock::now();
            if (left.count() <= 0) break;
            pty_.wait_readable(left);
        }
        board_.scheduler().schedule(event_, at + kPaceStep);
    }

    sim::Board& board_;
    servo_sim::Pty& pty_;
    sim::Event event_;
    std::chrono::steady_clock::time_point wall_start_;
};

void print_summary(const sim::Board& board, sim::Ticks simulated, double wall_seconds) {
    const double sim_seconds = sim::to_seconds(simulated);
    std::printf("summary: %.6f s simulated in %.3f s wall time", sim_seconds, wall_seconds);
    if (wall_seconds > 0) std::printf(", %.0fx real time", sim_seconds / wall_seconds);
    std::printf(", %llu device reset%s\n", static_cast<unsigned long long>(board.device_resets()),
                board.device_resets() == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = servo_sim::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fprintf(stderr, "servo-sim: %s\n%s\n", parsed.error.c_str(), servo_sim::usage_line().c_str());
        return 2;
    }
    const Options& opt = *parsed.options;
    if (opt.help) {
        std::fputs(servo_sim::usage().c_str(), stdout);
        return 0;
    }
    const firmware_image* image = servo_find_app(opt.app.c_str());
    if (image == nullptr) {
        std::fprintf(stderr, "servo-sim: no application '%s' (there are: %s)\n%s\n", opt.app.c_str(),
                     servo_app_names(), servo_sim::usage_line().c_str());
        return 2;
    }
    std::string error;
    if (!opt.vcd_path.empty() && !sim::check_writable(opt.vcd_path, &error)) {
        std::fprintf(stderr, "servo-sim: cannot write the VCD file: %s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<servo_sim::Pty> pty;
    if (opt.pty) {
        pty = servo_sim::Pty::open(&error);
        if (!pty) {
            std::fprintf(stderr, "servo-sim: cannot create a pseudo-terminal: %s\n", error.c_str());
            return 1;
        }
        // A live session: each line out as it happens, and Ctrl-C ends the run with its summary.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
    }
    const bool endless = opt.pty && !opt.duration_given;
    const sim::Ticks duration = endless ? kUntilInterrupted : opt.duration;

    sim::BoardConfig config;
    config.crystal.present = opt.crystal;
    config.echo_diagnostics = false;
    sim::Board board(*image, config);
    // What only tests look back at: the servo's period list and the terminal's logs, and the
    // pins' histories unless the VCD needs them. Memory then stays flat however long the run.
    board.servo().set_recording(false);
    board.terminal().set_recording(false);
    if (opt.vcd_path.empty()) {
        for (char port = 'A'; port <= 'E'; ++port)
            for (int n = 0; n < 16; ++n) board.gpio(port).pin(n).signal().set_recording(false);
    }

    // The text of a line the firmware has not finished with an LF yet (the timeline shows lines).
    sim::TimelineRecord unfinished_tx{0, {}, {}};
    board.timeline().set_sink([&](const sim::TimelineRecord& r) {
        if (r.kind == "serial_tx") {
            if (pty) pty->write(static_cast<unsigned char>(r.integer("byte")));
            unfinished_tx = r.integer("byte") == '\n' ? sim::TimelineRecord{0, {}, {}} : r;
        }
        if (opt.json) {
            std::puts(sim::to_json(r).c_str());
        } else {
            const std::string line = servo_sim::describe(r);
            if (!line.empty()) std::puts(line.c_str());
        }
    });
    if (!opt.json) {
        std::printf("servo-sim: application '%s', crystal %s, ", opt.app.c_str(), opt.crystal ? "8 MHz" : "absent");
        if (endless)
            std::printf("running until interrupted\n");
        else
            std::printf("%.6f s of simulated time\n", sim::to_seconds(duration));
    }
    if (pty) board.timeline().add({board.now(), "pty", {{"path", pty->path()}, {"baud", int64_t{opt.baud}}}});

    board.terminal().set_baud(opt.baud);
    if (!opt.serial_in.empty()) board.terminal().type(opt.serial_in, opt.serial_at);
    std::unique_ptr<Pacer> pacer;
    if (pty) {
        pacer = std::make_unique<Pacer>(board, *pty);
        pacer->start();
    }

    for (const auto& press : opt.presses) {
        sim::Key& key = board.key(press.key);
        key.set_bounce({opt.bounce, 6, 1});
        key.press_at(press.at);
        if (press.hold) key.release_at(press.at + *press.hold);
    }

    const auto wall_start = std::chrono::steady_clock::now();
    board.run(duration);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const bool interrupted = g_interrupted != 0;
    // The end-of-run event fires at the first access point at or after it.
    const sim::Ticks simulated = interrupted ? board.now() : duration;

    if (!unfinished_tx.kind.empty() && !opt.json) std::puts(servo_sim::describe_unfinished_line(unfinished_tx).c_str());
    if (!board.cpu().stuck_in().empty())
        board.timeline().add({board.now(), "stuck", {{"where", board.cpu().stuck_in()}}});
    for (const auto& report : board.diagnostics().unmodelled())
        board.timeline().add({report.at, "access", {{"what", report.describe()}}});

    if (!opt.vcd_path.empty()) {
        std::vector<const sim::Signal*> signals;
        for (char port = 'A'; port <= 'E'; ++port)
            for (int n = 0; n < 16; ++n)
                if (board.gpio(port).pin(n).used()) signals.push_back(&board.gpio(port).pin(n).signal());
        if (!sim::write_vcd(opt.vcd_path, signals, board.now(), &error)) {
            std::fprintf(stderr, "servo-sim: cannot write the VCD file: %s\n", error.c_str());
            return 1;
        }
    }
    if (opt.json) {
        board.timeline().add({board.now(), "summary",
                              {{"simulated_s", sim::to_seconds(simulated)},
                               {"wall_s", wall},
                               {"device_resets", static_cast<int64_t>(board.device_resets())},
                               {"interrupted", interrupted}}});
    } else {
        print_summary(board, simulated, wall);
    }
    return 0;
}

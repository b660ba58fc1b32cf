#include "run.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arm_backend.h"
#include "board/board.h"
#include "gdb_link.h"
#include "output.h"
#include "plot/plot.h"
#include "pty.h"
#include "report.h"
#include "serial_feed.h"
#include "scenario.h"
#include "trace/vcd.h"
#include "web/live_view.h"
#include "web/server.h"

namespace servo_sim {

namespace {

// A --pty run without --duration goes on until interrupted: thirty years of virtual time.
constexpr sim::Ticks kUntilInterrupted = sim::seconds(1.0e9);
// How often a --pty run hands control back to keep pace and move bytes: often enough that a
// person typing sees no lag, rarely enough to cost nothing.
constexpr sim::Ticks kPaceStep = sim::millis(10);
// How often a run at full speed looks for a signal or a failed output (and flushes the VCD file):
// every kWatchStep of virtual time at first, and at longer steps, up to kWatchStepMost, while a
// step takes less than kWatchWall of wall time; a step that takes longer goes back to shorter
// ones. A fast application checks a few times per simulated second at most, the slow back end
// still every kWatchStep, and neither waits more than a few kWatchWall for a Ctrl-C. (Under a
// profiler, tens of times slower, the steps stay long enough to cost little there too.)
constexpr sim::Ticks kWatchStep = sim::millis(100);
constexpr sim::Ticks kWatchStepMost = sim::seconds(10.0);
constexpr std::chrono::milliseconds kWatchWall{20};
// Bytes from the pty the terminal holds, typed or waiting to be, like a UART driver's buffer:
// beyond it, bytes wait in the pty and its writer blocks.
constexpr size_t kTypingQueue = 4096;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// SIGINT, SIGTERM and SIGHUP end the run after the event in progress, like its end would.
void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Virtual time as wall time since the start of the run.
std::chrono::nanoseconds as_wall(sim::Ticks t) {
    return std::chrono::nanoseconds(static_cast<int64_t>(sim::ticks_to_cycles(t, 1000000000)));
}

// A recurring event that ends the run early, after the event in progress, once a signal has
// come or the output has failed. With a pseudo-terminal it also keeps pace with wall time: it
// types what came in on the pty at the current virtual time, and waits (polling the pty) until
// wall time has reached the next step, so that virtual time never runs ahead of it.
class Watch {
public:
    Watch(sim::Board& board, const Output& out, Pty* pty, sim::VcdWriter* vcd)
        : board_(board), out_(out), pty_(pty), vcd_(vcd), event_([this](sim::Ticks at) { step(at); }) {}
    void start() {
        wall_start_ = std::chrono::steady_clock::now();
        step_wall_ = wall_start_;
        board_.scheduler().schedule(event_, board_.now());
    }
    // While a debugger holds the core, wall time passes and virtual time does not: the pacing
    // goes on from where the core runs again, with no catching up.
    void core_running(bool running) {
        const auto now = std::chrono::steady_clock::now();
        if (!running) halted_since_ = now;
        else if (halted_since_) wall_start_ += now - *halted_since_;
        if (running) halted_since_.reset();
    }

private:
    void step(sim::Ticks at) {
        if (pty_ != nullptr) keep_pace(at);
        if (vcd_ != nullptr) vcd_->flush();
        if (g_interrupted != 0 || out_.failed() || (vcd_ != nullptr && vcd_->failed())) {
            board_.end_run();
            return;
        }
        board_.scheduler().schedule(event_, at + (pty_ != nullptr ? kPaceStep : next_step()));
    }
    sim::Ticks next_step() {
        const auto now = std::chrono::steady_clock::now();
        const auto took = now - step_wall_;
        step_wall_ = now;
        if (took < kWatchWall / 2 && step_ < kWatchStepMost) step_ = std::min(2 * step_, kWatchStepMost);
        else if (took > kWatchWall && step_ > kWatchStep) step_ = std::max(step_ / 2, kWatchStep);
        return step_;
    }
    void keep_pace(sim::Ticks at) {
        const auto due = wall_start_ + as_wall(at + kPaceStep);
        for (;;) {
            const size_t room = typing_room();
            if (room > 0) {
                const std::string typed = pty_->read_available(room);
                if (!typed.empty()) board_.terminal().type(typed, board_.now());
            }
            if (g_interrupted != 0) return;
            const auto left = due - std::chrono::steady_clock::now();
            if (left.count() <= 0) return;
            pty_->wait(left, room > 0);
        }
    }
    size_t typing_room() const {
        const sim::SerialTerminal& terminal = board_.terminal();
        const sim::Ticks done = terminal.typing_done_at();
        const sim::Ticks busy = done > board_.now() ? done - board_.now() : 0;
        const auto queued = static_cast<size_t>((busy + terminal.frame_time() - 1) / terminal.frame_time());
        return queued < kTypingQueue ? kTypingQueue - queued : 0;
    }

    sim::Board& board_;
    const Output& out_;
    Pty* pty_;
    sim::VcdWriter* vcd_;
    sim::Event event_;
    std::chrono::steady_clock::time_point wall_start_;
    std::chrono::steady_clock::time_point step_wall_;  // when the last step was made
    sim::Ticks step_ = kWatchStep;
    std::optional<std::chrono::steady_clock::time_point> halted_since_;
};

// Which timeline records the options show; the pty's path and the summary always.
bool wanted(const Options& o, std::string_view kind) {
    if (kind == "pty" || kind == "web" || kind == "gdb" || kind == "summary") return true;
    if (o.quiet) return false;
    return o.show.empty() || o.show.contains(std::string(kind));
}

std::string summary_line(const sim::Board& board, sim::Ticks simulated, double wall_seconds, bool interrupted) {
    const double sim_seconds = sim::to_seconds(simulated);
    char text[256];
    int n = std::snprintf(text, sizeof text, "summary: %.6f s simulated in %.3f s wall time", sim_seconds,
                          wall_seconds);
    if (wall_seconds > 0)
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %.0fx real time",
                           sim_seconds / wall_seconds);
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %llu device reset%s%s",
                  static_cast<unsigned long long>(board.device_resets()), board.device_resets() == 1 ? "" : "s",
                  interrupted ? ", interrupted" : "");
    return text;
}

// Where the board images of the applications are: $SERVO_BOARD_DIR, the installed share/servo-board
// beside bin/, or the board build of the tree servo-sim was built in.
std::string board_image_path(const std::string& app) {
    std::vector<std::filesystem::path> dirs;
    if (const char* env = std::getenv("SERVO_BOARD_DIR"); env != nullptr && *env != '\0') dirs.emplace_back(env);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) dirs.push_back(exe.parent_path().parent_path() / "share" / "servo-board");
#ifdef SERVO_BOARD_BUILD_DIR
    dirs.emplace_back(SERVO_BOARD_BUILD_DIR);
#endif
    for (const auto& dir : dirs) {
        const auto candidate = dir / (app + ".elf");
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
    return {};
}

int fail(const std::string& message) {
    std::fprintf(stderr, "servo-sim: %s\n", message.c_str());
    return 1;
}

}  // namespace

int print_or_fail(const std::string& text) {
    Output out(false);
    out.line(text.substr(0, text.size() - (text.empty() || text.back() != '\n' ? 0 : 1)));
    if (!out.flush()) return fail("cannot write standard output: " + std::string(out.error()));
    return 0;
}

int run(const Options& options) {
    Options opt = options;
    std::optional<Scenario> scenario;
    if (!opt.scenario_path.empty()) {
        auto loaded = load_scenario(opt.scenario_path);
        std::string problem = loaded.error;
        if (loaded.scenario) problem = apply_run_options(*loaded.scenario, opt);
        if (!problem.empty()) {
            std::fprintf(stderr, "servo-sim: %s\n", problem.c_str());
            return 2;
        }
        scenario = std::move(loaded.scenario);
    }
    const firmware_image* image = nullptr;
    if (opt.elf_path.empty()) {
        image = servo_find_app(opt.app.c_str());
        if (image == nullptr) {
            std::fprintf(stderr, "servo-sim: no application '%s' (there are: %s)\n%s\n", shown(opt.app).c_str(),
                         servo_app_names(), usage_line().c_str());
            return 2;
        }
    }
    std::string error;
    const ArmBackend* arm = nullptr;
    sim::CpuFactory arm_cpu;  // empty: the host back end
    if (opt.arm()) {
        arm = load_arm_backend(&error);
        if (arm == nullptr) {
            std::fprintf(stderr, "servo-sim: %s\n", error.c_str());
            return 2;
        }
        std::string path = opt.elf_path;
        if (path.empty()) {
            path = board_image_path(opt.app);
            if (path.empty()) {
                std::fprintf(stderr,
                             "servo-sim: no board image %s.elf (build it with 'make board', or set SERVO_BOARD_DIR)\n",
                             shown(opt.app).c_str());
                return 2;
            }
        }
        const auto arm_image = arm->load_image(path, &error);
        if (!arm_image) {
            std::fprintf(stderr, "servo-sim: %s\n", error.c_str());
            return 2;
        }
        arm_cpu = arm->factory(arm_image);
    }
    // The board view's server is a module too: without it, --web cannot run at all.
    if (opt.web_port && !web::Server::available(&error)) {
        std::fprintf(stderr, "servo-sim: --web: %s\n", error.c_str());
        return 2;
    }
    SerialFeed serial_feed;
    if (!serial_feed.open(opt.serial_in, &error)) return fail("--serial-file: " + error);

    if (!opt.plot_path.empty() && !can_write_plot(opt.plot_path, &error))
        return fail("cannot write the plot '" + shown(opt.plot_path) + "': " + error);

    std::unique_ptr<Pty> pty;
    if (opt.pty) {
        pty = Pty::open(&error);
        if (!pty) return fail("cannot create a pseudo-terminal: " + error);
    }
    std::unique_ptr<gdb::Listener> gdb_listener;
    if (opt.gdb_port) {
        gdb_listener = gdb::Listener::open(*opt.gdb_port, &error);
        if (!gdb_listener) return fail("--gdb: cannot listen on " + error);
    }
    catch_interrupts();
    // A live session shows each line as it happens.
    const bool live_session = opt.pty || opt.web_port;
    Output out(live_session);
    // A live session (a terminal, the board view or a debugger) goes on until it is ended.
    const bool endless = (live_session || opt.gdb_port) && !opt.duration_given;
    const sim::Ticks duration = endless ? kUntilInterrupted : opt.duration;

    sim::BoardConfig config;
    config.crystal.present = opt.crystal;
    config.echo_diagnostics = false;
    // Without the ARM back end (no --elf, no --cpu arm) the application is a linked-in one.
    std::unique_ptr<sim::Board> made = !arm_cpu && image != nullptr ? std::make_unique<sim::Board>(*image, config)
                                                                    : std::make_unique<sim::Board>(arm_cpu, config);
    sim::Board& board = *made;
    // What only tests look back at: the servo's period list, the terminal's logs and the pins'
    // histories (the VCD is written as the pins change). Memory then stays flat however long the run.
    board.servo().set_recording(false);
    board.terminal().set_recording(false);
    std::unique_ptr<sim::VcdWriter> vcd;
    if (!opt.vcd_path.empty()) {
        vcd = sim::VcdWriter::open(opt.vcd_path,
                                   opt.vcd_exact ? sim::VcdTimescale::Picosecond : sim::VcdTimescale::TenNanoseconds, &error);
        if (!vcd) return fail("cannot write the VCD file '" + shown(opt.vcd_path) + "': " + error);
    }
    for (char port = 'A'; port <= 'E'; ++port) {
        for (int n = 0; n < 16; ++n) {
            sim::GpioPin& pin = board.gpio(port).pin(n);
            pin.signal().set_recording(!opt.plot_path.empty());  // the plot draws the histories
            if (vcd) vcd->follow(pin.signal(), [&pin] { return pin.used(); });
        }
    }

    Checks checks;
    for (const auto& c : opt.checks) checks.add(c.kind, c.pattern, std::string("--") + check_name(c.kind));
    std::unique_ptr<ScenarioRunner> runner;
    if (scenario) runner = std::make_unique<ScenarioRunner>(board, checks, scenario->steps, opt.bounce);

    std::unique_ptr<web::LiveView> live;
    if (opt.web_port) {
        live = std::make_unique<web::LiveView>(
            board, web::LiveViewConfig{*opt.web_port, opt.app, opt.crystal, opt.baud, opt.bounce,
                                       [] { return g_interrupted != 0; }});
        if (!live->listen(&error)) return fail("--web: " + error);
    }
    PlotLog plot_log;

    // The text of a line the firmware has not finished with an LF yet (the timeline shows lines).
    sim::TimelineRecord unfinished_tx{0, {}, {}};
    // Whether the sink shows each kind, worked out once for the kinds a run makes most of.
    const bool show_serial_line = !opt.json && wanted(opt, "serial_line");
    const bool show_servo = wanted(opt, "servo");
    const bool show_led = wanted(opt, "led");
    const bool show_reset = wanted(opt, "reset");
    const bool show_clocks = wanted(opt, "clocks");
    // The kinds whose timeline lines are written straight into the output's block, when shown.
    const auto frequent_shown = [&](std::string_view kind) {
        if (sim::is_named(kind, "led")) return show_led;
        if (sim::is_named(kind, "servo")) return show_servo;
        if (sim::is_named(kind, "reset")) return show_reset;
        if (sim::is_named(kind, "clocks")) return show_clocks;
        return false;
    };
    // Whether anything but the output looks at the records; else only a fault matters to the checks.
    const bool observed = checks.size() != 0 || runner || live || !opt.plot_path.empty();
    // What the sink does besides those lines, out of line: the frequent records' way stays short.
    const auto observe = [&](const sim::TimelineRecord& r) __attribute__((noinline)) {
        // An --until event ends the run once the model that made it is done.
        if (checks.observe(r)) board.at(board.now(), [&board] { board.end_run(); });
        if (runner) runner->observe(r);
        if (live) live->record(r);
        if (!opt.plot_path.empty()) plot_log.add(r);
    };
    const auto show = [&](const sim::TimelineRecord& r) __attribute__((noinline)) {
        const std::string_view kind = r.kind;
        if (!observed && sim::is_named(kind, "fault")) checks.observe(r);
        const bool serial_tx = sim::is_named(kind, "serial_tx");
        if (serial_tx) {
            if (pty) pty->write(static_cast<unsigned char>(r.integer("byte")));
            unfinished_tx = r.integer("byte") == '\n' ? sim::TimelineRecord{0, {}, {}} : r;
        }
        // The timeline shows a sent line once, from the byte that ends it: it is what both
        // serial_tx and serial_line stand for there.
        if (!wanted(opt, kind) && !(serial_tx && show_serial_line)) return;
        // Into a line kept from record to record: no allocation per record.
        std::string& text = out.open_line();
        if (opt.json) {
            sim::append_json(text, r);
        } else if (!describe_into(r, text)) {
            out.cancel_line();
            return;
        }
        out.end_line();
    };
    static_assert(Output::kLineRoom >= kFrequentLineMost);
    FrequentLines frequent_lines;
    board.timeline().set_sink([&](const sim::TimelineRecord& r) {
        if (observed) observe(r);
        if (!opt.json && frequent_shown(r.kind)) {
            if (char* const end = frequent_lines.put(r, out.room())) {
                out.line_at(end);
                return;
            }
        }
        show(r);
    });
    // Typed bytes show only as JSON events: with no such output and no check that could look at
    // them, the terminal need not record them.
    if ((!opt.json || !wanted(opt, "serial_rx")) && checks.size() == 0 && !runner && !live)
        board.timeline().ignore("serial_rx");
    // Nor, with nothing shown or looked at, the board's changes that would only be dropped: a
    // quiet run of an application that resets every second builds no records for it.
    if (checks.size() == 0 && !runner && !live && opt.plot_path.empty())
        for (const char* kind : {"led", "reset", "clocks", "console", "servo"})
            if (!wanted(opt, kind)) board.timeline().ignore(kind);
    if (!opt.json && !opt.quiet) {
        char banner[160];
        const std::string what = !opt.elf_path.empty() ? "image '" + shown(opt.elf_path) + "'"
                                 : "application '" + opt.app + "'" + (opt.arm() ? " (board image)" : "");
        std::snprintf(banner, sizeof banner, "servo-sim: %s, crystal %s, ", what.c_str(),
                      opt.crystal ? "8 MHz" : "absent");
        char length[64];
        if (endless)
            std::snprintf(length, sizeof length, "running until interrupted");
        else
            std::snprintf(length, sizeof length, "%.6f s of simulated time", sim::to_seconds(duration));
        out.line(std::string(banner) + length);
    }
    if (pty) {
        board.timeline().add({board.now(), "pty", {{"path", pty->path()}, {"baud", int64_t{opt.baud}}}});
        if (opt.pty_wait) {
            out.flush();
            pty->wait_for_terminal(g_interrupted);  // a signal meanwhile ends the run at its start
        }
    }

    if (live) board.timeline().add({board.now(), "web", {{"url", live->url()}, {"port", int64_t{live->port()}}}});

    board.terminal().set_baud(opt.baud);
    if (!opt.serial_in.empty()) serial_feed.start(board, opt.serial_at);
    Watch watch(board, out, pty.get(), vcd.get());
    watch.start();
    if (live) live->start();
    std::unique_ptr<GdbLink> gdb;
    if (gdb_listener) {
        sim::arm::DebugTarget* core = arm->debug_target(board.cpu());
        const auto log = [](const std::string& m) { std::fprintf(stderr, "servo-sim: gdb: %s\n", m.c_str()); };
        gdb = std::make_unique<GdbLink>(std::move(gdb_listener), board, *core, log, [] { return g_interrupted != 0; });
        gdb->on_run_state([&watch](bool running) { watch.core_running(running); });
        board.timeline().add({board.now(), "gdb", {{"address", std::string("127.0.0.1")}, {"port", int64_t{gdb->port()}}}});
        out.flush();  // the port, before the core waits for a debugger
    }

    for (const auto& press : opt.presses) {
        sim::Key& key = board.key(press.key);
        key.set_bounce({opt.bounce, 6, 1});
        key.press_at(press.at);
        if (press.hold) key.release_at(press.at + *press.hold);
    }
    if (runner) runner->start();

    const auto wall_start = std::chrono::steady_clock::now();
    const sim::CpuStop stop = board.run(duration);
    if (gdb && !gdb->killed()) gdb->run_ended(stop);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const bool interrupted = g_interrupted != 0 || (live && live->stopped());
    // The end-of-run event fires at the first access point at or after it.
    const sim::Ticks simulated = checks.ended_by_until().value_or(board.now() < duration ? board.now() : duration);

    if (!unfinished_tx.kind.empty() && !opt.json && wanted(opt, "serial_tx"))
        out.line(describe_unfinished_line(unfinished_tx));
    // Accesses the chip ignores or that depend on bits it reserves: to no modelled register, to a
    // peripheral whose clock is off, writes of reserved bits. They come before the end-of-run
    // lines, which are later.
    for (const auto& report : board.diagnostics().reports())
        board.timeline().add({report.at, "access", {{"what", report.describe()}}});
    if (!board.cpu().stuck_in().empty())
        board.timeline().add({board.now(), "stuck", {{"where", board.cpu().stuck_in()}}});
    checks.finish(simulated);
    for (const auto& outcome : checks.outcome_records()) board.timeline().add(outcome);
    for (const auto& message : checks.failure_messages()) std::fprintf(stderr, "servo-sim: %s\n", message.c_str());

    int status = checks.exit_status();
    if (!serial_feed.error().empty()) status = fail("--serial-file: " + serial_feed.error());
    if (vcd && !vcd->finish(board.now(), &error))
        status = fail("cannot write the VCD file '" + shown(opt.vcd_path) + "': " + error);
    if (!opt.plot_path.empty()) {
        const std::string title = "servo-sim: application '" + opt.app + "', " +
                                  (opt.crystal ? "8 MHz crystal" : "no crystal") + ", " +
                                  sim::format_time(simulated) + " simulated";
        if (!write_plot(opt.plot_path, {title, simulated, &plot_log, plotted_pins(board)}, &error))
            status = fail("cannot write the plot '" + shown(opt.plot_path) + "': " + error);
    }
    if (opt.json) {
        board.timeline().add({board.now(), "summary",
                              {{"simulated_s", sim::to_seconds(simulated)},
                               {"wall_s", wall},
                               {"device_resets", static_cast<int64_t>(board.device_resets())},
                               {"interrupted", interrupted}}});
    } else {
        out.line(summary_line(board, simulated, wall, interrupted));
    }
    if (live) live->finish();
    // The process ends with this run: the board's memory goes back with it, without a walk
    // through the models' destructors (none of which writes anything). Kept reachable.
    static sim::Board* const left_to_exit = made.release();
    (void)left_to_exit;
    if (!out.flush()) return fail("cannot write standard output: " + std::string(out.error()));
    // A fault the image does not handle ends the run: the fault record says where.
    if (status == 0 && stop.kind == sim::CpuStop::Kind::Fault) status = 3;
    return status;
}

}  // namespace servo_sim

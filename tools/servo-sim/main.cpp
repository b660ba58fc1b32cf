// servo-sim: runs the firmware on the simulated board and shows what the board does.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board.h"
#include "options.h"
#include "report.h"
#include "trace/vcd.h"

using servo_sim::Options;

namespace {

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

    sim::BoardConfig config;
    config.crystal.present = opt.crystal;
    config.echo_diagnostics = false;
    sim::Board board(*image, config);

    board.timeline().set_sink([&](const sim::TimelineRecord& r) {
        if (opt.json) {
            std::puts(sim::to_json(r).c_str());
        } else {
            const std::string line = servo_sim::describe(r);
            if (!line.empty()) std::puts(line.c_str());
        }
    });
    if (!opt.json) {
        std::printf("servo-sim: application '%s', crystal %s, %.6f s of simulated time\n", opt.app.c_str(),
                    opt.crystal ? "8 MHz" : "absent", sim::to_seconds(opt.duration));
    }

    for (const auto& press : opt.presses) {
        sim::Key& key = board.key(press.key);
        key.set_bounce({opt.bounce, 6, 1});
        key.press_at(press.at);
        if (press.hold) key.release_at(press.at + *press.hold);
    }

    const auto wall_start = std::chrono::steady_clock::now();
    board.run(opt.duration);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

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
                              {{"simulated_s", sim::to_seconds(opt.duration)},
                               {"wall_s", wall},
                               {"device_resets", static_cast<int64_t>(board.device_resets())}}});
    } else {
        print_summary(board, opt.duration, wall);
    }
    return 0;
}

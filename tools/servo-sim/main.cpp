// servo-sim: runs the firmware on the simulated board and shows what the board does.
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "run.h"
#include "core/firmware_image.h"

int main(int argc, char** argv) {
    const auto parsed = servo_sim::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fprintf(stderr, "servo-sim: %s\n%s\n", parsed.error.c_str(), servo_sim::usage_line().c_str());
        return 2;
    }
    const servo_sim::Options& options = *parsed.options;
    if (options.help) return servo_sim::print_or_fail(servo_sim::usage(servo_app_names()));
    if (options.version) return servo_sim::print_or_fail("servo-sim " SERVO_SIM_VERSION "\n");
    return servo_sim::run(options);
}

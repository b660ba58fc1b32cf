/*
 * Turns a request's text parameters into a Command by exact match; anything else gives nullopt.
 */
#include "web/server.h"

namespace servo_sim::web {

std::optional<Command> parse_key_command(const std::string& name, const std::string& state) {
    // LiveView::apply hands the name straight to board_.key, so only these three get through.
    if (name != "PA0" && name != "PA13" && name != "PA15") return std::nullopt;
    if (state == "down") return Command{Command::Kind::KeyDown, name};
    if (state == "up") return Command{Command::Kind::KeyUp, name};
    return std::nullopt;
}

std::optional<Command> parse_control_command(const std::string& what, const std::string& speed) {
    if (what == "pause") return Command{Command::Kind::Pause, {}};
    if (what == "resume") return Command{Command::Kind::Resume, {}};
    if (what == "stop") return Command{Command::Kind::Stop, {}};
    if (what == "speed") {
        if (speed == "1") return Command{Command::Kind::Speed, {}, 1.0};
        if (speed == "10") return Command{Command::Kind::Speed, {}, 10.0};
        // Zero means no pacing: LiveView::step then leaves its loop without working out a due
        // time.
        if (speed == "max") return Command{Command::Kind::Speed, {}, 0.0};
    }
    return std::nullopt;
}

}  // namespace servo_sim::web

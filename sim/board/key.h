// A push-button of the board: while its contact is closed it drives its pin to the pressed level
// (a strong level that wins over the pin's pull resistor); open, it leaves the pin to its pull.
// Presses and releases happen at given virtual times and may bounce: the contact chatters for a
// few milliseconds before it settles, with a burst of edges from a seeded generator, so a run
// is the same every time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/signal.h"
#include "core/scheduler.h"
#include "periph/gpio.h"
#include "core/records.h"

namespace sim {

struct Bounce {
    Ticks duration = 0;  // 0: clean, one edge per press or release
    int edges = 6;       // chatter edges after the first one (made even: the contact ends as sent)
    uint32_t seed = 1;
};

class Key {
public:
    Key(std::string name, GpioPin& pin, Level pressed_level, Scheduler& scheduler, Timeline& timeline);
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    const std::string& name() const { return name_; }
    GpioPin& pin() { return pin_; }
    Level pressed_level() const { return pressed_level_; }
    // Contact state now (during a bounce: wherever the chatter is).
    bool closed() const { return closed_; }

    // Bounce of the presses and releases scheduled from now on.
    void set_bounce(Bounce bounce) { bounce_ = bounce; }
    const Bounce& bounce() const { return bounce_; }

    // The contact closes (press) or opens (release) at `at`, not before now.
    void press_at(Ticks at) { stroke(at, true); }
    void release_at(Ticks at) { stroke(at, false); }
    // Pressed at `at` and released `hold` later.
    void press(Ticks at, Ticks hold) {
        press_at(at);
        release_at(at + hold);
    }

    // Contact edges applied so far, bounce included.
    uint64_t edges() const { return edges_; }

private:
    void stroke(Ticks at, bool close);
    void fire(Ticks at);
    void set_contact(Ticks at, bool close);

    std::string name_;
    GpioPin& pin_;
    Level pressed_level_;
    Scheduler& scheduler_;
    Timeline& timeline_;
    int driver_;
    Bounce bounce_;
    uint64_t strokes_ = 0;
    bool closed_ = false;
    uint64_t edges_ = 0;

    // Scheduled contact edges by (time, order of scheduling).
    struct Edge {
        bool close;
        int record_bounce;  // >= 0: the first edge of a stroke, recorded with its chatter count
    };
    std::map<std::pair<Ticks, uint64_t>, Edge> pending_;
    uint64_t order_ = 0;
    Event next_;
};

}  // namespace sim

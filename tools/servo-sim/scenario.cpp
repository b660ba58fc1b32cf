/*
 * Gets a parsed scenario from a loaded module, merges its run options into the command line's, and
 * turns its steps into board events and checks. After start, advance walks the steps in one go,
 * scheduling stimuli and adding checks ahead of their time, and stops at a wait-for. From there
 * observe resumes it once that check has passed, so the checks must see a record before observe
 * does. A time-out instead ends the playing for good.
 */
#include "scenario.h"

#include "board/board.h"
#include "core/firmware_image.h"
#include "modules.h"
#include "options.h"
#include "scenario_reader.h"

namespace servo_sim {

ScenarioLoad load_scenario(const std::string& path) {
    std::string error;
    const auto* reader = static_cast<const ScenarioReader*>(
        load_module(kScenarioReaderFile, kScenarioReaderSymbol, "the scenario reader", &error));
    if (reader == nullptr) return {std::nullopt, error};
    return reader->load(path, {servo_find_app, servo_app_names});
}

std::string apply_run_options(const Scenario& s, Options& o) {
    auto free = [&](const char* option) { return !o.given.contains(option); };
    // What runs: the command line's --app or --elf, else the scenario's app or image.
    if (free("--app") && free("--elf")) {
        if (s.image) {
            if (o.cpu == "host") return "image: an ARM image runs on the ARM back end, not on --cpu host";
            o.elf_path = *s.image;
        }
        if (s.app) {
            o.app = *s.app;
            o.app_given = true;
        }
    }
    if (s.cpu && free("--cpu")) o.cpu = *s.cpu;
    if (s.duration && free("--duration")) {
        o.duration = *s.duration;
        o.duration_given = true;
    }
    if (s.baud && free("--baud")) o.baud = *s.baud;
    if (s.bounce && free("--bounce")) o.bounce = *s.bounce;
    // A scenario can only take the crystal away; its default of true leaves whatever the options
    // already say.
    if (!s.crystal) o.crystal = false;
    return {};
}

ScenarioRunner::ScenarioRunner(sim::Board& board, Checks& checks, std::vector<Step> steps, sim::Ticks default_bounce)
    : board_(board), checks_(checks), steps_(std::move(steps)), default_bounce_(default_bounce) {}

void ScenarioRunner::start() { advance(board_.now()); }

void ScenarioRunner::observe(const sim::TimelineRecord&) {
    if (!waiting_ || checks_[*waiting_].state != Check::State::passed) return;
    // The steps after a wait-for run from its event on, outside the model that made the record.
    const sim::Ticks base = checks_[*waiting_].decided_at;
    waiting_.reset();
    // Makes the time-out still scheduled for this wait stale: it compares the serial it captured
    // and returns.
    ++wait_serial_;
    board_.at(board_.now(), [this, base] { advance(base); });
}

void ScenarioRunner::advance(sim::Ticks base) {
    while (next_ < steps_.size()) {
        const Step& step = steps_[next_++];
        // `after` counts from the step before: with base 0, a step at 1.0 followed by one after
        // 0.5 falls at 1.5.
        const sim::Ticks t = step.at ? *step.at : base + step.after;
        base = t;
        switch (step.action) {
            case Step::Action::press:
            case Step::Action::release:
            case Step::Action::type: apply(step, t); break;
            case Step::Action::expect:
            case Step::Action::forbid: {
                Pattern p = step.pattern;
                if (step.within) {
                    p.from = t;
                    p.to = t + *step.within;
                    p.windowed = true;
                } else if (!p.windowed) {
                    p.from = t;  // from the step on
                    // At time 0 the check covers the run from its start, so it needs no window.
                    p.windowed = t > 0;
                }
                checks_.add(step.action == Step::Action::expect ? CheckKind::expect : CheckKind::forbid, std::move(p),
                            step.where, t);
                break;
            }
            case Step::Action::wait_for: {
                Pattern p = step.pattern;
                p.from = t;
                p.to = step.within ? t + *step.within : sim::kNever;
                p.windowed = true;
                const size_t id = checks_.add(CheckKind::wait_for, std::move(p), step.where, t);
                waiting_ = id;
                if (step.within) {
                    const uint64_t serial = wait_serial_;
                    // The wait may be over when this runs, so it captures the serial and the
                    // check's id instead of reading waiting_ alone, which could by then belong to
                    // a later wait-for.
                    board_.at(t + *step.within, [this, serial, id] {
                        if (serial != wait_serial_ || !waiting_) return;
                        checks_.time_out(id, board_.now());
                        waiting_.reset();  // the steps after it do not run
                    });
                }
                // next_ already points past the wait-for, so the next advance carries on with the
                // step after it.
                return;
            }
        }
    }
}

void ScenarioRunner::apply(const Step& step, sim::Ticks at) {
    if (step.action == Step::Action::type) {
        board_.terminal().type(step.text, at);
        return;
    }
    sim::Key& key = board_.key(step.key);
    // The step's own bounce wins over the run's default, and is set before the edge is scheduled.
    key.set_bounce({step.bounce.value_or(default_bounce_), 6, 1});
    if (step.action == Step::Action::press)
        key.press_at(at);
    else
        key.release_at(at);
}

}  // namespace servo_sim

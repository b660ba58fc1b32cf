// What servo-sim-scenario.so holds: scenario files read with yaml-cpp (scenario_reader.h).
#include "scenario_reader.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "modules.h"
#include "options.h"

namespace servo_sim {

namespace {

// A scenario error: where it is, and what is wrong.
struct LoadError {
    // yaml-cpp counts lines and columns from 0; parse_scenario adds 1 to both when it writes the
    // message.
    YAML::Mark mark;
    std::string message;
};

// Leaves the whole load by an exception that parse_scenario catches. Being noreturn, it lets
// callers dereference an optional right after the check without another branch.
[[noreturn]] void fail(const YAML::Node& node, std::string message) {
    throw LoadError{node.Mark(), std::move(message)};
}

// Refuses lists, mappings, a missing value and an empty string, so callers work with at least one
// character of text.
std::string scalar(const YAML::Node& node, const std::string& what) {
    if (!node.IsScalar() || node.Scalar().empty())
        fail(node, what + " needs " + (what == "steps" ? "a list" : "a value"));
    return node.Scalar();
}

sim::Ticks time_point(const YAML::Node& node, const std::string& key) {
    std::string error;
    const auto t = parse_time_point(scalar(node, key), &error);
    if (!t) fail(node, key + ": " + error);
    return *t;
}

sim::Ticks positive_time(const YAML::Node& node, const std::string& key) {
    const sim::Ticks t = time_point(node, key);
    if (t == 0) fail(node, key + ": the time must be more than 0 seconds");
    return t;
}

// The value is written in milliseconds but read by the parser for seconds, hence the division: 5
// is read as 5 seconds and becomes 5 milliseconds. The limit is compared before dividing, so 1000
// (one second) passes and 1001 fails.
sim::Ticks bounce(const YAML::Node& node) {
    std::string error;
    const auto ms = parse_time_point(scalar(node, "bounce"), &error);
    if (!ms) fail(node, "bounce: " + error + " (milliseconds)");
    if (*ms > sim::seconds(1000.0)) fail(node, "bounce: " + node.Scalar() + " milliseconds is longer than a second");
    return *ms / 1000;
}

Pattern pattern(const YAML::Node& node, const std::string& key) {
    std::string error;
    auto p = parse_pattern(scalar(node, key), &error);
    if (!p) fail(node, key + ": " + error);
    return *p;
}

// The keys of a mapping, refusing a repeated one.
std::vector<std::pair<YAML::Node, YAML::Node>> entries(const YAML::Node& map) {
    // yaml-cpp accepts a mapping with the same key twice, so the repeat is looked for here, and
    // the error points at the second one. The nodes copied out are handles on the same tree, so
    // they keep their marks.
    std::vector<std::pair<YAML::Node, YAML::Node>> out;
    std::set<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const std::string key = scalar(it->first, "a key");
        if (!seen.insert(key).second) fail(it->first, "'" + key + "' is given twice");
        out.emplace_back(it->first, it->second);
    }
    return out;
}

const std::map<std::string, Step::Action>& actions() {
    static const std::map<std::string, Step::Action> table{
        {"press", Step::Action::press},       {"release", Step::Action::release}, {"type", Step::Action::type},
        {"wait-for", Step::Action::wait_for}, {"expect", Step::Action::expect},   {"forbid", Step::Action::forbid},
    };
    return table;
}

// What a step may carry beside its action and its time, by action.
const char* modifier_of(Step::Action a) {
    switch (a) {
        case Step::Action::press:
        case Step::Action::release: return "bounce";
        case Step::Action::wait_for: return "timeout";
        case Step::Action::expect:
        case Step::Action::forbid: return "within";
        // A type step takes no modifier: the empty string below equals none of the modifier names,
        // so read_step refuses whichever one is given.
        case Step::Action::type: break;
    }
    return "";
}

// Only used in the message for an unknown key; a key added to read_step has to be added here too.
const char* const kStepKeys =
    "at, after, press, release, type, wait-for, expect, forbid, crystal, bounce, within, timeout";

// Holds the state of one load: the scenario built so far, and what read_step must remember from
// one step to the next (time, wait-for, pressed keys). Use a new one for each scenario, as nothing
// is reset.
class Loader {
public:
    Loader(std::string name, std::string directory, const ScenarioApps& apps)
        : name_(std::move(name)), directory_(std::move(directory)), apps_(apps) {}

    Scenario load(const YAML::Node& root) {
        if (root.IsNull()) fail(root, "the scenario is empty (it takes app or image, cpu, duration, baud, bounce, steps)");
        if (!root.IsMap()) fail(root, "a scenario is a mapping of run options and steps");
        // The steps are read only after the loop, because read_step checks them against the
        // duration, which may stand below them in the file. The pointer goes into `all`, which
        // outlives the loop.
        const YAML::Node* steps = nullptr;
        // These two nodes are kept so that the checks across keys after the loop can point at the
        // right line.
        YAML::Node image_node;
        YAML::Node cpu_node;
        std::vector<std::pair<YAML::Node, YAML::Node>> all = entries(root);
        for (const auto& [k, v] : all) {
            const std::string key = k.Scalar();
            if (key == "app") {
                s_.app = scalar(v, key);
                if (apps_.find(s_.app->c_str()) == nullptr)
                    fail(v, "app: no application '" + *s_.app + "' (there are: " + apps_.names() + ")");
            } else if (key == "image") {
                const std::filesystem::path path(scalar(v, key));
                // With directory demo, ../fw.elf becomes demo/../fw.elf and then fw.elf. The
                // normalising works on the text alone and does not follow symbolic links.
                s_.image =
                    (path.is_absolute() ? path : std::filesystem::path(directory_) / path).lexically_normal().string();
                // With an error code the test does not throw: a path that cannot be examined
                // counts as no regular file and gets the message below.
                std::error_code error;
                if (!std::filesystem::is_regular_file(*s_.image, error))
                    fail(v, "image: there is no image file " + *s_.image);
                image_node = v;
            } else if (key == "cpu") {
                s_.cpu = scalar(v, key);
                if (s_.cpu != "host" && s_.cpu != "arm") fail(v, "cpu: '" + *s_.cpu + "' is not a back end (host or arm)");
                cpu_node = v;
            } else if (key == "duration") {
                s_.duration = positive_time(v, key);
            } else if (key == "baud") {
                std::string error;
                const auto baud = parse_baud(scalar(v, key), &error);
                if (!baud) fail(v, "baud: " + error);
                s_.baud = *baud;
            } else if (key == "bounce") {
                s_.bounce = bounce(v);
            } else if (key == "steps") {
                steps = &v;
            } else {
                fail(k, "unknown key '" + key + "' (a scenario takes app, image, cpu, duration, baud, bounce, steps)");
            }
        }
        if (s_.app && s_.image) fail(image_node, "image: a scenario runs an app or an image, not both");
        // An absent cpu compares unequal to "host", so an image without a cpu key passes.
        if (s_.image && s_.cpu == "host") fail(cpu_node, "cpu: an image runs on the ARM back end, not on host");
        // A scenario without steps is valid and only carries run options; a steps key without a
        // list under it is refused.
        if (steps != nullptr) {
            if (!steps->IsSequence()) fail(*steps, "steps is a list (- at: 1.0 ...)");
            for (const auto& step : *steps) read_step(step);
        }
        return s_;
    }

private:
    void read_step(const YAML::Node& node) {
        if (!node.IsMap()) fail(node, "a step is a mapping (- at: 1.0\n  press: PA0)");
        Step step;
        step.where = name_ + ":" + std::to_string(node.Mark().line + 1);
        const YAML::Node* action = nullptr;
        std::string action_key;
        const YAML::Node* crystal = nullptr;
        const YAML::Node* at = nullptr;
        const YAML::Node* after = nullptr;
        std::map<std::string, YAML::Node> modifiers;
        const auto all = entries(node);
        for (const auto& [k, v] : all) {
            const std::string key = k.Scalar();
            const auto a = actions().find(key);
            if (a != actions().end() || key == "crystal") {
                // Crystal counts as an action here, though it has no Step::Action. action_key
                // still holds the first one found, so the message names both.
                if (action != nullptr || crystal != nullptr)
                    fail(k, std::string("a step does one thing: '")
                                .append(key)
                                .append("' and '")
                                .append(action_key)
                                .append("' are two"));
                action_key = key;
                if (key == "crystal") {
                    crystal = &v;
                } else {
                    action = &v;
                    step.action = a->second;
                }
            } else if (key == "at") {
                at = &v;
            } else if (key == "after") {
                after = &v;
            } else if (key == "bounce" || key == "within" || key == "timeout") {
                // Keeps the key's node, not the value's, to point errors at the modifier; the
                // value is fetched from the step's node once the action is known to take it.
                modifiers.emplace(key, k);
            } else {
                fail(k, "unknown key '" + key + "' (a step takes " + kStepKeys + ")");
            }
        }
        if (action == nullptr && crystal == nullptr)
            fail(node, "the step does nothing (give one of press, release, type, wait-for, expect, forbid, crystal)");
        if (at != nullptr && after != nullptr) fail(*after, "a step has at or after, not both");

        // Its time: static while no wait-for came before it.
        sim::Ticks time = time_;
        // A step with neither at nor after happens at the time of the step before it.
        if (at != nullptr) {
            if (after_wait_)
                fail(*at, "at: after a wait-for, give the time with after (the event's time is not known in advance)");
            step.at = time_point(*at, "at");
            // Equal times are allowed. After a step at 1.0 and one after 0.5, time_ is 1.5
            // seconds: at 1.5 passes and at 1.2 fails.
            if (*step.at < time_)
                fail(*at, "at: " + sim::format_time(*step.at) + " is before the step before it (" +
                              sim::format_time(time_) + ")");
            time = *step.at;
        } else if (after != nullptr) {
            step.after = time_point(*after, "after");
            time += step.after;
        }
        // A step exactly at the end of the run is accepted. After a wait-for, `time` is only a sum
        // of delays and not the real time, so the test is left out.
        if (!after_wait_ && s_.duration && time > *s_.duration && (at != nullptr || after != nullptr))
            fail(at != nullptr ? *at : *after, "the step at " + sim::format_time(time) +
                                                   " comes after the end of the run (duration " +
                                                   sim::format_time(*s_.duration) + ")");
        time_ = time;

        if (crystal != nullptr) {
            bool on = true;
            // decode returns false for a value it does not know as a boolean. A list or an empty
            // value then fails inside scalar, with that function's own message.
            if (!YAML::convert<bool>::decode(*crystal, on))
                fail(*crystal, "crystal: '" + scalar(*crystal, "crystal") + "' is not on or off");
            if (!modifiers.empty())
                fail(modifiers.begin()->second, modifiers.begin()->first + ": a crystal step takes none");
            // Crystal is a property of the whole run and adds no step to the list, so it could not
            // take effect part way through.
            if (time != 0 || after_wait_ || any_step_)
                fail(*crystal, "crystal: the crystal is there or not from power-on: the step comes first, at 0");
            s_.crystal = on;
            return;
        }
        any_step_ = true;
        if (action == nullptr) return;

        // Checked only now because the modifier may stand above the action in the mapping.
        for (const auto& [key, k] : modifiers)
            if (key != modifier_of(step.action))
                fail(k, std::string(key).append(": a ").append(action_key).append(" step takes none"));
        const YAML::Node& v = *action;
        switch (step.action) {
            case Step::Action::press:
            case Step::Action::release: {
                step.key = scalar(v, action_key);
                if (step.key != "PA0" && step.key != "PA13" && step.key != "PA15")
                    fail(v, action_key + ": '" + step.key + "' is not a key (the keys are PA0, PA13 and PA15)");
                const bool press = step.action == Step::Action::press;
                // A key not seen before is inserted as false, that is released. A release
                // therefore needs a press before it, and a press needs the key to be up; the
                // reference lets the new state be stored below.
                bool& pressed = pressed_[step.key];
                if (pressed == press)
                    fail(v, action_key + ": " + step.key + (press ? " is already pressed" : " is not pressed"));
                pressed = press;
                if (modifiers.contains("bounce")) step.bounce = bounce(node["bounce"]);
                break;
            }
            case Step::Action::type: {
                std::string error;
                const auto text = parse_serial_text(scalar(v, "type"), &error);
                if (!text) fail(v, "type: " + error);
                step.text = *text;
                break;
            }
            case Step::Action::wait_for:
                step.pattern = pattern(v, action_key);
                // The runner sets the window of a wait-for itself, from the step's time to its
                // time-out, and would overwrite one given in the pattern.
                if (step.pattern.windowed) fail(v, "wait-for: give its time-out with timeout, not @");
                // Without a timeout the runner puts no end to the wait.
                if (modifiers.contains("timeout")) step.within = positive_time(node["timeout"], "timeout");
                // Stays set for the rest of the file: every later step's time depends on when the
                // event comes, so at and the checks on static times no longer apply.
                after_wait_ = true;
                break;
            case Step::Action::expect:
            case Step::Action::forbid:
                step.pattern = pattern(v, action_key);
                if (modifiers.contains("within")) {
                    if (step.pattern.windowed) fail(node["within"], "within: the pattern has its window (@) already");
                    step.within = positive_time(node["within"], "within");
                } else if (step.pattern.windowed && !after_wait_ && step.pattern.to < time) {
                    fail(v, action_key + ": its window ends at " + sim::format_time(step.pattern.to) +
                                ", before the step's time (" + sim::format_time(time) + ")");
                }
                break;
        }
        s_.steps.push_back(std::move(step));
    }

    std::string name_;
    std::string directory_;
    ScenarioApps apps_;
    Scenario s_;
    // The time of the latest step read, the base for the next step's after and the lower bound for
    // its at.
    sim::Ticks time_ = 0;
    bool after_wait_ = false;
    bool any_step_ = false;  // a crystal step comes before all others
    std::map<std::string, bool> pressed_;
};

// `name` stands for the file in messages; relative image paths are taken from `directory`.
ScenarioLoad parse_scenario(const std::string& yaml, const std::string& name, const std::string& directory,
                            const ScenarioApps& apps) {
    auto where = [&](const YAML::Mark& m) {
        return name + ":" + std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1) + ": ";
    };
    try {
        Loader loader(name, directory, apps);
        // The loader is local, so a failure part way drops the half-built scenario and only the
        // error is returned.
        return {loader.load(YAML::Load(yaml)), {}};
    } catch (const LoadError& e) {
        return {std::nullopt, where(e.mark) + e.message};
    } catch (const YAML::Exception& e) {
        // msg is the bare text; what() would repeat the position in yaml-cpp's own wording.
        return {std::nullopt, where(e.mark) + e.msg};
    }
}

ScenarioLoad read_scenario(const std::string& path, const ScenarioApps& apps) {
    std::ifstream in(path);
    if (!in) return {std::nullopt, path + ": cannot read the scenario file"};
    std::ostringstream text;
    text << in.rdbuf();
    // For demo/a.yaml the directory is demo; for a plain a.yaml it is empty, and joining an image
    // path to it leaves that path relative to the current directory.
    return parse_scenario(text.str(), path, std::filesystem::path(path).parent_path().string(), apps);
}

}  // namespace

}  // namespace servo_sim

extern "C" {
// A const object at namespace scope has internal linkage in C++, so without this extern
// declaration the symbol would not be exported. The visibility attribute keeps it exported even
// when the module is built with hidden symbols by default.
extern __attribute__((visibility("default"))) const servo_sim::ScenarioReader servo_sim_scenario_reader;
// read_scenario sits in an unnamed namespace, so this pointer is the way in from outside the
// module.
const servo_sim::ScenarioReader servo_sim_scenario_reader = {SERVO_MODULE_ABI, servo_sim::read_scenario};
}

// servo-sim's optional parts, each a module of its own in lib/servo-sim beside bin/ (the build tree
// is laid out the same way), loaded only by a run that asks for it: the libraries behind them
// (Unicorn for the ARM back end, yaml-cpp for scenarios) are most of servo-sim's size, and mapping
// and initialising them cost every run's start-up, --help included.
//
// A module is self-contained: it carries its own copy of the simulator code it needs, with its
// symbols hidden, and works on the program's objects through the table it exports. Both sides are
// built from the same sources by the same compiler: the table's `abi` string, servo-sim's version
// and the compiler's, turns away a module of another release or another compiler (not one of
// another build of the same sources).
#pragma once

#include <string>

namespace servo_sim {

#define SERVO_MODULE_ABI SERVO_SIM_VERSION " " __VERSION__

// The table `symbol` of the module `file`, whose first member is its ABI string; null with a
// message in `error` (naming `what` the module is for) when it cannot be loaded. A module stays
// loaded to the end of the process.
const void* load_module(const char* file, const char* symbol, const char* what, std::string* error);

}  // namespace servo_sim

// The target description the stub gives the debugger: the M-profile core registers and the
// system registers of the Cortex-M3, numbered as gdb::Reg.
#pragma once

#include <string_view>

namespace gdb {

std::string_view target_xml();

}  // namespace gdb

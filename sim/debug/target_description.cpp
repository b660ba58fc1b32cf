/*
 * Supplies a constant XML text that sets which number the debugger uses for each core register, so
 * its order and numbers must stay in step with `Reg` and `kRegisterCount`.
 */
#include "target_description.h"

namespace gdb {

// An entry without `regnum` takes the number after the previous one: r0 is 0, so r12 is 12 and sp
// 13, as `Reg::Sp`. An entry inserted before xpsr would shift those that follow it, up to xpsr's
// explicit 16.
std::string_view target_xml() {
    // Every register is 32 bits wide, so that the `g` packet is 23 words in register order.
    static constexpr std::string_view xml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32" regnum="16"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" regnum="18" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" regnum="19" group="system"/>
    <reg name="basepri" bitsize="32" regnum="20" group="system"/>
    <reg name="faultmask" bitsize="32" regnum="21" group="system"/>
    <reg name="control" bitsize="32" regnum="22" group="system"/>
  </feature>
</target>
)";
    // The view refers to a string literal, so it stays valid for the whole run and callers may
    // keep slices of it.
    return xml;
}

}  // namespace gdb

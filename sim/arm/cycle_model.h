// Cycle cost of each Thumb-2 instruction on the Cortex-M3, from the processor's technical
// reference manual: ALU operations 1 cycle; loads and stores 2 (LDRD/STRD 3); LDM/STM, PUSH and
// POP 1 + N registers; MUL 1, MLA/MLS 2, the long multiplies 4 (3 to 5 on the core, by operand),
// UMLAL/SMLAL 5 (4 to 7); SDIV/UDIV 2 to 12 by the operands' sizes (see divide_cycles). A taken
// branch, a write to PC or a load of PC refills the pipeline: 2 cycles more, and the flash's
// wait states when the new PC is in flash (the prefetch buffer only helps sequential fetches).
// Not modelled: the one-cycle pipelining of neighbouring loads, stalls of 32-bit code on a
// slow flash, and bus contention.
#pragma once

#include <cstdint>

namespace sim::arm {

struct InstructionCost {
    enum class Kind : uint8_t { Plain, SelfBranch, Wfi, Wfe, Divide };
    uint8_t cycles = 1;
    bool writes_memory = false;  // a store of any kind: a loop that stores is never skipped
    Kind kind = Kind::Plain;
};

// The cost of the instruction whose first halfword is `hw1` (and `hw2` the next one).
InstructionCost instruction_cost(uint16_t hw1, uint16_t hw2);

// SDIV/UDIV: 2 cycles, and one more per 4 bits of quotient, 12 at most.
uint32_t divide_cycles(uint32_t dividend, uint32_t divisor);

inline constexpr uint32_t kPipelineRefill = 2;

}  // namespace sim::arm

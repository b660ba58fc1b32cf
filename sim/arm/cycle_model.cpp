/*
 * Prices a Thumb instruction in cycles from its encoding alone, with no state, so a decoded cost
 * can be cached per address. instruction_cost picks the 16-bit or 32-bit decoder, which returns
 * the cycles, a store flag and a kind. Divide time depends on the operands, so the decoder gives
 * only the minimum, marked Divide, and divide_cycles works from the register values.
 */
#include "cycle_model.h"

#include <bit>

namespace sim::arm {

namespace {

InstructionCost plain(uint8_t cycles) { return {cycles, false, InstructionCost::Kind::Plain}; }
InstructionCost store(uint8_t cycles) { return {cycles, true, InstructionCost::Kind::Plain}; }

uint8_t one_plus(uint32_t registers) { return static_cast<uint8_t>(1 + std::popcount(registers)); }

InstructionCost thumb16(uint16_t hw) {
    const uint32_t top5 = hw >> 11;
    if (hw == 0xE7FE) return {3, false, InstructionCost::Kind::SelfBranch};  // b .
    if (hw == 0xBF30) return {1, false, InstructionCost::Kind::Wfi};
    if (hw == 0xBF20) return {1, false, InstructionCost::Kind::Wfe};
    switch (top5) {
        case 0x09: return plain(2);                                           // LDR literal
        case 0x0A: case 0x0B:                                                 // register offset
            // Bits 11 to 9 select the operation: 0 to 2 are the stores, 3 to 7 the loads.
            return (hw & 0x0E00) <= 0x0400 ? store(2) : plain(2);             // STR STRH STRB
        case 0x0C: case 0x0E: case 0x10: case 0x12: return store(2);          // STR/STRB/STRH/STR SP imm
        case 0x0D: case 0x0F: case 0x11: case 0x13: return plain(2);          // the loads
        case 0x18: return store(one_plus(hw & 0xFF));                         // STM
        case 0x19: return plain(one_plus(hw & 0xFF));                         // LDM
        default: break;
    }
    // Bit 8 stands for lr and counts as one more register: PUSH {r4, lr} is 0xB510, two bits set,
    // so 3 cycles.
    if ((hw & 0xFE00) == 0xB400) return store(one_plus((hw & 0xFF) | (hw & 0x100)));  // PUSH {.., lr}
    if ((hw & 0xFE00) == 0xBC00) return plain(one_plus((hw & 0xFF) | (hw & 0x100)));  // POP {.., pc}
    // Other branches land here too and cost 1, with no pipeline refill added.
    return plain(1);
}

InstructionCost thumb32(uint16_t hw1, uint16_t hw2) {
    if (hw1 == 0xF7FF && hw2 == 0xBFFE) return {3, false, InstructionCost::Kind::SelfBranch};  // b.w .
    if (hw1 == 0xF3AF && hw2 == 0x8003) return {1, false, InstructionCost::Kind::Wfi};
    if (hw1 == 0xF3AF && hw2 == 0x8002) return {1, false, InstructionCost::Kind::Wfe};
    const bool load = (hw1 & 0x0010) != 0;
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM/STM (and the SRS/RFE encodings M-profile lacks)
        const uint8_t n = one_plus(hw2);
        return load ? plain(n) : store(n);
    }
    if ((hw1 & 0xFE40) == 0xE840) {  // load/store dual and exclusive, table branch
        // Must precede the next test, which also matches 0xE8Dx and would charge 3.
        if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) return plain(2);  // TBB/TBH
        if ((hw1 & 0x0120) != 0 || (hw1 & 0xFF00) == 0xE900 || (hw1 & 0xFF00) == 0xE800)
            return load ? plain(3) : store(3);  // LDRD/STRD (LDREX/STREX at 2 would be closer)
        return load ? plain(2) : store(2);
    }
    if ((hw1 & 0xFE00) == 0xF800) return load ? plain(2) : store(2);  // single loads and stores
    if ((hw1 & 0xFF80) == 0xFB00) {                                    // MUL, MLA, MLS
        // An accumulator field of 15 means none, which is a plain MUL.
        return ((hw2 >> 12) & 0xF) == 0xF ? plain(1) : plain(2);
    }
    if ((hw1 & 0xFF80) == 0xFB80) {  // long multiply, divide
        const uint32_t op1 = (hw1 >> 4) & 7;
        if (op1 == 1 || op1 == 3) return {2, false, InstructionCost::Kind::Divide};
        return plain(op1 >= 4 ? 5 : 4);
    }
    return plain(1);
}

}  // namespace

InstructionCost instruction_cost(uint16_t hw1, uint16_t hw2) {
    // Top five bits of 0x1D to 0x1F mark a 32-bit encoding; for anything lower hw2 is ignored.
    if ((hw1 >> 11) >= 0x1D) return thumb32(hw1, hw2);
    return thumb16(hw1);
}

// Estimates quotient width from the operands' bit lengths and adds one cycle per four bits,
// rounded up: 1000 / 10 gives 10 - 4 + 1 = 7 bits, so 2 + 2 = 4. Operands count as unsigned, so a
// raw negative value is 32 bits wide.
uint32_t divide_cycles(uint32_t dividend, uint32_t divisor) {
    if (divisor == 0) return 2;
    const int quotient_bits = (32 - std::countl_zero(dividend)) - (32 - std::countl_zero(divisor)) + 1;
    // The divisor is wider than the dividend, or the dividend is zero, so the quotient is 0.
    if (quotient_bits <= 0) return 2;
    const uint32_t cycles = 2 + static_cast<uint32_t>((quotient_bits + 3) / 4);
    return cycles > 12 ? 12 : cycles;
}

}  // namespace sim::arm

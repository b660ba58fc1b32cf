/*
 * Models the interrupt side of an ARM core: which exceptions are pending, active and enabled, how
 * urgent each is, and which may preempt what runs now. Peripherals drive request lines and
 * software writes registers; both end in the same pending bits, which next_to_take() weighs, and
 * activate() and deactivate() then move an exception through its life. Pending and active bits are
 * indexed by exception number; enables, lines and priorities by request number, which is 16 less.
 * The controller asks the system control block for system priorities and the priority grouping,
 * while that block sets and reads pending bits in the controller, so the two work as a pair.
 */
#include "nvic.h"

#include <bit>

namespace sim {

namespace {
constexpr uint8_t kImplementedMask = 0xF0;  // __NVIC_PRIO_BITS = 4: the top nibble
constexpr Access kIgnored = Access::Ignored;
// The bits of the second word of a bit array that have a request, and the bits past them.
constexpr uint8_t kHigh = Nvic::kIrqCount - 32, kPastHigh = 64 - Nvic::kIrqCount;

// The interrupt controller's registers for 43 interrupt requests: each bit array is two words
// (the bits past request 42 read 0 and ignore writes); IPR0..10 hold four priority bytes each,
// of which the top nibble is implemented. In Nvic::R order.
BankLayout nvic_layout() {
    // The order carries meaning: register_value() and register_written() take r / 2 as the kind of
    // bit array and r % 2 as its word, and treat everything from IPR0 on as priorities. With 43
    // requests the second words have 11 live bits and 21 ignored ones. Request 42 has its priority
    // in bits 23:20 of IPR10, whose last byte is ignored whole.
    static constexpr RegisterDef layout[] = {
        {0x000, "ISER0", 0, {{"SETENA", 0, 32}}},
        {0x004, "ISER1", 0, {{"SETENA", 0, kHigh}, {"", kHigh, kPastHigh, kIgnored}}},
        {0x080, "ICER0", 0, {{"CLRENA", 0, 32}}},
        {0x084, "ICER1", 0, {{"CLRENA", 0, kHigh}, {"", kHigh, kPastHigh, kIgnored}}},
        {0x100, "ISPR0", 0, {{"SETPEND", 0, 32}}},
        {0x104, "ISPR1", 0, {{"SETPEND", 0, kHigh}, {"", kHigh, kPastHigh, kIgnored}}},
        {0x180, "ICPR0", 0, {{"CLRPEND", 0, 32}}},
        {0x184, "ICPR1", 0, {{"CLRPEND", 0, kHigh}, {"", kHigh, kPastHigh, kIgnored}}},
        {0x200, "IABR0", 0, {{"ACTIVE", 0, 32, Access::ReadOnly}}},
        {0x204, "IABR1", 0, {{"ACTIVE", 0, kHigh, Access::ReadOnly}, {"", kHigh, kPastHigh, kIgnored}}},
        {0x300, "IPR0", 0, {{"", 0, 4, kIgnored}, {"PRI_0", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_1", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_2", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_3", 28, 4}}},
        {0x304, "IPR1", 0, {{"", 0, 4, kIgnored}, {"PRI_4", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_5", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_6", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_7", 28, 4}}},
        {0x308, "IPR2", 0, {{"", 0, 4, kIgnored}, {"PRI_8", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_9", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_10", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_11", 28, 4}}},
        {0x30C, "IPR3", 0, {{"", 0, 4, kIgnored}, {"PRI_12", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_13", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_14", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_15", 28, 4}}},
        {0x310, "IPR4", 0, {{"", 0, 4, kIgnored}, {"PRI_16", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_17", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_18", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_19", 28, 4}}},
        {0x314, "IPR5", 0, {{"", 0, 4, kIgnored}, {"PRI_20", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_21", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_22", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_23", 28, 4}}},
        {0x318, "IPR6", 0, {{"", 0, 4, kIgnored}, {"PRI_24", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_25", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_26", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_27", 28, 4}}},
        {0x31C, "IPR7", 0, {{"", 0, 4, kIgnored}, {"PRI_28", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_29", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_30", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_31", 28, 4}}},
        {0x320, "IPR8", 0, {{"", 0, 4, kIgnored}, {"PRI_32", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_33", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_34", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_35", 28, 4}}},
        {0x324, "IPR9", 0, {{"", 0, 4, kIgnored}, {"PRI_36", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_37", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_38", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_39", 28, 4}}},
        {0x328, "IPR10", 0, {{"", 0, 4, kIgnored}, {"PRI_40", 4, 4}, {"", 8, 4, kIgnored}, {"PRI_41", 12, 4},
          {"", 16, 4, kIgnored}, {"PRI_42", 20, 4}, {"", 24, 4, kIgnored}, {"PRI_43", 28, 4, kIgnored}}},
    };
    static_assert(Nvic::kIrqCount == 43, "the bit arrays' second words and IPR10 hold requests 32 to 42");
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}
}  // namespace

Nvic::Nvic() : BankedPeripheral("NVIC", kBase, 0x400, nvic_layout()) {}

// Lines go low too, so a source that still asserts its request has to call set_line() again to
// pend it. maybe_pending_ is not touched here: when it is true with nothing pending, the next
// next_to_take() makes one needless scan and corrects it.
void Nvic::reset() {
    BankedPeripheral::reset();
    pending_.reset();
    active_.reset();
    enabled_.reset();
    line_.fill(false);
    priority_.fill(0);
}

// A lower number is more urgent. Exceptions 1 to 3 have fixed negative values, ahead of everything
// configurable; the other system exceptions take theirs from the SCB, so one must be attached
// before they are asked for. Exception 20, for example, is request 4 and reads priority_[4].
int Nvic::priority(int exception) const {
    switch (exception) {
        case 1: return -3;  // reset
        case 2: return -2;  // NMI
        case 3: return -1;  // HardFault
        default: break;
    }
    if (exception < 16) return scb_->system_priority(exception) & kImplementedMask;
    return priority_[exception - 16];
}

int Nvic::group_priority(int exception) const {
    const int p = priority(exception);
    // The fixed priorities must skip the mask: -1 & 0xF0 would be 0xF0 and turn HardFault into the
    // least urgent of all.
    if (p < 0) return p;
    // PRIGROUP n: bits [7:n+1] are the group priority.
    const int group_mask = (0xFF << (scb_->prigroup() + 1)) & 0xFF;
    // With PRIGROUP 5 the mask is 0xC0, so 0x50 and 0x70 both become 0x40 and cannot preempt each
    // other. PRIGROUP 3 or less keeps all four implemented bits; 7 gives mask 0, one group for
    // every configurable priority.
    return p & group_mask;
}

// Returns the exception to take, or 0 for none. The choice uses the full priority, subpriority
// included, and a tie goes to the lowest number, because the scan runs upwards and replaces the
// best only on a strictly smaller value. The group priority matters only afterwards, in deciding
// whether the winner may preempt.
int Nvic::next_to_take(int running_group_priority) const {
    // A false flag must mean that nothing is pending, so whatever sets a pending bit has to raise
    // it; a flag wrongly true costs just a scan.
    if (!maybe_pending_) return 0;
    int best = 0;
    int best_priority = kThreadPriority + 1;
    // Pending, not active, and for requests enabled; system exceptions need no enable.
    constexpr uint64_t kSystem = 0xFFFCu;  // exceptions 2 to 15
    // The enables are shifted by 16 to line request n up with exception bit 16 + n. The highest
    // exception is 58, so one 64-bit word holds them all.
    uint64_t candidates = (pending_ & ~active_).to_ullong() & ((enabled_.to_ullong() << 16) | kSystem);
    for (; candidates != 0; candidates &= candidates - 1) {
        const int e = std::countr_zero(candidates);
        const int p = priority(e);
        if (p < best_priority) {
            best = e;
            best_priority = p;
        }
    }
    // Taken from everything pending, not from the candidates: an exception that is outranked now
    // must still be found by a later call, once the running priority has dropped.
    set_maybe_pending(pending_.any());
    // Equal group priority does not preempt: with PRIGROUP 5, a pending 0x50 waits while a handler
    // of 0x70 runs.
    if (best == 0 || group_priority(best) >= running_group_priority) return 0;
    return best;
}

void Nvic::hold_attention(Scheduler* scheduler) {
    // The old scheduler's hold is released first; otherwise it would go on stopping at every
    // access for interrupts it no longer serves.
    if (attention_ != nullptr) attention_->hold(Scheduler::kHoldInterrupt, false);
    attention_ = scheduler;
    // Writing the flag back unchanged passes its present state on to the new scheduler.
    set_maybe_pending(maybe_pending_);
}

// The line is left alone: a request still asserted does not pend again until deactivate() looks at
// it.
void Nvic::activate(int exception) {
    pending_[exception] = false;
    active_[exception] = true;
}

void Nvic::deactivate(int exception) {
    active_[exception] = false;
    // A level still high at the handler's end pends again, so a handler that does not quiet its
    // source runs once more.
    if (exception >= 16 && line_[exception - 16]) pending_[exception] = true;
    may_have_pending();
}

// The pending bit is a latch: a falling line leaves it set. While the handler is active, only a
// fresh rising edge pends the request again, so a low and high pulse gives a second run; a level
// that just stays high waits for deactivate().
void Nvic::set_line(int irq, bool high) {
    const bool rising = high && !line_[irq];
    line_[irq] = high;
    if (high && !pending_[16 + irq] && (rising || !active_[16 + irq])) {
        pending_[16 + irq] = true;
        may_have_pending();
    }
}

// Clearing here ignores the request line, unlike a write to ICPR. The flag is raised in both
// cases, which after a clear costs at most one scan.
void Nvic::set_pending(int exception, bool pending) {
    pending_[exception] = pending;
    may_have_pending();
}

int Nvic::active_count() const {
    return static_cast<int>(active_.count());
}

// Bit arrays are built from the live state at each read, since lines and exception entry change it
// without a register write. ISPR1, for example, is r = 5: kind 2, first request 32, so a pending
// request 40 reads as bit 8.
uint32_t Nvic::register_value(int r) const {
    if (r >= R::IPR0) return reg(r);
    // Bit arrays: 32 requests a word, the enables read back through ISER and ICER alike.
    const int kind = r / 2;  // 0 ISER, 1 ICER, 2 ISPR, 3 ICPR, 4 IABR
    const int first = (r % 2) * 32;
    uint32_t bits = 0;
    for (int i = 0; i < 32 && first + i < kIrqCount; ++i) {
        const int irq = first + i;
        const bool set = kind <= 1 ? enabled_[irq] : kind <= 3 ? pending_[16 + irq] : active_[16 + irq];
        if (set) bits |= 1u << i;
    }
    return bits;
}

void Nvic::register_written(int r, const RegisterBank::WriteResult& w) {
    if (r >= R::IPR0) {
        for (int i = 0; i < 4; ++i) {
            const int irq = (r - R::IPR0) * 4 + i;
            // All four bytes are taken again from the stored register, so a byte write needs no
            // special case. In IPR1, byte 1 belongs to request 5, and 0xA7 there becomes 0xA0. The
            // bound keeps IPR10's last byte from indexing past the array.
            if (irq < kIrqCount) priority_[irq] = static_cast<uint8_t>(reg(r) >> (8 * i)) & kImplementedMask;
        }
        // A new priority may let a waiting request preempt, so the next access point has to look
        // again.
        may_have_pending();
        return;
    }
    const int kind = r / 2;
    const int first = (r % 2) * 32;
    // The bits written, lowest first; those past the last request line have none.
    for (uint32_t bits = w.written; bits != 0; bits &= bits - 1) {
        const int irq = first + std::countr_zero(bits);
        // Bits come lowest first, so every later one would be past the end as well.
        if (irq >= kIrqCount) break;
        switch (kind) {
            case 0: enabled_[irq] = true; break;
            // Disabling leaves the pending bit set; the request is taken once enabled again.
            case 1: enabled_[irq] = false; break;
            case 2: pending_[16 + irq] = true; break;
            // If the request is active the bit stays clear even with the line high, and
            // deactivate() decides at the handler's end.
            case 3:
                // A request whose line is still asserted pends again at once.
                pending_[16 + irq] = line_[irq] && !active_[16 + irq];
                break;
            default: break;  // IABR is read-only
        }
    }
    may_have_pending();
}

namespace {
constexpr uint32_t kIcsrNmiPendSet = 1u << 31, kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27,
                   kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25, kIcsrIsrPending = 1u << 22,
                   kIcsrRetToBase = 1u << 11;
constexpr Access kRo = Access::ReadOnly, kW = Access::WriteOnly;

// The system control block from CPUID to SHCSR, in Scb::R order; the fault status and address
// registers after it.
BankLayout scb_layout() {
    // AIRCR's key and PRIGROUP are read-only to the bank because register_written() takes them
    // from the bits written and keeps the grouping in prigroup_.
    static constexpr RegisterDef layout[] = {
        {0x00, "CPUID", Scb::kCpuid, {{"CPUID", 0, 32, kRo}}},
        {0x04, "ICSR", 0, {{"VECTACTIVE", 0, 9, kRo}, {"RETTOBASE", 11, 1, kRo}, {"VECTPENDING", 12, 10, kRo},
                           {"ISRPENDING", 22, 1, kRo}, {"ISRPREEMPT", 23, 1, kRo},
                           {"PENDSTCLR", 25, 1, kW}, {"PENDSTSET", 26, 1}, {"PENDSVCLR", 27, 1, kW},
                           {"PENDSVSET", 28, 1}, {"NMIPENDSET", 31, 1}}},
        {0x08, "VTOR", 0, {{"TBLOFF", 7, 22}, {"TBLBASE", 29, 1}}},
        {0x0C, "AIRCR", 0xFA050000u, {{"VECTRESET", 0, 1, kW, false}, {"VECTCLRACTIVE", 1, 1, kW, false},
                                      {"SYSRESETREQ", 2, 1, kW}, {"PRIGROUP", 8, 3, kRo}, {"ENDIANESS", 15, 1, kRo},
                                      {"VECTKEY", 16, 16, kRo}}},
        {0x10, "SCR", 0, {{"SLEEPONEXIT", 1, 1, Access::ReadWrite, false}, {"SLEEPDEEP", 2, 1, Access::ReadWrite, false},
                          {"SEVONPEND", 4, 1, Access::ReadWrite, false}}},
        {0x14, "CCR", 0, {{"NONBASETHRDENA", 0, 1}, {"USERSETMPEND", 1, 1}, {"UNALIGN_TRP", 3, 1},
                          {"DIV_0_TRP", 4, 1}, {"BFHFNMIGN", 8, 1}, {"STKALIGN", 9, 1}}},
        {0x18, "SHPR1", 0, {{"", 0, 4, Access::Ignored}, {"PRI_4", 4, 4}, {"", 8, 4, Access::Ignored}, {"PRI_5", 12, 4},
          {"", 16, 4, Access::Ignored}, {"PRI_6", 20, 4}, {"", 24, 4, Access::Ignored}, {"PRI_7", 28, 4}}},
        {0x1C, "SHPR2", 0, {{"", 0, 4, Access::Ignored}, {"PRI_8", 4, 4}, {"", 8, 4, Access::Ignored}, {"PRI_9", 12, 4},
          {"", 16, 4, Access::Ignored}, {"PRI_10", 20, 4}, {"", 24, 4, Access::Ignored}, {"PRI_11", 28, 4}}},
        {0x20, "SHPR3", 0, {{"", 0, 4, Access::Ignored}, {"PRI_12", 4, 4}, {"", 8, 4, Access::Ignored},
          {"PRI_13", 12, 4}, {"", 16, 4, Access::Ignored}, {"PRI_14", 20, 4}, {"", 24, 4, Access::Ignored},
          {"PRI_15", 28, 4}}},
        {0x24, "SHCSR", 0, {{"MEMFAULTENA", 16, 1}, {"BUSFAULTENA", 17, 1}, {"USGFAULTENA", 18, 1}}},
        // The fault status registers record what the core reports (the ARM back end does; the
        // host back end never faults); software clears them by writing ones.
        {0x28, "CFSR", 0, {{"CFSR", 0, 32, Access::Write1Clear}}},
        {0x2C, "HFSR", 0, {{"HFSR", 0, 32, Access::Write1Clear}}},
        {0x30, "DFSR", 0, {{"DFSR", 0, 32, kRo}}},
        {0x34, "MMFAR", 0, {{"MMFAR", 0, 32}}},
        {0x38, "BFAR", 0, {{"BFAR", 0, 32}}},
        {0x3C, "AFSR", 0, {{"AFSR", 0, 32, kRo}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}
}  // namespace

// Attaching itself gives the controller access to the system priorities and PRIGROUP, which its
// own ranking depends on.
Scb::Scb(Nvic& nvic) : BankedPeripheral("SCB", kBase, 0x40, scb_layout()), nvic_(nvic) { nvic.attach_scb(*this); }

void Scb::reset() {
    BankedPeripheral::reset();
    // Kept outside the register bank, so the bank's reset does not reach it.
    prigroup_ = 0;
}

// Status bits accumulate until software clears them by writing ones. The address is stored only if
// this fault's own CFSR bits mark it valid; a fault without one leaves the earlier address in
// place.
void Scb::record_fault(uint32_t cfsr, uint32_t hfsr, uint32_t address) {
    reg(R::CFSR) |= cfsr;
    reg(R::HFSR) |= hfsr;
    if (cfsr & kCfsrMmarValid) reg(R::MMFAR) = address;
    if (cfsr & kCfsrBfarValid) reg(R::BFAR) = address;
}

uint32_t Scb::register_value(int r) const {
    switch (r) {
        case R::ICSR: {
            // Without a callback installed this reads as thread mode, 0.
            const int act = active_exception ? active_exception() : 0;
            // The highest-priority pending exception that is enabled, whether or not it can
            // preempt what runs now.
            const int pend = nvic_.next_to_take(Nvic::kThreadPriority + 1);
            // With exception 15 running and request 6 the next in rank, the two fields give
            // 0x1600F.
            uint32_t v = static_cast<uint32_t>(act) | (static_cast<uint32_t>(pend) << 12);
            bool irq_pending = false;
            // Enables are not considered here, so ISRPENDING can be set by a disabled request
            // while VECTPENDING reads 0.
            for (int e = 16; e < Nvic::kExceptionCount; ++e) irq_pending |= nvic_.pending(e);
            if (irq_pending) v |= kIcsrIsrPending;
            // No active exception besides the one running (or none at all, in thread mode).
            if (nvic_.active_count() <= 1) v |= kIcsrRetToBase;
            if (nvic_.pending(15)) v |= kIcsrPendStSet;
            if (nvic_.pending(14)) v |= kIcsrPendSvSet;
            if (nvic_.pending(2)) v |= kIcsrNmiPendSet;
            return v;
        }
        case R::AIRCR: return (0xFA05u << 16) | (prigroup_ << 8);  // reads back the inverted key
        default: return reg(r);
    }
}

void Scb::register_written(int r, const RegisterBank::WriteResult& w) {
    switch (r) {
        case R::ICSR:
            reg(r) = 0;  // the set bits act; what reads back comes from the NVIC
            if (w.written & kIcsrNmiPendSet) nvic_.set_pending(2, true);
            // Set comes before clear for both PendSV and SysTick, so a write with both bits leaves
            // the exception not pending.
            if (w.written & kIcsrPendSvSet) nvic_.set_pending(14, true);
            if (w.written & kIcsrPendSvClr) nvic_.set_pending(14, false);
            if (w.written & kIcsrPendStSet) nvic_.set_pending(15, true);
            if (w.written & kIcsrPendStClr) nvic_.set_pending(15, false);
            return;
        case R::AIRCR:
            // AIRCR accepts a write only with the key in bits 31:16, written as one word.
            if (w.lane != 0xFFFFFFFFu || (w.written >> 16) != kVectKey) return;
            // A low half of 0x0500 selects PRIGROUP 5; group_priority() uses it from its next call
            // on.
            prigroup_ = (w.written >> 8) & 7u;
            if (w.written & (1u << 2)) reset_request();
            return;
        case R::VTOR:
            vtor_written(reg(r));
            return;
        default: return;
    }
}

BankLayout stir_layout() {
    static constexpr RegisterDef layout[] = {{0x00, "STIR", 0, {{"INTID", 0, 9, Access::WriteOnly}}}};
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}

SoftwareTrigger::SoftwareTrigger(Nvic& nvic) : BankedPeripheral("STIR", kBase, 4, stir_layout()), nvic_(nvic) {}

void SoftwareTrigger::register_written(int, const RegisterBank::WriteResult& w) {
    const uint32_t irq = w.written & 0x1FFu;
    // The field holds a request number, so 6 pends exception 22; numbers from 43 up do nothing. A
    // disabled request is pended too, and waits for its enable.
    if (irq < Nvic::kIrqCount) nvic_.set_pending(16 + static_cast<int>(irq), true);
}

}  // namespace sim

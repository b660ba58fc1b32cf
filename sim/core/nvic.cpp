#include "nvic.h"

namespace sim {

namespace {
constexpr uint8_t kImplementedMask = 0xF0;  // __NVIC_PRIO_BITS = 4: the top nibble

bool in_range(uint32_t offset, uint32_t base, uint32_t length) { return offset - base < length; }
}  // namespace

Nvic::Nvic() : Peripheral("NVIC", kBase, 0x400) {}

void Nvic::reset() {
    pending_.fill(false);
    active_.fill(false);
    enabled_.fill(false);
    line_.fill(false);
    priority_.fill(0);
}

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
    if (p < 0) return p;
    // PRIGROUP n: bits [7:n+1] are the group priority.
    const int group_mask = (0xFF << (scb_->prigroup() + 1)) & 0xFF;
    return p & group_mask;
}

int Nvic::next_to_take(int running_group_priority) const {
    if (!maybe_pending_) return 0;
    int best = 0;
    int best_priority = kThreadPriority + 1;
    bool any_pending = false;
    for (int e = 2; e < kExceptionCount; ++e) {
        any_pending = any_pending || pending_[e];
        if (!pending_[e] || active_[e]) continue;
        if (e >= 16 && !enabled_[e - 16]) continue;
        const int p = priority(e);
        if (p < best_priority) {
            best = e;
            best_priority = p;
        }
    }
    maybe_pending_ = any_pending;
    if (best == 0 || group_priority(best) >= running_group_priority) return 0;
    return best;
}

void Nvic::activate(int exception) {
    pending_[exception] = false;
    active_[exception] = true;
}

void Nvic::deactivate(int exception) {
    active_[exception] = false;
    if (exception >= 16 && line_[exception - 16]) pending_[exception] = true;
    may_have_pending();
}

void Nvic::set_line(int irq, bool high) {
    line_[irq] = high;
    if (high && !active_[16 + irq] && !pending_[16 + irq]) {
        pending_[16 + irq] = true;
        may_have_pending();
    }
}

void Nvic::set_pending(int exception, bool pending) {
    pending_[exception] = pending;
    may_have_pending();
}

uint32_t Nvic::read(uint32_t offset, uint32_t size) {
    if (offset < 0x300 && (offset & 0x7F) < 0x20) {
        // Bit arrays: ISER/ICER (enable), ISPR/ICPR (pending), IABR (active), 32 IRQs a word.
        const uint32_t kind = offset >> 7;  // 0 ISER, 1 ICER, 2 ISPR, 3 ICPR, 4 IABR
        const int first = static_cast<int>((offset & 0x1C) * 8);
        uint32_t bits = 0;
        for (int i = 0; i < 32 && first + i < kIrqCount; ++i) {
            const int irq = first + i;
            bool set = false;
            if (kind <= 1) set = enabled_[irq];
            else if (kind <= 3) set = pending_[16 + irq];
            else if (kind == 4) set = active_[16 + irq];
            if (set) bits |= 1u << i;
        }
        return bits >> ((offset & 3u) * 8u);
    }
    if (in_range(offset, 0x300, 0xF0)) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t irq = offset - 0x300 + i;
            if (irq < kIrqCount) v |= static_cast<uint32_t>(priority_[irq]) << (8 * i);
        }
        return v;
    }
    if (offset < 0x300) return 0;  // reserved words between the bit arrays read as zero
    return unmodelled(offset, size, false);
}

void Nvic::write(uint32_t offset, uint32_t value, uint32_t size) {
    if (offset < 0x300 && (offset & 0x7F) < 0x20) {
        const uint32_t kind = offset >> 7;
        const int first = static_cast<int>((offset & 0x1C) * 8);
        const uint32_t bits = value << ((offset & 3u) * 8u);
        for (int i = 0; i < 32 && first + i < kIrqCount; ++i) {
            if (!(bits & (1u << i))) continue;
            const int irq = first + i;
            switch (kind) {
                case 0: enabled_[irq] = true; break;
                case 1: enabled_[irq] = false; break;
                case 2: pending_[16 + irq] = true; break;
                case 3:
                    // A request whose line is still asserted pends again at once.
                    pending_[16 + irq] = line_[irq] && !active_[16 + irq];
                    break;
                default: break;  // IABR is read-only
            }
        }
        may_have_pending();
        return;
    }
    if (in_range(offset, 0x300, 0xF0)) {
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t irq = offset - 0x300 + i;
            if (irq < kIrqCount) priority_[irq] = static_cast<uint8_t>(value >> (8 * i)) & kImplementedMask;
        }
        may_have_pending();
        return;
    }
    if (offset < 0x300) return;
    unmodelled(offset, size, true, value);
}

Scb::Scb(Nvic& nvic) : Peripheral("SCB", kBase, 0x40), nvic_(nvic) { nvic.attach_scb(*this); }

void Scb::reset() {
    vtor_ = 0;
    prigroup_ = 0;
    scr_ = 0;
    ccr_ = 0;
    shcsr_ = 0;
    shp_.fill(0);
}

uint32_t Scb::read(uint32_t offset, uint32_t size) {
    const uint32_t word = offset & ~3u;
    const uint32_t shift = (offset & 3u) * 8u;
    uint32_t v;
    switch (word) {
        case 0x00: v = kCpuid; break;
        case 0x04: {  // ICSR
            const int act = active_exception ? active_exception() : 0;
            // The highest-priority pending exception that is enabled, whether or not it can
            // preempt what runs now.
            const int pend = nvic_.next_to_take(Nvic::kThreadPriority + 1);
            v = static_cast<uint32_t>(act) | (static_cast<uint32_t>(pend) << 12);
            bool irq_pending = false;
            for (int e = 16; e < Nvic::kExceptionCount; ++e) irq_pending |= nvic_.pending(e);
            if (irq_pending) v |= 1u << 22;
            if (nvic_.pending(15)) v |= 1u << 26;
            if (nvic_.pending(14)) v |= 1u << 28;
            if (nvic_.pending(2)) v |= 1u << 31;
            break;
        }
        case 0x08: v = vtor_; break;
        case 0x0C: v = (0xFA05u << 16) | (prigroup_ << 8); break;  // reads back the inverted key
        case 0x10: v = scr_; break;
        case 0x14: v = ccr_; break;
        case 0x18: case 0x1C: case 0x20:
            v = 0;
            for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(shp_[word - 0x18 + i]) << (8 * i);
            break;
        case 0x24: v = shcsr_; break;
        case 0x28: case 0x2C: case 0x30: case 0x34: case 0x38: case 0x3C: v = 0; break;  // no faults recorded
        default: return unmodelled(offset, size, false);
    }
    return v >> shift;
}

void Scb::write(uint32_t offset, uint32_t value, uint32_t size) {
    const uint32_t word = offset & ~3u;
    switch (word) {
        case 0x04:  // ICSR: set/clear pending of NMI, PendSV, SysTick
            if (value & (1u << 31)) nvic_.set_pending(2, true);
            if (value & (1u << 28)) nvic_.set_pending(14, true);
            if (value & (1u << 27)) nvic_.set_pending(14, false);
            if (value & (1u << 26)) nvic_.set_pending(15, true);
            if (value & (1u << 25)) nvic_.set_pending(15, false);
            return;
        case 0x08: vtor_ = merge_lane(vtor_, offset, value, size) & 0x3FFFFF80u; return;
        case 0x0C:
            // AIRCR accepts a write only with the key in bits 31:16, written as one word.
            if (size != 4 || (value >> 16) != kVectKey) return;
            prigroup_ = (value >> 8) & 7u;
            if ((value & (1u << 2)) && on_reset_request) on_reset_request();
            return;
        case 0x10: scr_ = merge_lane(scr_, offset, value, size) & 0x16u; return;
        case 0x14: ccr_ = merge_lane(ccr_, offset, value, size) & 0x31Bu; return;
        case 0x18: case 0x1C: case 0x20:
            for (uint32_t i = 0; i < size; ++i) {
                const uint32_t index = offset - 0x18 + i;
                // Only SVCall (11), PendSV (14), SysTick (15) and the three faults are configurable.
                if (index < 12) shp_[index] = static_cast<uint8_t>(value >> (8 * i)) & 0xF0;
            }
            return;
        case 0x24: shcsr_ = merge_lane(shcsr_, offset, value, size) & 0x70000u; return;
        default: unmodelled(offset, size, true, value);
    }
}

}  // namespace sim

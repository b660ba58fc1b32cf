/*
 * Serves a peripheral's register accesses from a table of declared registers. An access first
 * turns its offset into a register index, and an offset with no register goes to no_register().
 * Reads take the stored word, or the one the model computes, keep its readable bits and cut out
 * the byte lane. Writes go through store(), after which the model's write hook, if declared, gets
 * the result.
 */
#include "register_bank.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, v);
    return text;
}
}  // namespace

// image_ and slots_ point into the layout, which must therefore outlive the bank; registers_ is
// the bank's own copy.
RegisterBank::RegisterBank(std::string peripheral, const BankLayout& layout, uint32_t span)
    : peripheral_(std::move(peripheral)),
      layout_(layout.registers),
      image_(layout.prepared.data()),
      slots_(layout.slots.data()),
      slot_count_(static_cast<uint32_t>(layout.slots.size())),
      registers_(layout.prepared.begin(), layout.prepared.end()) {
    // One slot covers four bytes: a span of 0x400 admits at most 256 slots.
    if (slot_count_ > span / 4) {
        std::fprintf(stderr, "servo-sim: %s declares a register past its 0x%" PRIX32 " bytes\n", peripheral_.c_str(), span);
        std::abort();
    }
}

int RegisterBank::find(const std::string& name) const {
    for (size_t i = 0; i < layout_.size(); ++i)
        if (name == layout_[i].name) return static_cast<int>(i);
    return kNone;
}

// Restores values only; whatever else an entry holds survives.
void RegisterBank::reset() {
    for (size_t i = 0; i < registers_.size(); ++i) registers_[i].value = image_[i].value;
}

std::string RegisterBank::unmodelled_fields(int reg, uint32_t written) const {
    std::string out;
    if (!sets_unmodelled(reg, written)) return out;
    for (const FieldDef& f : layout_[reg].fields) {
        // Only ones written to an unmodelled field count, so writing it as zero goes unnamed.
        if (f.modelled || (written & f.mask()) == 0) continue;
        if (!out.empty()) out += ", ";
        out += std::string(layout_[reg].name) + "." + f.name;
    }
    return out;
}

std::string RegisterBank::reserved_bits(int reg, uint32_t written) const {
    const uint32_t reserved = written & registers_[reg].reserved;
    if (reserved == 0) return {};
    return std::string(layout_[reg].name) + " reserved bits " + hex(reserved);
}

BankedPeripheral::BankedPeripheral(std::string name, uint32_t base, uint32_t size, const BankLayout& layout)
    : Peripheral(name, base, size), bank_(std::move(name), layout, size) {
    // set_clock_gate() overwrites the gate in place, so this pointer stays good.
    bank_.set_gate(clock_gate());
}

uint32_t BankedPeripheral::read(uint32_t offset, uint32_t size) {
    const int r = bank_.find(offset);
    if (r == RegisterBank::kNone) [[unlikely]] return no_register(offset, size, false, 0);
    if (bank_.hooks(r) & (kValueHook | kReadHook)) return hooked_read(r, offset, size);
    const uint32_t v = bank_.value(r) & bank_.readable(r);
    // The value is taken before the clear, so the reader still sees the flags its read clears.
    bank_.cleared_by_read(r, offset, size);
    return read_lane(v, offset, size);
}

uint32_t BankedPeripheral::hooked_read(int r, uint32_t offset, uint32_t size) {
    const uint8_t declared = bank_.hooks(r);
    const uint32_t v = ((declared & kValueHook) ? register_value(r) : bank_.value(r)) & bank_.readable(r);
    bank_.cleared_by_read(r, offset, size);
    if (declared & kReadHook) register_read(r);
    // For example, 0x12345678 read at offset 2 with size 2 gives 0x1234.
    return read_lane(v, offset, size);
}

// Leaves out the clear and the read hook, and gives 0 for an unknown offset without a report.
uint32_t BankedPeripheral::peek(uint32_t offset) {
    const int r = bank_.find(offset);
    return r == RegisterBank::kNone ? 0 : register_value(r) & bank_.readable(r);
}

void BankedPeripheral::write(uint32_t offset, uint32_t value, uint32_t size) {
    const int r = bank_.find(offset);
    if (r == RegisterBank::kNone) [[unlikely]] {
        no_register(offset, size, true, value);
        return;
    }
    const RegisterBank::WriteResult w = store(r, offset, value, size);
    if (bank_.hooks(r) & kWriteHook) register_written(r, w);
}

uint32_t BankedPeripheral::no_register(uint32_t offset, uint32_t size, bool write, uint32_t value) {
    return unmodelled(offset, size, write, value);
}

// The checks test `written`, while the reports carry `value`.
void BankedPeripheral::report_write(int r, uint32_t offset, uint32_t value, uint32_t size, uint32_t written) {
    if (bank_.sets_unmodelled(r, written)) unmodelled(offset, size, true, value, bank_.unmodelled_fields(r, written));
    if (bank_.sets_unreported_reserved(r, written)) {
        bank_.reserved_reported(r);
        reserved(offset, size, value, bank_.reserved_bits(r, written));
    }
}

}  // namespace sim

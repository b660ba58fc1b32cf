#include "register_bank.h"

#include <cinttypes>
#include <cstdio>
#include <deque>

namespace sim {

namespace {
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, v);
    return text;
}
}  // namespace

const char* bank_name(std::string name) {
    static std::deque<std::string> names;  // a deque never moves what it holds
    return names.emplace_back(std::move(name)).c_str();
}

RegisterBank::RegisterBank(std::string peripheral, const RegisterLayout& layout, uint32_t span)
    : peripheral_(std::move(peripheral)), layout_(layout), slots_(span / 4, kNone), values_(layout.size()),
      masks_(layout.size()) {
    for (size_t i = 0; i < layout_.size(); ++i) {
        const RegisterSpec& r = layout_[i];
        slots_.at(r.offset / 4) = static_cast<int16_t>(i);
        Masks& m = masks_[i];
        m.declared = r.declared();
        for (const FieldSpec& f : r.fields) {
            const uint32_t bits = f.mask();
            if (!f.modelled) m.unmodelled |= bits;
            switch (f.access) {
                case Access::ReadWrite: m.readable |= bits; m.read_write |= bits; break;
                case Access::ReadOnly: m.readable |= bits; break;
                case Access::WriteOnly: break;
                case Access::Write1Clear: m.readable |= bits; m.write1_clear |= bits; break;
                case Access::Write0Clear: m.readable |= bits; m.write0_clear |= bits; break;
                case Access::ReadClear: m.readable |= bits; m.read_clear |= bits; break;
                case Access::Ignored: break;
            }
        }
    }
    reset();
}

int RegisterBank::find(const std::string& name) const {
    for (size_t i = 0; i < layout_.size(); ++i)
        if (name == layout_[i].name) return static_cast<int>(i);
    return kNone;
}

void RegisterBank::reset() {
    for (size_t i = 0; i < layout_.size(); ++i) values_[i] = layout_[i].reset;
}

RegisterBank::WriteResult RegisterBank::write(int reg, uint32_t offset, uint32_t value, uint32_t size) {
    const Masks& m = masks_[reg];
    const uint32_t lane = lane_mask(offset, size);
    const uint32_t v = (value << ((offset & 3u) * 8u)) & lane;
    uint32_t& stored = values_[reg];
    const WriteResult result{stored, v, lane};
    // Outside the lane nothing is written: rw bits keep, and neither clear rule fires.
    stored = (stored & ~(m.read_write & lane)) | (v & m.read_write);
    stored &= ~(v & m.write1_clear);
    stored &= ~(~v & lane & m.write0_clear);
    return result;
}

std::string RegisterBank::unmodelled_fields(int reg, uint32_t written) const {
    std::string out;
    if ((written & masks_[reg].unmodelled) == 0) return out;
    for (const FieldSpec& f : layout_[reg].fields) {
        if (f.modelled || (written & f.mask()) == 0) continue;
        if (!out.empty()) out += ", ";
        out += std::string(layout_[reg].name) + "." + f.name;
    }
    return out;
}

std::string RegisterBank::reserved_bits(int reg, uint32_t written) const {
    const Masks& m = masks_[reg];
    // In a register with rc_w0 flags, 1s everywhere but the flag to clear is the usual write.
    const uint32_t reserved = written & ~m.declared;
    if (reserved == 0 || m.write0_clear != 0) return {};
    return std::string(layout_[reg].name) + " reserved bits " + hex(reserved);
}

BankedPeripheral::BankedPeripheral(std::string name, uint32_t base, uint32_t size, const RegisterLayout& layout)
    : Peripheral(name, base, size), bank_(std::move(name), layout, size), reserved_reported_(layout.size()) {}

uint32_t BankedPeripheral::read(uint32_t offset, uint32_t size) {
    const int r = bank_.find(offset);
    if (r == RegisterBank::kNone) return unmodelled(offset, size, false);
    const uint32_t v = register_value(r) & bank_.readable(r);
    bank_.cleared_by_read(r, offset, size);
    register_read(r);
    return read_lane(v, offset, size);
}

uint32_t BankedPeripheral::peek(uint32_t offset) {
    const int r = bank_.find(offset);
    return r == RegisterBank::kNone ? 0 : register_value(r) & bank_.readable(r);
}

void BankedPeripheral::write(uint32_t offset, uint32_t value, uint32_t size) {
    const int r = bank_.find(offset);
    if (r == RegisterBank::kNone) {
        unmodelled(offset, size, true, value);
        return;
    }
    const RegisterBank::WriteResult w = bank_.write(r, offset, value, size);
    if (bank_.sets_unmodelled(r, w.written))
        unmodelled(offset, size, true, value, bank_.unmodelled_fields(r, w.written));
    if (!reserved_reported_[r] && bank_.sets_reserved(r, w.written)) {
        if (const std::string what = bank_.reserved_bits(r, w.written); !what.empty()) {
            reserved_reported_[r] = true;
            reserved(offset, size, value, what);
        }
    }
    register_written(r, w);
}

}  // namespace sim

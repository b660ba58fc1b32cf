// A peripheral's registers declared once, as data: offset, the reference manual's name, reset
// value, and per field its access. Read, write, peek, reset, byte lanes and the reporting of
// unmodelled offsets, unmodelled fields and reserved bits all come from that table; a model adds
// hooks only for what is behaviour (a counter computed from time, a pin level, a side effect).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "peripheral.h"

namespace sim {

// How a field answers the bus, in the reference manual's terms.
enum class Access : uint8_t {
    ReadWrite,    // rw
    ReadOnly,     // r: writes have no effect
    WriteOnly,    // w: reads 0, the write is an action for the hook
    Write1Clear,  // rc_w1: writing 1 clears, 0 has no effect
    Write0Clear,  // rc_w0: writing 0 clears, 1 has no effect
    ReadClear,    // rc_r: a read returns the value and clears it (a peek does not)
    Ignored,      // implementation-defined bits the chip does not implement: read 0, writes ignored
};

struct FieldDef {
    const char* name;
    uint8_t lsb;
    uint8_t width;
    Access access = Access::ReadWrite;
    // A field the model does not implement: a write that sets it is reported by name.
    bool modelled = true;

    constexpr uint32_t mask() const { return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lsb; }
};

// Layouts are constant tables (a static constexpr array of these): the fields' list lives as
// long as the table does, and nothing is built at run time.
struct RegisterDef {
    uint32_t offset;
    const char* name;
    uint32_t reset;
    std::initializer_list<FieldDef> fields;  // bits no field covers are reserved: read 0, writes reported

    constexpr uint32_t declared() const {
        uint32_t bits = 0;
        for (const FieldDef& f : fields) bits |= f.mask();
        return bits;
    }
};

using RegisterLayout = std::span<const RegisterDef>;

// What of its model (a BankedPeripheral) a register's accesses call. Every register calls every
// hook until the model declares otherwise; one without hooks is the bank's alone (its stored
// value, field rules and reports), and its accesses cost no call into the model.
enum RegisterHook : uint8_t {
    kNoHooks = 0,
    kValueHook = 1 << 0,  // a bus read takes register_value, not the stored value (peek always does)
    kReadHook = 1 << 1,   // register_read after a bus read
    kWriteHook = 1 << 2,  // register_written after a write
    kAllHooks = kValueHook | kReadHook | kWriteHook,
};

// Which accesses of a register the bus makes on the stored word itself, with no call into the
// model (Bus::read_direct, Bus::write_direct): a word read when no hook takes part and no field
// clears on read; a word write when no hook takes part and no field clears on a write. Worked
// out by the bank from the hooks, the fields and what the model routes through itself, and kept
// as the gate each direction passes: the model's clock gate, or one that is never open.
enum DirectAccess : uint8_t {
    kNoDirect = 0,
    kDirectRead = 1 << 0,
    kDirectWrite = 1 << 1,
};

// A register's value beside the masks its accesses apply (one cache line per access), as
// derived from its fields.
struct BankRegister {
    uint32_t value = 0;
    uint32_t readable = 0;
    uint32_t read_write = 0;
    uint32_t write1_clear = 0;
    uint32_t write0_clear = 0;
    uint32_t read_clear = 0;
    uint32_t unmodelled = 0;  // fields the model does not implement
    // Bits no field covers, whose setting is reported; none in a register with rc_w0 flags,
    // where 1s everywhere but the flag to clear is the usual write.
    uint32_t reserved = 0;
    uint32_t to_report = 0;  // unmodelled, and reserved until reported once
    uint8_t hooks = kAllHooks;
    const ClockGate* read_gate = &kClosedGate;
    const ClockGate* write_gate = &kClosedGate;

    static constexpr uint32_t kNeverEnabled = 0;
    static constexpr ClockGate kClosedGate{&kNeverEnabled, 1};

    static constexpr BankRegister at_reset(const RegisterDef& declared) {
        BankRegister r;
        r.value = declared.reset;
        for (const FieldDef& f : declared.fields) {
            const uint32_t bits = f.mask();
            if (!f.modelled) r.unmodelled |= bits;
            switch (f.access) {
                case Access::ReadWrite: r.readable |= bits; r.read_write |= bits; break;
                case Access::ReadOnly: r.readable |= bits; break;
                case Access::WriteOnly: break;
                case Access::Write1Clear: r.readable |= bits; r.write1_clear |= bits; break;
                case Access::Write0Clear: r.readable |= bits; r.write0_clear |= bits; break;
                case Access::ReadClear: r.readable |= bits; r.read_clear |= bits; break;
                case Access::Ignored: break;
            }
        }
        r.reserved = r.write0_clear != 0 ? 0 : ~declared.declared();
        r.to_report = r.unmodelled | r.reserved;
        return r;
    }
};

// A layout worked out at compile time: its registers at reset with their masks, and the
// register at each word offset up to the last one (a bank spans at most 1 KiB).
template <size_t N>
struct PreparedLayout {
    static constexpr size_t kMaxSlots = 0x400 / 4;
    std::array<BankRegister, N> registers{};
    std::array<int16_t, kMaxSlots> slots{};
    uint32_t slot_count = 0;

    explicit constexpr PreparedLayout(const RegisterDef (&layout)[N]) {
        slots.fill(-1);
        for (size_t i = 0; i < N; ++i) {
            registers[i] = BankRegister::at_reset(layout[i]);
            slots[layout[i].offset / 4] = static_cast<int16_t>(i);  // past 1 KiB: not a constant
            slot_count = std::max<uint32_t>(slot_count, layout[i].offset / 4 + 1);
        }
    }
};

// What a bank is built from: the declared registers and what was worked out from them.
struct BankLayout {
    RegisterLayout registers;
    std::span<const BankRegister> prepared;
    std::span<const int16_t> slots;

    template <size_t N>
    constexpr BankLayout(const RegisterDef (&layout)[N], const PreparedLayout<N>& p)
        : registers(layout), prepared(p.registers), slots(p.slots.data(), p.slot_count) {}
};

// The runtime side of a layout: the values and the masks derived from the fields.
class RegisterBank {
public:
    static constexpr int kNone = -1;

    RegisterBank(std::string peripheral, const BankLayout& layout, uint32_t span);

    const std::string& peripheral() const { return peripheral_; }
    RegisterLayout layout() const { return layout_; }
    // The register at `offset` (any byte of its word), kNone where none is declared.
    int find(uint32_t offset) const {
        const uint32_t slot = offset >> 2;
        return slot < slot_count_ ? slots_[slot] : kNone;
    }
    // The bytes from offset 0 that hold every declared register.
    uint32_t span() const { return slot_count_ * 4; }
    // The register named as in the manual, kNone if the layout has none.
    int find(const std::string& name) const;
    const RegisterDef& definition(int reg) const { return layout_[reg]; }

    uint32_t& value(int reg) { return registers_[reg].value; }
    const uint32_t& value(int reg) const { return registers_[reg].value; }  // stable: the bus gates hold it
    uint32_t readable(int reg) const { return registers_[reg].readable; }
    void reset();

    struct WriteResult {
        uint32_t old_value;
        uint32_t written;  // the written bits moved to their lane; 0 outside it
        uint32_t lane;     // the bits the access reached

        bool reached(uint32_t bits) const { return (lane & bits) != 0; }
    };
    // Applies a write's field semantics to the stored value.
    WriteResult write(int reg, uint32_t offset, uint32_t value, uint32_t size) {
        // A whole aligned word, the usual write, with its lane a constant.
        if (size >= 4 && (offset & 3u) == 0) [[likely]] return write_lane(registers_[reg], value, 0xFFFFFFFFu);
        const uint32_t lane = lane_mask(offset, size);
        return write_lane(registers_[reg], (value << ((offset & 3u) * 8u)) & lane, lane);
    }
    // After a read: fields that clear on read, in the lane read.
    void cleared_by_read(int reg, uint32_t offset, uint32_t size) {
        Register& r = registers_[reg];
        if (r.read_clear != 0) r.value &= ~(r.read_clear & lane_mask(offset, size));
    }

    // What a write set that the model does not implement or the manual reserves, named by
    // register and field ("CR1.DIR", "CR1 reserved bits 0x0000FC00"); empty when nothing.
    std::string unmodelled_fields(int reg, uint32_t written) const;
    std::string reserved_bits(int reg, uint32_t written) const;
    // Whether there is anything to name, without building the text.
    bool sets_unmodelled(int reg, uint32_t written) const { return (written & registers_[reg].unmodelled) != 0; }
    bool sets_reserved(int reg, uint32_t written) const { return (written & registers_[reg].reserved) != 0; }
    // Whether a write is to be reported: it set an unmodelled field, or reserved bits that have
    // not been reported yet (firmware repeats its writes: once per register is enough).
    bool to_report(int reg, uint32_t written) const { return (written & registers_[reg].to_report) != 0; }
    bool sets_unreported_reserved(int reg, uint32_t written) const {
        return (written & registers_[reg].to_report & registers_[reg].reserved) != 0;
    }
    void reserved_reported(int reg) { registers_[reg].to_report = registers_[reg].unmodelled; }

    // The hooks of the model that a register's accesses call (RegisterHook bits).
    uint8_t hooks(int reg) const { return registers_[reg].hooks; }
    void set_hooks(int reg, uint8_t hooks) {
        registers_[reg].hooks = hooks;
        update_direct(registers_[reg]);
    }
    // The directions (DirectAccess bits) whose every access the model makes itself.
    void route_through_model(uint8_t directions) {
        routed_ = directions;
        for (Register& r : registers_) update_direct(r);
    }
    // The clock gate of the bank's model, which its direct accesses pass.
    void set_gate(const ClockGate* gate) {
        gate_ = gate;
        for (Register& r : registers_) update_direct(r);
    }
    // The register itself, for the bus's direct accesses (the vector never grows: stable).
    BankRegister* direct_register(int reg) { return &registers_[reg]; }

    static uint32_t lane_mask(uint32_t offset, uint32_t size) {
        const uint32_t bytes = size >= 4 ? 0xFFFFFFFFu : (size == 2 ? 0xFFFFu : 0xFFu);
        return bytes << ((offset & 3u) * 8u);
    }

private:
    using Register = BankRegister;
    void update_direct(Register& r) const {
        const bool reads = (r.hooks & (kValueHook | kReadHook)) == 0 && r.read_clear == 0 && !(routed_ & kDirectRead);
        const bool writes = (r.hooks & kWriteHook) == 0 && (r.write1_clear | r.write0_clear) == 0 &&
                            !(routed_ & kDirectWrite);
        r.read_gate = reads ? gate_ : &Register::kClosedGate;
        r.write_gate = writes ? gate_ : &Register::kClosedGate;
    }
    // The write of `v`, the value moved to its lane.
    static WriteResult write_lane(Register& r, uint32_t v, uint32_t lane) {
        const WriteResult result{r.value, v, lane};
        // Outside the lane nothing is written: rw bits keep, and neither clear rule fires.
        uint32_t stored = (r.value & ~(r.read_write & lane)) | (v & r.read_write);
        stored &= ~(v & r.write1_clear);
        stored &= ~(~v & lane & r.write0_clear);
        r.value = stored;
        return result;
    }

    std::string peripheral_;
    RegisterLayout layout_;
    const BankRegister* image_;  // the registers at reset
    const int16_t* slots_;       // offset / 4 -> register index
    uint32_t slot_count_;        // their number, kept where every access looks
    std::vector<Register> registers_;
    uint8_t routed_ = kNoDirect;  // DirectAccess bits the model keeps to itself
    const ClockGate* gate_ = &Register::kClosedGate;
};

// A model whose registers live in a bank. Read, write, peek and reset are the bank's; the model
// overrides the hooks where a register is behaviour.
class BankedPeripheral : public Peripheral {
public:
    BankedPeripheral(std::string name, uint32_t base, uint32_t size, const BankLayout& layout);

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    uint32_t peek(uint32_t offset) override;
    void reset() override { bank_.reset(); }

    const RegisterBank& bank() const { return bank_; }

    // The hooks register `reg` calls (RegisterHook bits).
    uint8_t hooks(int reg) const { return bank_.hooks(reg); }

    BankRegister* direct_register(uint32_t offset) override {
        const int r = bank_.find(offset);
        return r != RegisterBank::kNone && (offset & 3u) == 0 ? bank_.direct_register(r) : nullptr;
    }
    uint32_t direct_span() const override { return bank_.span(); }

protected:
    // The value a read of register `reg` sees before the readable mask: the stored value unless
    // the register is computed (a counter, an input register, a view of other state). Must have
    // no side effects: peek uses it too.
    virtual uint32_t register_value(int reg) const { return bank_.value(reg); }
    // Side effects of a read by the bus (not of a peek), after the value was taken.
    virtual void register_read(int reg) { (void)reg; }
    // Behaviour after a write has been applied to the stored value.
    virtual void register_written(int reg, const RegisterBank::WriteResult& w) {
        (void)reg;
        (void)w;
    }

    uint32_t& reg(int r) { return bank_.value(r); }
    uint32_t reg(int r) const { return bank_.value(r); }
    // Declares the hooks register `r` needs (RegisterHook bits); a model may change them as it runs.
    void set_hooks(int r, uint8_t hooks) { bank_.set_hooks(r, hooks); }
    // A model whose read() or write() override does more than the bank's for registers without
    // hooks declares it (kDirectRead, kDirectWrite): the bus then calls it for every access of
    // that direction instead of making the plain ones itself.
    void route_through_model(uint8_t directions) { bank_.route_through_model(directions); }
    // The bank's part of a write to register `r` (field rules, reports), for a model whose
    // write() calls its own hook directly.
    RegisterBank::WriteResult store(int r, uint32_t offset, uint32_t value, uint32_t size) {
        const RegisterBank::WriteResult w = bank_.write(r, offset, value, size);
        if (bank_.to_report(r, w.written)) [[unlikely]] report_write(r, offset, value, size, w.written);
        return w;
    }

private:
    // A read that calls the model: kept out of the plain registers' path.
    [[gnu::noinline]] uint32_t hooked_read(int r, uint32_t offset, uint32_t size);
    // An offset of no register, and a write that set unmodelled fields or reserved bits: kept
    // out of the accesses' own path.
    [[gnu::cold, gnu::noinline]] uint32_t no_register(uint32_t offset, uint32_t size, bool write, uint32_t value);
    [[gnu::cold, gnu::noinline]] void report_write(int r, uint32_t offset, uint32_t value, uint32_t size,
                                                   uint32_t written);

    RegisterBank bank_;
};

}  // namespace sim

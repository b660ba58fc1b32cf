// The system bus: routes each access to the model that owns the address, decodes the two
// bit-band alias regions itself, and backs the 20 KiB SRAM for accesses made through device
// addresses (the firmware's own variables live in the host image instead).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "peripheral.h"
#include "register_bank.h"

namespace sim {

class Bus {
public:
    explicit Bus(Diagnostics& diagnostics) : diagnostics_(diagnostics) {
        direct_reads_.fill(&no_direct_register_);
        direct_writes_.fill(&no_direct_register_);
    }

    void attach(Peripheral& p);
    // Several models at once: the page tables are worked out once for them all.
    void attach(std::span<Peripheral* const> models);

    // The firmware's accesses: the direct ones where they can be made, else routed.
    [[gnu::always_inline]] uint32_t read(uint32_t address, uint32_t size) {
        uint32_t value;
        if (read_direct(address, size, &value)) [[likely]] return value;
        return routed_read(address, size);
    }
    [[gnu::always_inline]] void write(uint32_t address, uint32_t value, uint32_t size) {
        if (size == 4) [[likely]] {
            // An aligned word of the APB/AHB space: rotated, the offset's low bits make any other
            // address too large, and a word's offset comes down to its index.
            if (const uint32_t word = std::rotr(address - kPeriphBase, 2); word < kPeriphSpan / 4u) {
                const uint8_t index = direct_index_[word];
                if (index < kFirstWriter) [[likely]] {
                    if (indexed_write_direct(index, value)) [[likely]] return;
                } else if (Peripheral& p = *writer_models_[index - kFirstWriter]; p.clocked()) {
                    writer_calls_[index - kFirstWriter](p, value);  // a hooked register's model takes it
                    return;
                }
            } else if (address - kCoreBase < kCoreSpan) {
                // The core's registers (SysTick, NVIC, SCB) are never direct: straight to their model.
                if (Peripheral* p = core_pages_[(address - kCoreBase) >> kCorePageShift]; p != nullptr) [[likely]] {
                    owned_write(*p, address, value, size);
                    return;
                }
            } else if (address - kPeriphAliasBase < kPeriphSpan * 32u) {
                alias_word_write(address, value);  // its read-modify-write out of line: no saves here
                return;
            }
        }
        routed_write(address, value, size);
    }

    // A word access to a register of the APB/AHB space, directly or through its bit-band alias,
    // that its bank lets the bus make on the stored word (the register's gates), with the model's
    // clock on: one table look-up, no call. False, having done nothing, for every other access.
    bool read_direct(uint32_t address, uint32_t size, uint32_t* value) const {
        if (size != 4) [[unlikely]] return false;
        if (const uint32_t alias = address - kPeriphAliasBase; alias < kPeriphSpan * 32u) {
            const BankRegister& r = *direct_reads_[direct_index_[alias / 128u]];  // 32 bits of 4 bytes a word
            if (!r.read_gate->on()) return false;
            *value = ((r.value & r.readable) >> ((alias >> 2) & 31u)) & 1u;
            return true;
        }
        if (const uint32_t offset = address - kPeriphBase; offset < kPeriphSpan && (offset & 3u) == 0) {
            const BankRegister& r = *direct_reads_[direct_index_[offset / 4u]];
            if (!r.read_gate->on()) return false;
            *value = r.value & r.readable;
            return true;
        }
        return false;
    }
    // A word written at `address`, in the bit-band alias of the APB/AHB space: the read-modify-write
    // of one bit, where the read is direct too (so it has no effect).
    bool alias_write_direct(uint32_t address, uint32_t value) {
        const uint32_t alias = address - kPeriphAliasBase;
        BankRegister& r = *direct_writes_[direct_index_[alias / 128u]];
        if (r.read_gate != r.write_gate || !r.write_gate->on()) return false;
        const uint32_t bit = (alias >> 2) & 31u;
        const uint32_t written = ((r.value & r.readable) & ~(1u << bit)) | ((value & 1u) << bit);
        if ((written & r.to_report) != 0) return false;
        r.value ^= (r.value ^ written) & r.read_write;
        return true;
    }

    // A word write to the register at `index` of the direct table.
    bool indexed_write_direct(uint8_t index, uint32_t value) {
        BankRegister& r = *direct_writes_[index];
        // A write that sets a field to report goes the routed way, which reports it.
        if ((value & r.to_report) != 0 || !r.write_gate->on()) return false;
        r.value ^= (r.value ^ value) & r.read_write;
        return true;
    }

    // The accesses made through the models (a hook, a side effect, a report, SRAM, a search). A
    // register of a model that covers its page whole and alone, directly or through its
    // bit-band alias, is reached here with a table index; the rest (SRAM, the SRAM alias, pages
    // shared by models or covered in part, addresses no model covers) out of line.
    [[gnu::always_inline]] uint32_t routed_read(uint32_t address, uint32_t size) {
        // The core's registers first: their reads (a delay's SysTick poll) are all routed.
        Peripheral* p = address - kCoreBase < kCoreSpan ? core_pages_[(address - kCoreBase) >> kCorePageShift]
                                                        : page_owner(address);
        if (p != nullptr) [[likely]] return owned_read(*p, address, size);
        uint32_t unit;
        uint32_t bit;
        if (periph_alias_target(address, size, &unit, &bit)) return (plain_read(unit, size) >> bit) & 1u;
        return other_read(address, size);
    }
    [[gnu::always_inline]] void routed_write(uint32_t address, uint32_t value, uint32_t size) {
        if (Peripheral* p = page_owner(address); p != nullptr) [[likely]] {
            owned_write(*p, address, value, size);
            return;
        }
        uint32_t unit;
        uint32_t bit;
        if (periph_alias_target(address, size, &unit, &bit)) {
            alias_write(unit, bit, value, size);
            return;
        }
        other_write(address, value, size);
    }
    // Side-effect-free read for tests and tools.
    uint32_t peek(uint32_t address);
    // Poll-loop skipping hint for the register at `address` (see Peripheral::stable_until).
    Ticks stable_until(uint32_t address);

    Peripheral* find(uint32_t address, uint32_t* offset = nullptr);
    // The model covering `address`'s page whole and alone, with the offset there; nullptr
    // elsewhere. What find() and stable_until() answer first, for a poll that asks them often.
    Peripheral* page_model(uint32_t address, uint32_t* offset) const {
        Peripheral* p = page_owner(address);
        if (p == nullptr || address - p->base() >= p->size()) return nullptr;
        *offset = address - p->base();
        return p;
    }

    static constexpr uint32_t kSramBase = 0x20000000u;
    static constexpr uint32_t kSramSize = 20u * 1024u;
    static constexpr uint32_t kSramAliasBase = 0x22000000u;
    static constexpr uint32_t kPeriphBase = 0x40000000u;
    static constexpr uint32_t kPeriphAliasBase = 0x42000000u;
    static constexpr uint32_t kAliasSpan = 0x02000000u;  // 1 MiB of bits x 32

    // Resolves a bit-band alias address to its word address and bit; false when not an alias.
    static bool alias_target(uint32_t address, uint32_t* word, uint32_t* bit);
    // The same for an alias access of `size` bytes: the bus makes the access to the target
    // with that size, so `unit` is the size-aligned unit holding the bit, `bit` its place there.
    static bool alias_target(uint32_t address, uint32_t size, uint32_t* unit, uint32_t* bit);

    // At every reset: only an SRAM that was written is cleared.
    void clear_sram() {
        if (!sram_clean_) sram().fill(0);
        sram_clean_ = !sram_shared_;
    }
    // The SRAM itself, for a back end that executes code against it (page aligned): from then
    // on its writes are not seen here.
    uint8_t* sram_data() {
        sram_shared_ = true;
        sram_clean_ = false;
        return sram().data();
    }

    // Observes every firmware write to one address (after bit-band decoding, so an alias write
    // shows as the word written): tests and tools follow registers such as TIM3 CCR2 with it.
    using WriteWatch = std::function<void(uint32_t address, uint32_t value)>;
    bool watched() const { return watched_; }
    // From the first watch on, no write is direct.
    void watch_writes(uint32_t address, WriteWatch watch) {
        watches_.push_back({address, std::move(watch)});
        watched_ = true;
        build_direct();
    }

private:
    // The peripheral alias region, decoded inline.
    static bool periph_alias_target(uint32_t address, uint32_t size, uint32_t* unit, uint32_t* bit) {
        const uint32_t alias_offset = address - kPeriphAliasBase;
        if (alias_offset >= kAliasSpan) return false;
        const uint32_t word_bit = (alias_offset >> 2) & 31u;
        const uint32_t word = kPeriphBase + ((alias_offset >> 5) & ~3u);
        if (size == 4) [[likely]] {  // a word access, the usual one: the word itself
            *unit = word;
            *bit = word_bit;
            return true;
        }
        const uint32_t byte = word + word_bit / 8u;
        *unit = byte & ~(size - 1u);
        *bit = (byte - *unit) * 8u + word_bit % 8u;
        return true;
    }
    // The model owning `address`'s page alone, or nullptr.
    Peripheral* page_owner(uint32_t address) const {
        Peripheral* owner = nullptr;
        if (address - kPeriphBase < kPeriphSpan)
            owner = periph_pages_[(address - kPeriphBase) >> kPeriphPageShift];
        else if (address - kCoreBase < kCoreSpan)
            owner = core_pages_[(address - kCoreBase) >> kCorePageShift];
        return owner;
    }
    static uint32_t narrow(uint32_t value, uint32_t size) {
        return size == 4 ? value : value & (size == 2 ? 0xFFFFu : 0xFFu);
    }
    uint32_t plain_read(uint32_t address, uint32_t size) {
        if (Peripheral* p = page_owner(address); p != nullptr) [[likely]] return owned_read(*p, address, size);
        return other_read(address, size);
    }
    void plain_write(uint32_t address, uint32_t value, uint32_t size) {
        if (Peripheral* p = page_owner(address); p != nullptr) [[likely]] {
            owned_write(*p, address, value, size);
            return;
        }
        other_write(address, value, size);
    }
    // An access in a page its only model covers whole: a register of it, unless the model's
    // clock is off.
    uint32_t owned_read(Peripheral& p, uint32_t address, uint32_t size) {
        const uint32_t offset = address - p.base();
        // The access gets only the bytes it asked for, whatever lane arithmetic a model does.
        if (p.clocked()) [[likely]] return narrow(p.read(offset, size), size);
        return other_read(address, size);
    }
    void owned_write(Peripheral& p, uint32_t address, uint32_t value, uint32_t size) {
        const uint32_t offset = address - p.base();
        if (p.clocked()) [[likely]] {
            // The watched write makes its call out of line: the common one is the model's call alone.
            if (watched_) [[unlikely]]
                watched_write(p, address, value, size);
            else
                p.write(offset, value, size);
            return;
        }
        other_write(address, value, size);
    }
    uint32_t other_read(uint32_t address, uint32_t size);
    void other_write(uint32_t address, uint32_t value, uint32_t size);
    void alias_write(uint32_t unit, uint32_t bit, uint32_t value, uint32_t size);
    void notify_watches(uint32_t address, uint32_t value);
    [[gnu::noinline]] void watched_write(Peripheral& p, uint32_t address, uint32_t value, uint32_t size);
    [[gnu::noinline]] void alias_word_write(uint32_t address, uint32_t value);
    std::array<uint8_t, kSramSize>& sram() {
        if (!sram_zeroed_) [[unlikely]] {
            sram_.fill(0);
            sram_zeroed_ = true;
        }
        return sram_;
    }

    Diagnostics& diagnostics_;
    std::vector<Peripheral*> peripherals_;  // sorted by base
    // The models of the address map by page, so that an access finds its model with one index:
    // the APB and AHB models sit on 1 KiB boundaries, the core's (SysTick, NVIC, SCB) on 16-byte
    // ones. A page that no model covers whole and alone (none, two, or one that ends within it,
    // as STIR) holds nullptr and is searched.
    static constexpr uint32_t kPeriphSpan = 0x30000u, kPeriphPageShift = 10;
    static constexpr uint32_t kCoreBase = 0xE000E000u, kCoreSpan = 0x1000u, kCorePageShift = 4;
    static constexpr size_t kPeriphPages = kPeriphSpan >> kPeriphPageShift;
    static constexpr size_t kCorePages = kCoreSpan >> kCorePageShift;
    std::array<Peripheral*, kPeriphPages> periph_pages_{};
    std::array<Peripheral*, kCorePages> core_pages_{};
    // The registers of the pages their models own alone, by word: an index into the registers
    // of direct reads and of direct writes, 0 (a stand-in whose gates never open) where there is
    // none, so that the look-up needs no test of its own. A byte, not a pointer, to keep the
    // table small (the board has about a hundred such registers); registers beyond the
    // capacity are not direct.
    static constexpr size_t kPeriphWords = kPeriphSpan / 4;
    static constexpr size_t kDirectCapacity = 256;
    static inline BankRegister no_direct_register_{};  // never written: its gates are closed
    void build_direct();
    std::array<uint8_t, kPeriphWords> direct_index_{};
    std::array<BankRegister*, kDirectCapacity> direct_reads_{};
    std::array<BankRegister*, kDirectCapacity> direct_writes_{};  // all the stand-in while writes are watched
    // The hooked registers whose models take their word writes themselves (Peripheral::
    // word_write) have the last indices, which tell the write its way with the compare it makes
    // anyway; none while writes are watched.
    // Apart, so that each is reached with a scaled index.
    static constexpr size_t kFirstWriter = kDirectCapacity - 16;
    std::array<Peripheral::WordWrite, kDirectCapacity - kFirstWriter> writer_calls_{};
    std::array<Peripheral*, kDirectCapacity - kFirstWriter> writer_models_{};
    size_t writer_count_ = 0;
    size_t direct_count_ = 1;  // the indices given, with the stand-in's
    // The models hit last by a search: a loop alternating between a few devices finds each
    // here.
    struct Recent {
        uint32_t base = 0;
        uint32_t size = 0;  // 0: empty
        Peripheral* device = nullptr;
    };
    std::array<Recent, 4> recent_{};
    size_t next_recent_ = 0;  // the slot a miss fills, in turn
    // Zeroed when first used: most runs never touch it, and a board is built for each.
    alignas(4096) std::array<uint8_t, kSramSize> sram_;
    bool sram_zeroed_ = false;  // sram_ holds what the SRAM holds
    bool sram_clean_ = true;    // all zero
    bool sram_shared_ = false;  // written behind the bus's back
    struct Watch {
        uint32_t address;
        WriteWatch watch;
    };
    std::vector<Watch> watches_;
    bool watched_ = false;  // watches_ not empty, tested without a register of its own
};

}  // namespace sim

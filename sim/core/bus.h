// The system bus: routes each access to the model that owns the address, decodes the two
// bit-band alias regions itself, and backs the 20 KiB SRAM for accesses made through device
// addresses (the firmware's own variables live in the host image instead).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace sim {

class Bus {
public:
    explicit Bus(Diagnostics& diagnostics) : diagnostics_(diagnostics) {}

    void attach(Peripheral& p);

    uint32_t read(uint32_t address, uint32_t size);
    void write(uint32_t address, uint32_t value, uint32_t size);
    // Side-effect-free read for tests and tools.
    uint32_t peek(uint32_t address);
    // Poll-loop skipping hint for the register at `address` (see Peripheral::stable_until).
    Ticks stable_until(uint32_t address);

    Peripheral* find(uint32_t address, uint32_t* offset = nullptr);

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

    void clear_sram() { sram_.fill(0); }
    // The SRAM itself, for a back end that executes code against it (page aligned).
    uint8_t* sram_data() { return sram_.data(); }

    // Observes every firmware write to one address (after bit-band decoding, so an alias write
    // shows as the word written): tests and tools follow registers such as TIM3 CCR2 with it.
    using WriteWatch = std::function<void(uint32_t address, uint32_t value)>;
    void watch_writes(uint32_t address, WriteWatch watch) { watches_.push_back({address, std::move(watch)}); }

private:
    uint32_t plain_read(uint32_t address, uint32_t size);
    void plain_write(uint32_t address, uint32_t value, uint32_t size);

    Diagnostics& diagnostics_;
    std::vector<Peripheral*> peripherals_;  // sorted by base
    // The models of a span of the address map by page, so that an access finds its model with
    // one index: the APB and AHB models sit on 1 KiB boundaries, the core's (SysTick, NVIC, SCB)
    // on 16-byte ones. A page no model or more than one covers is searched.
    template <uint32_t Base, uint32_t Span, uint32_t PageShift>
    struct PageIndex {
        static constexpr size_t kPages = Span >> PageShift;
        std::array<Peripheral*, kPages> owner{};  // nullptr: search
        std::array<uint8_t, kPages> models{};     // how many models cover the page
        void add(Peripheral& p);
        Peripheral* at(uint32_t address) const {
            return address - Base < Span ? owner[(address - Base) >> PageShift] : nullptr;
        }
    };
    PageIndex<kPeriphBase, 0x30000u, 10> periph_pages_;
    PageIndex<0xE000E000u, 0x1000u, 4> core_pages_;
    // The models hit last: a loop alternating between a few devices (a port,
    // SysTick, AFIO) finds each here without a search.
    struct Recent {
        uint32_t base = 0;
        uint32_t size = 0;  // 0: empty
        Peripheral* device = nullptr;
    };
    std::array<Recent, 4> recent_{};
    size_t next_recent_ = 0;  // the slot a miss fills, in turn
    alignas(4096) std::array<uint8_t, kSramSize> sram_{};
    struct Watch {
        uint32_t address;
        WriteWatch watch;
    };
    std::vector<Watch> watches_;
};

}  // namespace sim

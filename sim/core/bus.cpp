/*
 * Routes CPU-style accesses to SRAM, to peripheral models or, for bit alias addresses, to a single
 * bit of either. Attaching models sorts them, then rebuilds the page tables and from those the
 * direct register tables, so that order must hold. Accesses that reach the general paths here are
 * tested as alias first, then SRAM, then a model through find(). A model is read or written only
 * if it is clocked; otherwise the access is reported, reads give 0 and writes are dropped.
 */
#include "bus.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
// Marks the pages of `table` (from `base`, 1 << shift bytes each) that `p` covers: its own
// when it covers the whole page and no other model was there, nullptr once two share one or
// where it ends within the page.
template <size_t N>
void cover(std::array<Peripheral*, N>& table, std::array<uint8_t, N>& models, uint32_t base, uint32_t shift,
           Peripheral& p) {
    // Ends are computed in 64 bits so that a model reaching the top of the 32-bit address space
    // does not wrap to a small end.
    const uint64_t span = uint64_t{N} << shift;
    const uint64_t end = uint64_t{p.base()} + p.size();
    if (p.size() == 0 || end <= base || p.base() >= base + span) return;
    const size_t first = p.base() <= base ? 0 : (p.base() - base) >> shift;
    // Uses the last byte covered, not the end, so a model that stops on a page boundary does not
    // claim the next page. With shift 10, a model at base + 0x400 of size 0x400 gives first = last
    // = 1; with size 0x200 it gives the same page, but not whole.
    const size_t last = std::min<uint64_t>(end - 1 - base, span - 1) >> shift;
    for (size_t page = first; page <= last; ++page) {
        // The count stops at 2, meaning shared, so it can never wrap back to 1 and hand the page
        // to one model again.
        if (models[page] < 2) ++models[page];
        const uint64_t page_base = base + (uint64_t{page} << shift);
        const bool whole = p.base() <= page_base && end >= page_base + (uint64_t{1} << shift);
        table[page] = models[page] == 1 && whole ? &p : nullptr;
    }
}
}  // namespace

void Bus::attach(Peripheral& p) {
    Peripheral* const one[] = {&p};
    attach(one);
}

void Bus::attach(std::span<Peripheral* const> models) {
    for (Peripheral* p : models) {
        peripherals_.push_back(p);
        p->set_diagnostics(&diagnostics_);
    }
    // find() does a binary search on the base addresses and depends on this order.
    std::sort(peripherals_.begin(), peripherals_.end(),
              [](const Peripheral* a, const Peripheral* b) { return a->base() < b->base(); });
    // Rebuilt from every model: how many cover a page is not kept between attachments.
    std::array<uint8_t, kPeriphPages> periph_models{};
    std::array<uint8_t, kCorePages> core_models{};
    periph_pages_.fill(nullptr);
    core_pages_.fill(nullptr);
    for (Peripheral* q : peripherals_) {
        cover(periph_pages_, periph_models, kPeriphBase, kPeriphPageShift, *q);
        cover(core_pages_, core_models, kCoreBase, kCorePageShift, *q);
    }
    build_direct();
}

void Bus::build_direct() {
    // Index 0 is reserved for no_direct_register_, so a count of 1 means that no register has been
    // entered.
    if (direct_count_ > 1 || writer_count_ > 0) {  // a board attaches once: the table is clear then
        direct_index_.fill(0);
        direct_reads_.fill(&no_direct_register_);
        direct_writes_.fill(&no_direct_register_);
        writer_calls_.fill(nullptr);
        writer_models_.fill(nullptr);
        direct_count_ = 1;
        writer_count_ = 0;
    }
    for (size_t page = 0; page < kPeriphPages; ++page) {
        Peripheral* p = periph_pages_[page];
        if (p == nullptr) continue;
        const uint32_t page_base = kPeriphBase + static_cast<uint32_t>(page << kPeriphPageShift);
        // Cannot go below zero: a page has an owner only if that model covers it whole, so its
        // base is at or before the page.
        const uint32_t first = page_base - p->base();
        const uint32_t end = std::min(p->direct_span(), first + (1u << kPeriphPageShift));
        for (uint32_t offset = first; offset < end; offset += 4) {
            BankRegister* r = p->direct_register(offset);
            if (r == nullptr) continue;
            // With a watch present, registers get entries for reads only: no word writer is taken,
            // and direct_writes_ keeps no_direct_register_, so a direct store cannot slip past the
            // watch.
            const Peripheral::WordWrite own_write = watches_.empty() ? p->word_write(offset) : nullptr;
            size_t index;
            if (own_write != nullptr && writer_count_ < writer_calls_.size()) {
                // Writer indices start at kFirstWriter, so subtracting it from an index gives the
                // slot in writer_calls_ and writer_models_.
                index = kFirstWriter + writer_count_;
                writer_calls_[writer_count_] = own_write;
                writer_models_[writer_count_++] = p;
            } else if (direct_count_ < kFirstWriter) {
                index = direct_count_++;
            } else {
                continue;  // beyond the capacity: routed
            }
            // One entry per word of the peripheral region: a register 0x408 bytes above
            // kPeriphBase uses entry 258. Entries are one byte, so every index must stay below
            // 256.
            direct_index_[(p->base() + offset - kPeriphBase) / 4] = static_cast<uint8_t>(index);
            direct_reads_[index] = r;
            if (watches_.empty()) direct_writes_[index] = r;
        }
    }
}

// Tries the page table, then the recently found ranges, then a binary search. The range tests rely
// on unsigned wrap: an address below the base turns into a huge difference and fails the single
// comparison. `offset` may be null and is left untouched when nothing is found.
Peripheral* Bus::find(uint32_t address, uint32_t* offset) {
    if (Peripheral* owner = page_owner(address); owner != nullptr) {
        // The page's only model; an address of the page beyond its end belongs to none.
        if (address - owner->base() >= owner->size()) return nullptr;
        if (offset != nullptr) *offset = address - owner->base();
        return owner;
    }
    for (const Recent& r : recent_) {
        if (address - r.base < r.size) {
            if (offset != nullptr) *offset = address - r.base;
            return r.device;
        }
    }
    // Finds the first model based above the address, so the candidate is the one before it. With
    // bases 0x100 and 0x400, address 0x250 stops at 0x400 and tests the model at 0x100.
    auto it = std::upper_bound(peripherals_.begin(), peripherals_.end(), address,
                               [](uint32_t a, const Peripheral* q) { return a < q->base(); });
    if (it == peripherals_.begin()) return nullptr;
    Peripheral* p = *(it - 1);
    if (address - p->base() >= p->size()) return nullptr;
    // Only hits of the binary search enter this ring, replacing its slots in turn; page owners and
    // misses take none.
    recent_[next_recent_] = {p->base(), p->size(), p};
    next_recent_ = (next_recent_ + 1) % recent_.size();
    if (offset != nullptr) *offset = address - p->base();
    return p;
}

bool Bus::alias_target(uint32_t address, uint32_t* word, uint32_t* bit) {
    uint32_t region;
    if (address - kPeriphAliasBase < kAliasSpan)
        region = kPeriphBase;
    else if (address - kSramAliasBase < kAliasSpan)
        region = kSramBase;
    else
        return false;
    // Each bit has its own 4-byte alias word, so 32 alias bytes stand for one real byte. Alias
    // offset 0x4C gives 0x4C / 32 = 2, rounded down to word 0, and bit 0x4C / 4 = 19.
    const uint32_t alias_offset = address - (region == kPeriphBase ? kPeriphAliasBase : kSramAliasBase);
    *word = region + ((alias_offset / 32u) & ~3u);
    *bit = (alias_offset / 4u) % 32u;
    return true;
}

bool Bus::alias_target(uint32_t address, uint32_t size, uint32_t* unit, uint32_t* bit) {
    uint32_t word;
    uint32_t word_bit;
    if (!alias_target(address, &word, &word_bit)) return false;
    // Narrows the word and bit to the unit of the access size, which must be a power of two. Bit
    // 19 of a word becomes bit 3 of byte 2 for size 1, bit 3 of the upper halfword for size 2, and
    // stays 19 for size 4.
    const uint32_t byte = word + word_bit / 8u;
    *unit = byte & ~(size - 1u);
    *bit = (byte - *unit) * 8u + word_bit % 8u;
    return true;
}

uint32_t Bus::other_read(uint32_t address, uint32_t size) {
    uint32_t unit;
    uint32_t bit;
    if (alias_target(address, size, &unit, &bit)) return (plain_read(unit, size) >> bit) & 1u;
    if (address - kSramBase < kSramSize) {
        uint32_t v = 0;
        // The copy is cut at the end of SRAM; bytes of the access beyond it keep the zero of `v`.
        std::memcpy(&v, &sram()[address - kSramBase], std::min<uint32_t>(size, kSramSize - (address - kSramBase)));
        return v;
    }
    uint32_t offset;
    Peripheral* p = find(address, &offset);
    if (p == nullptr) {
        diagnostics_.report(AccessReport{AccessReport::Kind::Unmodelled, false, address, size, 0, 0, "no device"});
        return 0;
    }
    if (!p->clocked()) {
        diagnostics_.report(AccessReport{AccessReport::Kind::ClockOff, false, address, size, 0, 0, p->name()});
        return 0;
    }
    return narrow(p->read(offset, size), size);
}

void Bus::notify_watches(uint32_t address, uint32_t value) {
    // Matches the exact start address only: a byte write inside a watched word, at another
    // address, does not call the watch.
    for (const Watch& w : watches_)
        if (w.address == address) w.watch(address, value);
}

void Bus::watched_write(Peripheral& p, uint32_t address, uint32_t value, uint32_t size) {
    // Comes before the write, so a watch that looks at the model still finds its state from before
    // the write.
    notify_watches(address, value);
    p.write(address - p.base(), value, size);
}

void Bus::alias_word_write(uint32_t address, uint32_t value) {
    if (!alias_write_direct(address, value)) routed_write(address, value, 4);
}

void Bus::other_write(uint32_t address, uint32_t value, uint32_t size) {
    uint32_t unit;
    uint32_t bit;
    if (alias_target(address, size, &unit, &bit)) {
        alias_write(unit, bit, value, size);
        return;
    }
    // Runs before the address is resolved, so a watch is called even for a write that is then
    // dropped because no device is there or its clock is off.
    if (!watches_.empty()) notify_watches(address, value);
    if (address - kSramBase < kSramSize) {
        sram_clean_ = false;
        std::memcpy(&sram()[address - kSramBase], &value, std::min<uint32_t>(size, kSramSize - (address - kSramBase)));
        return;
    }
    uint32_t offset;
    Peripheral* p = find(address, &offset);
    if (p == nullptr) {
        diagnostics_.report(AccessReport{AccessReport::Kind::Unmodelled, true, address, size, value, 0, "no device"});
        return;
    }
    if (!p->clocked()) {
        diagnostics_.report(AccessReport{AccessReport::Kind::ClockOff, true, address, size, value, 0, p->name()});
        return;
    }
    p->write(offset, value, size);
}

void Bus::alias_write(uint32_t unit, uint32_t bit, uint32_t value, uint32_t size) {
    // The bus performs the read-modify-write itself, of the alias access's size (a byte access
    // touches one byte of the register); nothing can come between the two.
    const uint32_t old_value = plain_read(unit, size);
    const uint32_t mask = 1u << bit;
    // Only bit 0 of the value counts: writing 0xFE to an alias address clears the bit, writing
    // 0x01 sets it.
    plain_write(unit, (value & 1u) ? (old_value | mask) : (old_value & ~mask), size);
}

// Asks a model through its peek() instead of read(), with no clock test and no report, so an
// unclocked model still answers and an address without a model gives 0.
uint32_t Bus::peek(uint32_t address) {
    uint32_t word;
    uint32_t bit;
    if (alias_target(address, &word, &bit)) return (peek(word) >> bit) & 1u;
    if (address - kSramBase < kSramSize) return plain_read(address, 4);
    uint32_t offset;
    Peripheral* p = find(address, &offset);
    return p != nullptr ? p->peek(offset) : 0;
}

Ticks Bus::stable_until(uint32_t address) {
    uint32_t offset;
    if (Peripheral* p = page_model(address, &offset); p != nullptr)
        return p->stable_until(offset);  // a poll of a model's own page, as a delay's
    uint32_t word;
    uint32_t bit;
    // A bit gets the answer of its whole word, so it may be called unstable because of a
    // neighbouring bit.
    if (alias_target(address, &word, &bit)) address = word;
    // SRAM does not change by the passing of time alone, so it sets no limit.
    if (address - kSramBase < kSramSize) return kNever;
    Peripheral* p = find(address, &offset);
    return p != nullptr ? p->stable_until(offset) : Peripheral::kNoSkip;
}

}  // namespace sim

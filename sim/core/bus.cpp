#include "bus.h"

#include <algorithm>
#include <cstring>

namespace sim {

void Bus::attach(Peripheral& p) {
    peripherals_.push_back(&p);
    std::sort(peripherals_.begin(), peripherals_.end(),
              [](const Peripheral* a, const Peripheral* b) { return a->base() < b->base(); });
    p.set_diagnostics(&diagnostics_);
    periph_pages_.add(p);
    core_pages_.add(p);
}

template <uint32_t Base, uint32_t Span, uint32_t PageShift>
void Bus::PageIndex<Base, Span, PageShift>::add(Peripheral& p) {
    const uint64_t end = uint64_t{p.base()} + p.size();
    if (end <= Base || p.base() >= uint64_t{Base} + Span) return;
    const size_t first = p.base() <= Base ? 0 : (p.base() - Base) >> PageShift;
    const size_t last = std::min<uint64_t>(end - 1 - Base, Span - 1) >> PageShift;
    for (size_t page = first; page <= last; ++page) {
        ++models[page];
        owner[page] = models[page] == 1 ? &p : nullptr;
    }
}

Peripheral* Bus::find(uint32_t address, uint32_t* offset) {
    Peripheral* owner = periph_pages_.at(address);
    if (owner == nullptr) owner = core_pages_.at(address);
    if (owner != nullptr) {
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
    auto it = std::upper_bound(peripherals_.begin(), peripherals_.end(), address,
                               [](uint32_t a, const Peripheral* q) { return a < q->base(); });
    if (it == peripherals_.begin()) return nullptr;
    Peripheral* p = *(it - 1);
    if (address - p->base() >= p->size()) return nullptr;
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
    const uint32_t alias_offset = address - (region == kPeriphBase ? kPeriphAliasBase : kSramAliasBase);
    *word = region + ((alias_offset / 32u) & ~3u);
    *bit = (alias_offset / 4u) % 32u;
    return true;
}

bool Bus::alias_target(uint32_t address, uint32_t size, uint32_t* unit, uint32_t* bit) {
    uint32_t word;
    uint32_t word_bit;
    if (!alias_target(address, &word, &word_bit)) return false;
    const uint32_t byte = word + word_bit / 8u;
    *unit = byte & ~(size - 1u);
    *bit = (byte - *unit) * 8u + word_bit % 8u;
    return true;
}

uint32_t Bus::plain_read(uint32_t address, uint32_t size) {
    if (address - kSramBase < kSramSize) {
        uint32_t v = 0;
        std::memcpy(&v, &sram_[address - kSramBase], std::min<uint32_t>(size, kSramSize - (address - kSramBase)));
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
    // The access gets only the bytes it asked for, whatever lane arithmetic a model does.
    const uint32_t v = p->read(offset, size);
    return size == 4 ? v : v & (size == 2 ? 0xFFFFu : 0xFFu);
}

void Bus::plain_write(uint32_t address, uint32_t value, uint32_t size) {
    if (!watches_.empty()) {
        for (const Watch& w : watches_)
            if (w.address == address) w.watch(address, value);
    }
    if (address - kSramBase < kSramSize) {
        std::memcpy(&sram_[address - kSramBase], &value, std::min<uint32_t>(size, kSramSize - (address - kSramBase)));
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

uint32_t Bus::read(uint32_t address, uint32_t size) {
    uint32_t unit;
    uint32_t bit;
    if (alias_target(address, size, &unit, &bit)) return (plain_read(unit, size) >> bit) & 1u;
    return plain_read(address, size);
}

void Bus::write(uint32_t address, uint32_t value, uint32_t size) {
    uint32_t unit;
    uint32_t bit;
    if (alias_target(address, size, &unit, &bit)) {
        // The bus performs the read-modify-write itself, of the alias access's size (a byte
        // access touches one byte of the register); nothing can come between the two.
        const uint32_t old_value = plain_read(unit, size);
        const uint32_t mask = 1u << bit;
        plain_write(unit, (value & 1u) ? (old_value | mask) : (old_value & ~mask), size);
        return;
    }
    plain_write(address, value, size);
}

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
    uint32_t word;
    uint32_t bit;
    if (alias_target(address, &word, &bit)) address = word;
    if (address - kSramBase < kSramSize) return kNever;
    uint32_t offset;
    Peripheral* p = find(address, &offset);
    return p != nullptr ? p->stable_until(offset) : Peripheral::kNoSkip;
}

}  // namespace sim

/*
 * Turns the bytes of an ELF32 file into lists of segments, sections and symbols, then answers
 * lookups by name or address from those lists. parse() moves the bytes into the object and runs
 * read() once, so callers only get a file that passed it. A bad file header or program header
 * rejects the file, while an unreadable section table only costs the names. The bytes are kept
 * because contents() and word_at() go back to them later, checking ranges again.
 */
#include "elf.h"

#include <cstring>

namespace sim::arm {

std::optional<ElfFile> ElfFile::parse(std::vector<uint8_t> bytes, std::string* error) {
    ElfFile file(std::move(bytes));
    if (!file.read(error)) return std::nullopt;
    return file;
}

// Testing `at` first keeps the subtraction from wrapping, and comparing the remainder avoids an
// `at + 4` that could overflow. On failure `*out` keeps its old value.
bool ElfFile::u32(uint64_t at, uint32_t* out) const {
    if (at > bytes_.size() || bytes_.size() - at < 4) return false;
    std::memcpy(out, bytes_.data() + at, 4);
    return true;
}

bool ElfFile::u16(uint64_t at, uint16_t* out) const {
    if (at > bytes_.size() || bytes_.size() - at < 2) return false;
    std::memcpy(out, bytes_.data() + at, 2);
    return true;
}

// An unterminated string stops at `limit`, which is first cut to the file size. An offset at or
// past the limit gives an empty string.
std::string ElfFile::string_at(uint64_t at, uint64_t limit) const {
    if (limit > bytes_.size()) limit = bytes_.size();
    if (at >= limit) return {};
    const char* start = reinterpret_cast<const char*>(bytes_.data() + at);
    return {start, strnlen(start, limit - at)};
}

bool ElfFile::read(std::string* error) {
    static constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
    if (bytes_.size() < 4 || std::memcmp(bytes_.data(), kMagic, 4) != 0) return *error = "not an ELF file", false;
    // 52 bytes is the whole ELF32 header. The last field read below ends at 50 + 2, so those reads
    // cannot fail and their results are ignored.
    if (bytes_.size() < 52) return *error = "truncated ELF header", false;
    if (bytes_[4] != 1) return *error = "not a 32-bit ELF file (an ARM image for this board is ELF32)", false;
    if (bytes_[5] != 1) return *error = "not a little-endian ELF file", false;
    uint32_t phoff = 0;
    uint32_t shoff = 0;
    uint16_t phentsize = 0;
    uint16_t phnum = 0;
    uint16_t shentsize = 0;
    uint16_t shnum = 0;
    uint16_t shstrndx = 0;
    u16(18, &machine_);
    u32(24, &entry_);
    u32(28, &phoff);
    u32(32, &shoff);
    u16(42, &phentsize);
    u16(44, &phnum);
    u16(46, &shentsize);
    u16(48, &shnum);
    u16(50, &shstrndx);

    // Entries may be larger than the 32 bytes of a standard program header, so the loop steps by
    // the file's own entry size.
    if (phnum != 0 && phentsize < 32) return *error = "malformed program headers", false;
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint64_t at = phoff + static_cast<uint64_t>(i) * phentsize;
        ElfSegment g;
        if (!u32(at, &g.type) || !u32(at + 4, &g.offset) || !u32(at + 8, &g.vaddr) || !u32(at + 12, &g.paddr) ||
            !u32(at + 16, &g.filesz) || !u32(at + 20, &g.memsz))
            return *error = "truncated program headers", false;
        // The sum is made in 64 bits, so a large offset and size cannot wrap back into range. Only
        // loadable segments are checked, so data() may be used on those alone.
        if (g.type == kPtLoad && static_cast<uint64_t>(g.offset) + g.filesz > bytes_.size())
            return *error = "a segment runs past the end of the file", false;
        segments_.push_back(g);
    }

    // Sections and symbols are optional to a loader: a file without a readable section header
    // table (stripped by hand, say) still loads, it only has no names.
    if (shentsize < 40) return true;
    std::vector<uint32_t> name_offsets;
    std::vector<uint32_t> links;
    std::vector<uint32_t> entry_sizes;
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint64_t at = shoff + static_cast<uint64_t>(i) * shentsize;
        ElfSection s;
        uint32_t name = 0;
        uint32_t link = 0;
        uint32_t entsize = 0;
        if (!u32(at, &name) || !u32(at + 4, &s.type) || !u32(at + 8, &s.flags) || !u32(at + 12, &s.addr) ||
            !u32(at + 16, &s.offset) || !u32(at + 20, &s.size) || !u32(at + 24, &link) || !u32(at + 36, &entsize)) {
            // One unreadable header drops the whole table, since links and the name table index
            // refer to sections by position.
            sections_.clear();
            return true;
        }
        sections_.push_back(s);
        name_offsets.push_back(name);
        links.push_back(link);
        entry_sizes.push_back(entsize);
    }
    // Names wait until all headers are in, because the name table can sit at any index. An index
    // out of range leaves the names empty.
    if (shstrndx < sections_.size()) {
        const ElfSection& names = sections_[shstrndx];
        const uint64_t limit = static_cast<uint64_t>(names.offset) + names.size;
        for (size_t i = 0; i < sections_.size(); ++i) sections_[i].name = string_at(names.offset + uint64_t{name_offsets[i]}, limit);
    }
    for (size_t i = 0; i < sections_.size(); ++i) {
        const ElfSection& table = sections_[i];
        // The minimum of 16 bytes covers one symbol entry and also guarantees that the loop below
        // advances. The link is the index of the table's string section.
        if (table.type != kShtSymtab || entry_sizes[i] < 16 || links[i] >= sections_.size()) continue;
        const ElfSection& strings = sections_[links[i]];
        const uint64_t strings_end = static_cast<uint64_t>(strings.offset) + strings.size;
        if (strings_end > bytes_.size()) continue;
        const uint64_t end = static_cast<uint64_t>(table.offset) + table.size;
        // A partial last entry is ignored, and a table running past the file gives the symbols
        // that fit. The 16 bytes checked here cover each read in the body.
        for (uint64_t p = table.offset; p + 16 <= end && p + 16 <= bytes_.size(); p += entry_sizes[i]) {
            uint32_t name = 0;
            ElfSymbol sym;
            u32(p, &name);
            u32(p + 4, &sym.value);
            u32(p + 8, &sym.size);
            const uint8_t info = bytes_[p + 12];
            // Binding is the high half and type the low half: 0x12 gives bind 1 (global) and type
            // 2 (function).
            sym.bind = static_cast<uint8_t>(info >> 4);
            sym.type = static_cast<uint8_t>(info & 0xF);
            u16(p + 14, &sym.section);
            sym.name = string_at(strings.offset + uint64_t{name}, strings_end);
            symbols_.push_back(std::move(sym));
        }
    }
    return true;
}

// The first match wins. The pointer refers into this object's section list, so it must not outlive
// it.
const ElfSection* ElfFile::section(const std::string& name) const {
    for (const ElfSection& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

std::optional<ElfSymbol> ElfFile::symbol(const std::string& name) const {
    std::optional<ElfSymbol> local;
    for (const ElfSymbol& s : symbols_) {
        if (s.name != name) continue;
        if (s.bind != kStbLocal) return s;
        if (!local) local = s;
    }
    return local;
}

std::vector<uint8_t> ElfFile::contents(const ElfSection& s) const {
    if (s.type == kShtNobits || static_cast<uint64_t>(s.offset) + s.size > bytes_.size()) return {};
    return {bytes_.begin() + s.offset, bytes_.begin() + s.offset + s.size};
}

// A section at 0x20000010 in a segment with vaddr 0x20000000 and paddr 0x08001000 loads at
// 0x08001010. Outside all loadable segments the run-time address is returned.
uint32_t ElfFile::load_address(const ElfSection& s) const {
    for (const ElfSegment& g : segments_)
        if (g.type == kPtLoad && s.addr >= g.vaddr && s.addr - g.vaddr < g.memsz) return g.paddr + (s.addr - g.vaddr);
    return s.addr;
}

std::optional<uint32_t> ElfFile::word_at(uint32_t address) const {
    for (const ElfSection& s : sections_) {
        // The whole word must fit: a section of 8 bytes accepts offsets 0 to 4. The size test
        // comes before `s.size - 4`, which would wrap for smaller sections.
        if (!s.allocated() || s.type == kShtNobits || s.size < 4 || address < s.addr || address - s.addr > s.size - 4)
            continue;
        uint32_t word = 0;
        if (u32(s.offset + uint64_t{address - s.addr}, &word)) return word;
    }
    return std::nullopt;
}

}  // namespace sim::arm

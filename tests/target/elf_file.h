// A small reader of the board's images (ELF32, little endian): sections, program headers and
// symbols, enough to check the memory image without depending on the binutils' text output.
#ifndef TESTS_TARGET_ELF_FILE_H
#define TESTS_TARGET_ELF_FILE_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace target {

constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShfWrite = 0x1;
constexpr uint32_t kShfAlloc = 0x2;
constexpr uint32_t kShfExec = 0x4;
constexpr uint32_t kPtLoad = 1;
constexpr uint8_t kStbLocal = 0;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStbWeak = 2;

struct Section {
    std::string name;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t addr = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t end() const { return addr + size; }
    bool allocated() const { return (flags & kShfAlloc) != 0; }
};

struct Segment {
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t vaddr = 0;
    uint32_t paddr = 0;
    uint32_t filesz = 0;
    uint32_t memsz = 0;
};

struct Symbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    uint8_t bind = 0;
    uint8_t type = 0;
    uint16_t section = 0;
};

class ElfFile {
public:
    explicit ElfFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        static constexpr uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
        if (bytes_.size() < 52 || std::memcmp(bytes_.data(), kMagic, 4) != 0)
            throw std::runtime_error(path + " is not an ELF file");
        if (bytes_[4] != 1 || bytes_[5] != 1) throw std::runtime_error(path + " is not ELF32 little endian");
        entry_ = u32(24);
        const uint32_t phoff = u32(28);
        const uint32_t shoff = u32(32);
        const uint16_t phentsize = u16(42);
        const uint16_t phnum = u16(44);
        const uint16_t shentsize = u16(46);
        const uint16_t shnum = u16(48);
        const uint16_t shstrndx = u16(50);
        for (uint16_t i = 0; i < phnum; ++i) {
            const uint32_t p = phoff + i * phentsize;
            segments_.push_back({u32(p), u32(p + 4), u32(p + 8), u32(p + 12), u32(p + 16), u32(p + 20)});
        }
        std::vector<uint32_t> name_offsets;
        for (uint16_t i = 0; i < shnum; ++i) {
            const uint32_t s = shoff + i * shentsize;
            name_offsets.push_back(u32(s));
            sections_.push_back({"", u32(s + 4), u32(s + 8), u32(s + 12), u32(s + 16), u32(s + 20)});
            links_.push_back(u32(s + 24));
        }
        for (size_t i = 0; i < sections_.size(); ++i)
            sections_[i].name = string_at(sections_.at(shstrndx).offset + name_offsets[i]);
        for (size_t i = 0; i < sections_.size(); ++i) {
            if (sections_[i].type != kShtSymtab) continue;
            const Section& strtab = sections_.at(links_[i]);
            for (uint32_t p = sections_[i].offset; p + 16 <= sections_[i].offset + sections_[i].size; p += 16) {
                const uint8_t info = bytes_.at(p + 12);
                symbols_.push_back({string_at(strtab.offset + u32(p)), u32(p + 4), u32(p + 8),
                                    static_cast<uint8_t>(info >> 4), static_cast<uint8_t>(info & 0xF), u16(p + 14)});
            }
        }
    }

    uint32_t entry() const { return entry_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Segment>& segments() const { return segments_; }

    const Section* section(const std::string& name) const {
        for (const Section& s : sections_)
            if (s.name == name) return &s;
        return nullptr;
    }

    // A global or weak symbol of that name if there is one, else a local one.
    std::optional<Symbol> symbol(const std::string& name) const {
        std::optional<Symbol> local;
        for (const Symbol& s : symbols_) {
            if (s.name != name) continue;
            if (s.bind != kStbLocal) return s;
            if (!local) local = s;
        }
        return local;
    }

    // The file contents of an allocated section that has them.
    std::vector<uint8_t> contents(const Section& s) const {
        if (s.type == kShtNobits) return {};
        return {bytes_.begin() + s.offset, bytes_.begin() + s.offset + s.size};
    }

    // Load address of a section: where its contents sit in flash (differs from addr for .data).
    uint32_t load_address(const Section& s) const {
        for (const Segment& g : segments_)
            if (g.type == kPtLoad && s.addr >= g.vaddr && s.addr < g.vaddr + g.memsz)
                return g.paddr + (s.addr - g.vaddr);
        return s.addr;
    }

    // A 32-bit word of the image at a run-time address inside a section with contents.
    uint32_t word_at(uint32_t address) const {
        for (const Section& s : sections_)
            if (s.allocated() && s.type != kShtNobits && address >= s.addr && address + 4 <= s.end())
                return u32(s.offset + (address - s.addr));
        throw std::out_of_range("no contents at address " + std::to_string(address));
    }

private:
    uint32_t u32(size_t at) const {
        if (at + 4 > bytes_.size()) throw std::out_of_range("ELF read past the end");
        return uint32_t(bytes_[at]) | uint32_t(bytes_[at + 1]) << 8 | uint32_t(bytes_[at + 2]) << 16 |
               uint32_t(bytes_[at + 3]) << 24;
    }
    uint16_t u16(size_t at) const {
        if (at + 2 > bytes_.size()) throw std::out_of_range("ELF read past the end");
        return static_cast<uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
    }
    std::string string_at(size_t at) const {
        std::string s;
        while (at < bytes_.size() && bytes_[at] != 0) s += static_cast<char>(bytes_[at++]);
        return s;
    }

    std::vector<uint8_t> bytes_;
    uint32_t entry_ = 0;
    std::vector<Section> sections_;
    std::vector<uint32_t> links_;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;
};

// Path of an image of the board build.
inline std::string board_file(const std::string& name) { return std::string(SERVO_BOARD_DIR) + "/" + name; }

}  // namespace target

#endif

// A reader of ELF32 little-endian files: program headers, section headers and symbols, every
// offset checked against the file. The ARM back end loads images through it; the image tests read
// the memory layout of the board images with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::arm {

constexpr uint16_t kEmArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShfWrite = 0x1;
constexpr uint32_t kShfAlloc = 0x2;
constexpr uint32_t kShfExec = 0x4;
constexpr uint8_t kStbLocal = 0;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStbWeak = 2;
constexpr uint8_t kSttNoType = 0;
constexpr uint8_t kSttObject = 1;
constexpr uint8_t kSttFunc = 2;

struct ElfSection {
    std::string name;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t addr = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t end() const { return addr + size; }
    bool allocated() const { return (flags & kShfAlloc) != 0; }
};

struct ElfSegment {
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t vaddr = 0;
    uint32_t paddr = 0;
    uint32_t filesz = 0;
    uint32_t memsz = 0;
};

struct ElfSymbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    uint8_t bind = 0;
    uint8_t type = 0;
    uint16_t section = 0;
};

class ElfFile {
public:
    // Null with a message in `error` when the bytes are not a well-formed ELF32 little-endian
    // file: a header, program header, section header or symbol that lies outside the file.
    static std::optional<ElfFile> parse(std::vector<uint8_t> bytes, std::string* error);

    uint16_t machine() const { return machine_; }
    uint32_t entry() const { return entry_; }
    const std::vector<ElfSection>& sections() const { return sections_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }

    const ElfSection* section(const std::string& name) const;
    // A global or weak symbol of that name if there is one, else a local one.
    std::optional<ElfSymbol> symbol(const std::string& name) const;
    // What the file holds for a segment or section (empty for a section without contents).
    const uint8_t* data(const ElfSegment& g) const { return bytes_.data() + g.offset; }
    std::vector<uint8_t> contents(const ElfSection& s) const;
    // Load address of a section: where its contents sit in flash (differs from addr for .data).
    uint32_t load_address(const ElfSection& s) const;
    // A 32-bit word at a run-time address inside an allocated section with contents.
    std::optional<uint32_t> word_at(uint32_t address) const;

private:
    explicit ElfFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    bool read(std::string* error);
    bool u32(uint64_t at, uint32_t* out) const;
    bool u16(uint64_t at, uint16_t* out) const;
    // The NUL-terminated string at `at`, up to `limit` (the end of its string table).
    std::string string_at(uint64_t at, uint64_t limit) const;

    std::vector<uint8_t> bytes_;
    uint16_t machine_ = 0;
    uint32_t entry_ = 0;
    std::vector<ElfSection> sections_;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;
};

}  // namespace sim::arm

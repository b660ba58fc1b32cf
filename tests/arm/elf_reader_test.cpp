// The ELF reader faces files users pass to --elf: a damaged file is refused with a message or
// read for what it holds, never read past its end (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arm/elf.h"
#include "arm/image.h"

namespace {

using sim::arm::ElfFile;

// Parses the board's servo.elf, then parses copies of the same bytes that were cut short or had
// words overwritten. The undamaged bytes supply the offsets at which the damage is done. A damaged
// copy must either be refused with a given message or still load, and one that loses its symbols
// must also go through the image loader. A file that cannot be opened yields an empty vector here,
// so the failure shows up in the calling test.
std::vector<uint8_t> board_image(const std::string& name) {
    std::ifstream in(std::string(SERVO_BOARD_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Neither helper checks bounds, so the caller must keep at + 4 within the vector. Copying with
// memcpy allows offsets that are not multiples of four, such as 50.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(ElfReaderTest, ReadsTheBoardImage) {
    std::string error;
    const auto elf = ElfFile::parse(board_image("servo.elf"), &error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(elf->machine(), sim::arm::kEmArm);
    ASSERT_NE(elf->section(".isr_vector"), nullptr);
    const auto reset = elf->symbol("Reset_Handler");
    ASSERT_TRUE(reset);
    // A Cortex-M reset vector has bit 0 set to mark Thumb code, so these comparisons hold only if
    // the symbol's value and the entry point keep that bit.
    EXPECT_EQ(elf->entry(), reset->value);
    // The reset vector, read back through the section that holds it.
    EXPECT_EQ(elf->word_at(0x08000004), reset->value);
    EXPECT_FALSE(elf->word_at(0x30000000));
}

TEST(ElfReaderTest, DamagedFilesAreRefusedOrReadForWhatTheyHold) {
    const std::vector<uint8_t> good = board_image("servo.elf");
    ASSERT_GT(good.size(), 1024u);
    // Bytes 28 and 32 of a 32-bit ELF header hold the file offsets of the program headers and the
    // section headers.
    const uint32_t phoff = get32(good, 28);
    const uint32_t shoff = get32(good, 32);
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;  // null: loads
        bool symbols;
    };
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)); };
    auto with = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        put32(b, at, v);
        return b;
    };
    // Segments load through the program headers, so damage there is fatal. Losing the section
    // headers costs only the symbols, and losing the section name table costs not even those. The
    // cuts land inside a structure: 40 of the header's 52 bytes, 10 of the first program header's
    // 32, and 20 bytes into the second 40-byte section header. The word at phoff + 4 is the first
    // segment's file offset.
    const Row rows[] = {
        {"cut inside the ELF header", cut(40), "truncated ELF header", false},
        {"cut inside the program headers", cut(phoff + 10), "truncated program headers", false},
        {"program headers beyond the end", with(28, 0xFFFFFFF0u), "truncated program headers", false},
        {"a segment beyond the end", with(phoff + 4, 0xFFFFFF00u), "runs past the end", false},
        {"section headers beyond the end", with(32, 0xFFFFFFF0u), nullptr, false},
        {"cut inside the section headers", cut(shoff + 60), nullptr, false},
        {"section name table index out of range", with(50, 0xFFFF), nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string error;
        const auto elf = ElfFile::parse(row.bytes, &error);
        if (row.error != nullptr) {
            EXPECT_FALSE(elf);
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(elf) << error;
        EXPECT_EQ(!elf->symbols().empty(), row.symbols);
        // What the loader makes of it: the flash image, with or without names.
        std::string load_error;
        const auto image = sim::arm::load_image_bytes(row.bytes, "damaged.elf", &load_error);
        ASSERT_TRUE(image) << load_error;
        // An object the image has no name for is looked up as 0.
        EXPECT_EQ(image->object("SystemCoreClock") != 0, row.symbols);
    }
}

TEST(ElfReaderTest, SymbolNamesStayInsideTheirStringTable) {
    std::vector<uint8_t> bytes = board_image("servo.elf");
    std::string error;
    const auto elf = ElfFile::parse(bytes, &error);
    ASSERT_TRUE(elf) << error;
    // Every symbol's name offset pointed past the end of the file.
    for (const auto& s : elf->sections()) {
        if (s.type != sim::arm::kShtSymtab) continue;
        // A symbol table entry is 16 bytes and begins with its name offset, so one word per entry
        // is replaced and the rest stays valid. The bound leaves out a partial entry at the end.
        for (uint32_t p = s.offset; p + 16 <= s.offset + s.size; p += 16) put32(bytes, p, 0x7FFFFFF0u);
    }
    const auto damaged = ElfFile::parse(bytes, &error);
    ASSERT_TRUE(damaged) << error;
    EXPECT_FALSE(damaged->symbols().empty());
    for (const auto& sym : damaged->symbols()) EXPECT_TRUE(sym.name.empty()) << sym.name;
}

}  // namespace

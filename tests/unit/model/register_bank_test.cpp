// The register bank: field access kinds, byte lanes, read-clear against peek, reset values, and
// the reports of unmodelled offsets, unmodelled fields and reserved bits.
#include <gtest/gtest.h>

#include "core/register_bank.h"

namespace {

using sim::Access;

// Each field gives its name, lowest bit, width and, where needed, its access kind and a flag that
// is false for a field not modelled. Bits that no field covers are reserved, such as CTRL bit 31.
// The table is a function-local static, built on first use and shared by every Toy.
const sim::RegisterLayout& layout() {
    static const sim::RegisterLayout l = {
        {0x00, "CTRL", 0x00000005, {{"EN", 0, 1}, {"MODE", 1, 3}, {"DMA", 8, 1, Access::ReadWrite, false}}},
        {0x04, "SR", 0x000000F0, {{"RDY", 0, 1, Access::ReadOnly}, {"W1C", 4, 2, Access::Write1Clear},
                                  {"W0C", 6, 2, Access::Write0Clear}}},
        {0x08, "CMD", 0, {{"GO", 0, 16, Access::WriteOnly}}},
        {0x0C, "DATA", 0x12345678, {{"DATA", 0, 32, Access::ReadClear}}},
        {0x10, "PRI", 0, {{"P0", 4, 4}, {"I0", 0, 4, Access::Ignored}, {"P1", 12, 4}, {"I1", 8, 4, Access::Ignored}}},
    };
    return l;
}

class Toy : public sim::BankedPeripheral {
public:
    Toy() : BankedPeripheral("TOY", 0x40000000u, 0x20, layout()) {}
    uint32_t last_written = 0;
    int writes = 0;

protected:
    // The hook is the way to see what was written to CMD, since its write-only field peeks as 0.
    void register_written(int r, const sim::RegisterBank::WriteResult& w) override {
        if (r == bank().find("CMD")) last_written = w.written;
        ++writes;
    }
};

struct Fixture : ::testing::Test {
    sim::Diagnostics diagnostics;
    Toy toy;
    // diagnostics is declared before toy, so it is destroyed after it and the pointer set here
    // stays valid for toy's whole life.
    void SetUp() override { toy.set_diagnostics(&diagnostics); }
};

struct WriteCase {
    const char* what;
    // value is right-aligned for its size, whatever lane offset selects.
    uint32_t offset, value, size;
    uint32_t word, expected;  // the word read back afterwards (by peek)
};

TEST_F(Fixture, FieldsFollowTheirAccessKind) {
    // In the 0xD0 row, bit 4 is 1 and clears its W1C flag, bit 5 is 0 and leaves its own, and bits
    // 6 and 7 are 1 and leave the W0C flags: 0xF0 becomes 0xE0.
    const WriteCase cases[] = {
        {"rw bits take the value, reserved ones stay 0", 0x00, 0xFFFF01FE, 4, 0x00, 0x0000010E},
        {"read-only bit ignores a write", 0x04, 0x000000C1, 4, 0x04, 0x000000F0},
        {"write 1 clears, 0 leaves", 0x04, 0x000000D0, 4, 0x04, 0x000000E0},
        {"write 0 clears, 1 leaves", 0x04, 0x00000080, 4, 0x04, 0x000000B0},
        {"write-only reads 0", 0x08, 0x0000BEEF, 4, 0x08, 0},
        {"ignored bits read 0", 0x10, 0x0000FFFF, 4, 0x10, 0x0000F0F0},
        {"a byte write reaches its lane only", 0x11, 0x000000A5, 1, 0x10, 0x0000A000},
        {"narrow writes to rc_w0 leave the other lanes' flags", 0x05, 0x00, 1, 0x04, 0x000000F0},
        {"and clear in their own lane", 0x04, 0x00, 1, 0x04, 0x00000030},
    };
    for (const auto& c : cases) {
        // Each expected value counts from the reset values; without this, flags cleared by one SR
        // row would still be clear in the next.
        toy.reset();
        toy.write(c.offset, c.value, c.size);
        EXPECT_EQ(toy.peek(c.word), c.expected) << c.what;
    }
}

TEST_F(Fixture, ReadClearClearsOnReadButNotOnPeekAndResetRestores) {
    EXPECT_EQ(toy.peek(0x0C), 0x12345678u);
    EXPECT_EQ(toy.read(0x0E, 2), 0x1234u);  // the upper lane: only it clears
    EXPECT_EQ(toy.peek(0x0C), 0x00005678u);
    EXPECT_EQ(toy.read(0x0C, 4), 0x00005678u);
    EXPECT_EQ(toy.read(0x0C, 4), 0u);
    toy.reset();
    EXPECT_EQ(toy.peek(0x0C), 0x12345678u);
    EXPECT_EQ(toy.peek(0x00), 0x00000005u);
}

TEST_F(Fixture, WriteOnlyValueReachesTheHookInItsLane) {
    // Offset 0x09 is byte 1 of CMD, so 0xAB arrives shifted left by 8.
    toy.write(0x09, 0xAB, 1);
    EXPECT_EQ(toy.last_written, 0xAB00u);
}

TEST_F(Fixture, UnmodelledOffsetsFieldsAndReservedBitsAreReportedByName) {
    EXPECT_EQ(toy.read(0x14, 4), 0u);
    toy.write(0x18, 1, 4);
    toy.write(0x00, 0x100, 4);        // DMA, not modelled
    // Bit 0 is EN, so only bit 31 appears in the report.
    toy.write(0x00, 0x80000001, 4);   // a reserved bit
    toy.write(0x00, 0x80000001, 4);   // once per register is enough
    toy.write(0x04, 0xFFFFFF00, 4);   // 1s beside rc_w0 flags are the usual clear idiom
    const auto& r = diagnostics.reports();
    // An assertion that stops the test, because the lines below index r[0] to r[3].
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].kind, sim::AccessReport::Kind::Unmodelled);
    EXPECT_EQ(r[0].address, 0x40000014u);
    EXPECT_FALSE(r[0].write);
    EXPECT_EQ(r[1].address, 0x40000018u);
    EXPECT_TRUE(r[1].write);
    EXPECT_EQ(r[2].detail, "TOY CTRL.DMA");
    EXPECT_EQ(r[3].kind, sim::AccessReport::Kind::Reserved);
    EXPECT_EQ(r[3].detail, "TOY CTRL reserved bits 0x80000000");
    // The two offsets and CTRL.DMA; the reserved-bit report is not counted.
    EXPECT_EQ(diagnostics.unmodelled().size(), 3u);
}

}  // namespace

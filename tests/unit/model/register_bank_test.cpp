// The register bank: field access kinds, byte lanes, read-clear against peek, reset values, and
// the reports of unmodelled offsets, unmodelled fields and reserved bits.
#include <gtest/gtest.h>

#include "core/register_bank.h"

namespace {

using sim::Access;

sim::BankLayout layout() {
    static constexpr sim::RegisterDef l[] = {
        {0x00, "CTRL", 0x00000005, {{"EN", 0, 1}, {"MODE", 1, 3}, {"DMA", 8, 1, Access::ReadWrite, false}}},
        {0x04, "SR", 0x000000F0, {{"RDY", 0, 1, Access::ReadOnly}, {"W1C", 4, 2, Access::Write1Clear},
                                  {"W0C", 6, 2, Access::Write0Clear}}},
        {0x08, "CMD", 0, {{"GO", 0, 16, Access::WriteOnly}}},
        {0x0C, "DATA", 0x12345678, {{"DATA", 0, 32, Access::ReadClear}}},
        {0x10, "PRI", 0, {{"P0", 4, 4}, {"I0", 0, 4, Access::Ignored}, {"P1", 12, 4}, {"I1", 8, 4, Access::Ignored}}},
    };
    static constexpr sim::PreparedLayout prepared(l);
    return {l, prepared};
}

// Every register with the hooks given: all of them, as a model that declares nothing, or none,
// as plain registers the bank serves alone. Its hooks count their calls and change nothing.
class Toy : public sim::BankedPeripheral {
public:
    explicit Toy(uint8_t hooks = sim::kAllHooks) : BankedPeripheral("TOY", 0x40000000u, 0x20, layout()) {
        for (size_t r = 0; r < layout().registers.size(); ++r) set_hooks(static_cast<int>(r), hooks);
    }
    uint32_t last_written = 0;
    int writes = 0;
    mutable int values = 0;
    int reads = 0;

protected:
    uint32_t register_value(int r) const override {
        ++values;
        return BankedPeripheral::register_value(r);
    }
    void register_read(int) override { ++reads; }
    void register_written(int r, const sim::RegisterBank::WriteResult& w) override {
        if (r == bank().find("CMD")) last_written = w.written;
        ++writes;
    }
};

struct Fixture : ::testing::Test {
    sim::Diagnostics diagnostics;
    Toy toy;
    Toy plain{sim::kNoHooks};
    void SetUp() override {
        toy.set_diagnostics(&diagnostics);
        plain.set_diagnostics(&diagnostics);
    }
};

struct WriteCase {
    const char* what;
    // value is right-aligned for its size, whatever lane offset selects.
    uint32_t offset, value, size;
    uint32_t word, expected;  // the word read back afterwards (by peek)
};

TEST_F(Fixture, FieldsFollowTheirAccessKind) {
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
    // A register without hooks follows the same rules as one that calls its model.
    for (Toy* t : {&toy, &plain}) {
        for (const auto& c : cases) {
            t->reset();
            t->write(c.offset, c.value, c.size);
            EXPECT_EQ(t->peek(c.word), c.expected) << c.what << (t == &plain ? " (no hooks)" : "");
            EXPECT_EQ(t->read(c.word, 4), c.expected) << c.what << (t == &plain ? " (no hooks)" : "");
        }
    }
}

TEST_F(Fixture, ReadClearClearsOnReadButNotOnPeekAndResetRestores) {
    for (Toy* t : {&toy, &plain}) {
        SCOPED_TRACE(t == &plain ? "no hooks" : "all hooks");
        EXPECT_EQ(t->peek(0x0C), 0x12345678u);
        EXPECT_EQ(t->read(0x0E, 2), 0x1234u);  // the upper lane: only it clears
        EXPECT_EQ(t->peek(0x0C), 0x00005678u);
        EXPECT_EQ(t->read(0x0C, 4), 0x00005678u);
        EXPECT_EQ(t->read(0x0C, 4), 0u);
        t->reset();
        EXPECT_EQ(t->peek(0x0C), 0x12345678u);
        EXPECT_EQ(t->peek(0x00), 0x00000005u);
    }
}

// A register calls what it declares and nothing else; peek always takes register_value.
TEST_F(Fixture, AnAccessCallsTheHooksItsRegisterDeclares) {
    struct Row {
        uint8_t hooks;
        int values, reads, writes;  // after a read, a write and a peek of CTRL
    };
    const Row rows[] = {
        {sim::kNoHooks, 1, 0, 0},   {sim::kValueHook, 2, 0, 0}, {sim::kReadHook, 1, 1, 0},
        {sim::kWriteHook, 1, 0, 1}, {sim::kAllHooks, 2, 1, 1},
    };
    for (const Row& r : rows) {
        Toy t(r.hooks);
        EXPECT_EQ(t.read(0x00, 4), 0x00000005u);
        t.write(0x00, 0x3, 4);
        EXPECT_EQ(t.peek(0x00), 0x00000003u);
        EXPECT_EQ(t.values, r.values) << "hooks " << int{r.hooks};
        EXPECT_EQ(t.reads, r.reads) << "hooks " << int{r.hooks};
        EXPECT_EQ(t.writes, r.writes) << "hooks " << int{r.hooks};
    }
}

TEST_F(Fixture, WriteOnlyValueReachesTheHookInItsLane) {
    // Offset 0x09 is byte 1 of CMD, so 0xAB arrives shifted left by 8.
    toy.write(0x09, 0xAB, 1);
    EXPECT_EQ(toy.last_written, 0xAB00u);
}

TEST_F(Fixture, UnmodelledOffsetsFieldsAndReservedBitsAreReportedByName) {
    for (Toy* t : {&toy, &plain}) {
        SCOPED_TRACE(t == &plain ? "no hooks" : "all hooks");
        diagnostics.clear();
        EXPECT_EQ(t->read(0x14, 4), 0u);
        t->write(0x18, 1, 4);
        t->write(0x00, 0x100, 4);       // DMA, not modelled
        t->write(0x00, 0x80000001, 4);  // a reserved bit
        t->write(0x00, 0x80000001, 4);  // once per register is enough
        t->write(0x04, 0xFFFFFF00, 4);  // 1s beside rc_w0 flags are the usual clear idiom
        t->write(0x00, 0x100, 4);       // an unmodelled field, though, every time
        const auto& r = diagnostics.reports();
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[0].kind, sim::AccessReport::Kind::Unmodelled);
        EXPECT_EQ(r[0].address, 0x40000014u);
        EXPECT_FALSE(r[0].write);
        EXPECT_EQ(r[1].address, 0x40000018u);
        EXPECT_TRUE(r[1].write);
        EXPECT_EQ(r[2].detail, "TOY CTRL.DMA");
        EXPECT_EQ(r[3].kind, sim::AccessReport::Kind::Reserved);
        EXPECT_EQ(r[3].detail, "TOY CTRL reserved bits 0x80000000");
        EXPECT_EQ(r[4].detail, "TOY CTRL.DMA");
        EXPECT_EQ(diagnostics.unmodelled().size(), 4u);
    }
}

}  // namespace

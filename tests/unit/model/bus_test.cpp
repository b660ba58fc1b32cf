// The bus's routing: a page one model covers whole is reached by index, the rest by a search, and
// both must find the same model, or none past a model's end.
#include <gtest/gtest.h>

#include "core/bus.h"
#include "core/register_bank.h"

namespace {

sim::BankLayout layout() {
    static constexpr sim::RegisterDef l[] = {{0x00, "DATA", 0, {{"DATA", 0, 32}}}};
    static constexpr sim::PreparedLayout prepared(l);
    return {l, prepared};
}

struct Toy : sim::BankedPeripheral {
    Toy(const char* name, uint32_t base, uint32_t size) : BankedPeripheral(name, base, size, layout()) {}
};

TEST(BusRouting, EachAddressReachesTheModelCoveringItOrNone) {
    sim::Diagnostics diagnostics;
    sim::Bus bus(diagnostics);
    Toy small("SMALL", 0x40005000, 0x10);   // the start of a 1 KiB page
    Toy whole("WHOLE", 0x40006000, 0x400);  // a page to itself
    Toy low("LOW", 0x40007000, 0x200);      // two halves of one page
    Toy high("HIGH", 0x40007200, 0x200);
    Toy core("CORE", 0xE000EF00, 4);  // a quarter of a 16-byte core page, as STIR
    for (Toy* t : {&small, &whole, &low, &high, &core}) bus.attach(*t);
    struct Row {
        uint32_t address;
        const Toy* model;  // nullptr: no device there
    };
    const Row rows[] = {
        {0x40005000, &small}, {0x40005010, nullptr}, {0x400053FC, nullptr}, {0x40006000, &whole},
        {0x400063FC, &whole}, {0x40007000, &low},    {0x40007200, &high},   {0xE000EF00, &core},
        {0xE000EF04, nullptr},
    };
    uint32_t value = 0x1000;
    for (const Row& r : rows) {
        diagnostics.clear();
        ++value;
        bus.write(r.address, value, 4);
        const uint32_t read = bus.read(r.address, 4);
        uint32_t offset = 0;
        EXPECT_EQ(bus.find(r.address, &offset), r.model) << std::hex << r.address;
        if (r.model != nullptr) {
            // The model's own register at its base, or its own report of an offset it lacks.
            const bool reg = offset == 0;
            EXPECT_EQ(read, reg ? value : 0u) << std::hex << r.address;
            EXPECT_EQ(diagnostics.reports().size(), reg ? 0u : 2u) << std::hex << r.address;
            if (reg) {
                EXPECT_EQ(bus.peek(r.address), value) << std::hex << r.address;
            }
        } else {
            EXPECT_EQ(read, 0u) << std::hex << r.address;
            ASSERT_EQ(diagnostics.reports().size(), 2u) << std::hex << r.address;
            EXPECT_EQ(diagnostics.reports()[0].detail, "no device") << std::hex << r.address;
        }
    }
}

}  // namespace

namespace {

// The bus makes a plain register's accesses on the stored word itself: they must come out as the
// model's own do. Two models with one layout, one serving its registers from the bank alone, the
// other taking every access through its own read() and write() (as a model declares that
// overrides them), meet the same accesses; values, stored words and reports must agree.
sim::BankLayout fields_layout() {
    using sim::Access;
    static constexpr sim::RegisterDef l[] = {
        {0x00, "CTRL", 0x00000005, {{"EN", 0, 1}, {"MODE", 1, 3}, {"DMA", 8, 1, Access::ReadWrite, false}}},
        {0x04, "SR", 0x000000F0, {{"RDY", 0, 1, Access::ReadOnly}, {"W1C", 4, 2, Access::Write1Clear},
                                  {"W0C", 6, 2, Access::Write0Clear}}},
        {0x08, "CMD", 0, {{"GO", 0, 16, Access::WriteOnly}}},
        {0x0C, "DATA", 0x12345678, {{"DATA", 0, 32, Access::ReadClear}}},
        {0x10, "IN", 0x5A5AA5A5, {{"IN", 0, 16, Access::ReadOnly}}},  // the stored word beyond the field reads 0
    };
    static constexpr sim::PreparedLayout prepared(l);
    return {l, prepared};
}

class Plain : public sim::BankedPeripheral {
public:
    Plain(const char* name, uint32_t base, bool routed) : BankedPeripheral(name, base, 0x400, fields_layout()) {
        for (size_t r = 0; r < fields_layout().registers.size(); ++r) set_hooks(static_cast<int>(r), sim::kNoHooks);
        if (routed) route_through_model(sim::kDirectRead | sim::kDirectWrite);
    }
    uint32_t read(uint32_t offset, uint32_t size) override {
        ++model_reads;
        return BankedPeripheral::read(offset, size);
    }
    void write(uint32_t offset, uint32_t value, uint32_t size) override {
        ++model_writes;
        BankedPeripheral::write(offset, value, size);
    }
    // A register's hooks switched on while the model runs, and the declaration of overrides.
    void hook(int r) { set_hooks(r, sim::kAllHooks); }
    using BankedPeripheral::route_through_model;
    int model_reads = 0;
    int model_writes = 0;
    int hooked_writes = 0;

protected:
    void register_written(int, const sim::RegisterBank::WriteResult&) override { ++hooked_writes; }
};

struct DirectAccess : ::testing::Test {
    static constexpr uint32_t kDirectBase = 0x40010000;
    static constexpr uint32_t kRoutedBase = 0x40010400;
    sim::Diagnostics diagnostics;
    sim::Bus bus{diagnostics};
    Plain direct{"TOY", kDirectBase, false};
    Plain routed{"TOY", kRoutedBase, true};
    uint32_t enable = 1;  // both models' clock gate
    DirectAccess() {
        sim::Peripheral* const both[] = {&direct, &routed};
        bus.attach(both);
        direct.set_clock_gate(&enable, 1);
        routed.set_clock_gate(&enable, 1);
    }
    static uint32_t alias(uint32_t address, uint32_t bit) {
        return 0x42000000u + (address - 0x40000000u) * 32u + bit * 4u;
    }

    struct Access {
        const char* what;
        bool write;
        uint32_t offset;  // from the model's base
        uint32_t value;
        uint32_t size;
        int alias_bit = -1;  // >= 0: through the bit-band alias, that bit of the word at `offset`
    };
    // The access on both models; what each read returned, and the reports each made since the last.
    void check(const Access& a) {
        SCOPED_TRACE(a.what);
        uint32_t results[2] = {};
        std::vector<sim::AccessReport> reports[2];
        const uint32_t bases[2] = {kDirectBase, kRoutedBase};
        for (int m = 0; m < 2; ++m) {
            const uint32_t address = a.alias_bit >= 0 ? alias(bases[m] + a.offset, a.alias_bit) : bases[m] + a.offset;
            diagnostics.clear();
            if (a.write)
                bus.write(address, a.value, a.size);
            else
                results[m] = bus.read(address, a.size);
            reports[m] = diagnostics.reports();
        }
        EXPECT_EQ(results[0], results[1]);
        ASSERT_EQ(reports[0].size(), reports[1].size());
        for (size_t i = 0; i < reports[0].size(); ++i) {
            EXPECT_EQ(reports[0][i].kind, reports[1][i].kind);
            EXPECT_EQ(reports[0][i].address - kDirectBase, reports[1][i].address - kRoutedBase);
            EXPECT_EQ(reports[0][i].value, reports[1][i].value);
            EXPECT_EQ(reports[0][i].detail, reports[1][i].detail);
        }
        for (uint32_t offset = 0; offset <= 0x10; offset += 4)
            EXPECT_EQ(direct.peek(offset), routed.peek(offset)) << "offset " << offset;
    }
};

TEST_F(DirectAccess, PlainRegistersBehaveAsTheModelsOwnAccesses) {
    const Access accesses[] = {
        {"a word read", false, 0x00, 0, 4},
        {"rw bits taken, reserved ones reported once", true, 0x00, 0xFFFF01FE, 4},
        {"and not again", true, 0x00, 0x8000000A, 4},
        {"an unmodelled field reported every time", true, 0x00, 0x100, 4},
        {"a read-only register ignores the write", true, 0x10, 0xFFFF, 4},
        {"and reads its value", false, 0x10, 0, 4},
        {"write 1 clears", true, 0x04, 0x000000D0, 4},
        {"write 0 clears", true, 0x04, 0x00000080, 4},
        {"a write-only register reads 0", true, 0x08, 0xBEEF, 4},
        {"and reads 0", false, 0x08, 0, 4},
        {"an alias write to a register that clears on read", true, 0x0C, 1, 4, 0},
        {"a read that clears", false, 0x0C, 0, 4},
        {"cleared", false, 0x0C, 0, 4},
        {"a byte write", true, 0x01, 0xFF, 1},
        {"a half-word read", false, 0x12, 0, 2},
        {"an unaligned word read", false, 0x02, 0, 4},
        {"an offset with no register", false, 0x14, 0, 4},
        {"and a write there", true, 0x3FC, 7, 4},
        {"an alias read of a set bit", false, 0x10, 0, 4, 0},
        {"and of a clear one", false, 0x10, 0, 4, 1},
        {"and of a stored bit beyond the fields", false, 0x10, 0, 4, 17},
        {"an alias write setting a bit", true, 0x00, 1, 4, 3},
        {"and clearing one", true, 0x00, 0, 4, 0},
        {"an alias write into reserved bits", true, 0x00, 1, 4, 31},
        {"an alias write of an unmodelled field", true, 0x00, 1, 4, 8},
        {"an alias write to rc_w1 flags", true, 0x04, 1, 4, 4},
        {"an alias byte read", false, 0x10, 0, 1, 2},
    };
    for (const Access& a : accesses) check(a);
    EXPECT_GT(routed.model_reads, 0);
    EXPECT_GT(routed.model_writes, 0);
}

TEST_F(DirectAccess, AnUnclockedModelIgnoresWritesAndReadsZeroWithAReport) {
    bus.write(kDirectBase, 0x3, 4);
    bus.write(kRoutedBase, 0x3, 4);
    enable = 0;
    const Access accesses[] = {
        {"a word write", true, 0x00, 0xE, 4}, {"a word read", false, 0x00, 0, 4},
        {"an alias write", true, 0x00, 1, 4, 2}, {"an alias read", false, 0x00, 0, 4, 0},
    };
    for (const Access& a : accesses) {
        check(a);
        // An alias write reads the word and writes it: both are reported.
        const size_t expected = a.write && a.alias_bit >= 0 ? 2u : 1u;
        ASSERT_EQ(diagnostics.reports().size(), expected) << a.what;
        for (const sim::AccessReport& r : diagnostics.reports())
            EXPECT_EQ(r.kind, sim::AccessReport::Kind::ClockOff) << a.what;
    }
    enable = 1;
    EXPECT_EQ(bus.read(kDirectBase, 4), 0x3u);
}

// A hook switched on as the model runs is called from then on, and a watch sees every write.
TEST_F(DirectAccess, HooksDeclaredLaterAndWatchesAreHonoured) {
    direct.hook(0);
    bus.write(kDirectBase, 0x2, 4);
    bus.write(alias(kDirectBase, 0), 1, 4);
    EXPECT_EQ(direct.hooked_writes, 2);
    direct.hook(4);
    const int reads = direct.model_reads;
    EXPECT_EQ(bus.read(kDirectBase + 0x10, 4), 0xA5A5u);
    EXPECT_EQ(bus.read(alias(kDirectBase + 0x10, 0), 4), 1u);
    EXPECT_EQ(direct.model_reads, reads + 2);

    std::vector<uint32_t> seen;
    bus.watch_writes(kRoutedBase, [&](uint32_t, uint32_t v) { seen.push_back(v); });
    routed.route_through_model(0);  // its registers plain too: only the watch keeps them off the direct path
    bus.write(kRoutedBase, 0x4, 4);
    bus.write(alias(kRoutedBase, 0), 1, 4);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x4, 0x5}));
}

// A hooked register whose model takes its aligned word writes itself gets them, and only them,
// while the model is clocked and no watch looks on; every other write goes the model's write().
class OwnWordWrites : public sim::BankedPeripheral {
public:
    explicit OwnWordWrites(uint32_t base) : BankedPeripheral("OWN", base, 0x400, fields_layout()) {
        set_hooks(0, sim::kWriteHook);  // CTRL: its reads stay direct
        for (int r = 1; r < 5; ++r) set_hooks(r, sim::kNoHooks);
    }
    WordWrite word_write(uint32_t offset) override { return offset == 0 ? &own : nullptr; }
    void write(uint32_t offset, uint32_t value, uint32_t size) override {
        writes.push_back({offset, value, size});
        BankedPeripheral::write(offset, value, size);
    }
    struct Seen {
        uint32_t offset, value, size;
        bool operator==(const Seen&) const = default;
    };
    std::vector<uint32_t> own_writes;
    std::vector<Seen> writes;
    int model_reads = 0;
    uint32_t read(uint32_t offset, uint32_t size) override {
        ++model_reads;
        return BankedPeripheral::read(offset, size);
    }

private:
    static void own(Peripheral& p, uint32_t value) {
        auto& self = static_cast<OwnWordWrites&>(p);
        self.own_writes.push_back(value);
        self.BankedPeripheral::write(0, value, 4);
    }
};

TEST(BusWordWriters, OnlyAlignedClockedUnwatchedWordWritesReachTheModelsOwnHandler) {
    constexpr uint32_t kBase = 0x40011000;
    sim::Diagnostics diagnostics;
    sim::Bus bus(diagnostics);
    OwnWordWrites own(kBase);
    uint32_t enable = 1;
    own.set_clock_gate(&enable, 1);
    bus.attach(own);
    using Seen = OwnWordWrites::Seen;
    bus.write(kBase, 0x3, 4);
    EXPECT_EQ(own.own_writes, std::vector<uint32_t>{0x3});
    EXPECT_EQ(bus.read(kBase, 4), 0x3u);
    EXPECT_EQ(own.model_reads, 0) << "its reads stay direct";
    bus.write(kBase + 1, 0x5, 4);  // an unaligned word
    bus.write(kBase, 0x7, 1);      // a byte
    bus.write(kBase + 8, 0x10, 4);  // a plain register of its page: direct
    bus.write(DirectAccess::alias(kBase, 3), 1, 4);
    EXPECT_EQ(own.own_writes, std::vector<uint32_t>{0x3});
    ASSERT_EQ(own.writes.size(), 3u);
    EXPECT_EQ(own.writes[0], (Seen{1, 0x5, 4}));
    EXPECT_EQ(own.writes[1], (Seen{0, 0x7, 1}));
    EXPECT_EQ(own.writes[2].offset, 0u) << "the alias's read-modify-write of the word";
    EXPECT_EQ(own.writes[2].value & 0x8u, 0x8u);
    enable = 0;
    diagnostics.clear();
    bus.write(kBase, 0x1, 4);
    EXPECT_EQ(own.own_writes, std::vector<uint32_t>{0x3});
    ASSERT_EQ(diagnostics.reports().size(), 1u);
    EXPECT_EQ(diagnostics.reports()[0].kind, sim::AccessReport::Kind::ClockOff);
    enable = 1;
    std::vector<uint32_t> watched;
    bus.watch_writes(kBase, [&](uint32_t, uint32_t v) { watched.push_back(v); });
    bus.write(kBase, 0x9, 4);
    EXPECT_EQ(own.own_writes, std::vector<uint32_t>{0x3});
    EXPECT_EQ(watched, std::vector<uint32_t>{0x9});
    EXPECT_EQ(own.writes.back(), (Seen{0, 0x9, 4}));
    EXPECT_EQ(bus.read(kBase, 4), 0x9u);
}

}  // namespace

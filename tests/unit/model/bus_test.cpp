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

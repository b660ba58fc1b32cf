// The board's records and their text: a record's fields kept inline or on the heap, and the
// fixed-point numbers of the timeline against the C library's printf they must equal.
#include "core/records.h"
#include "trace/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using sim::TimelineField;
using sim::TimelineFields;

constexpr const char* kKeys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9",
                                 "k10", "k11", "k12", "k13", "k14", "k15", "k16", "k17", "k18", "k19"};

// Field i: key k<i>; every third a text long enough to live on the heap, the others integers.
TimelineFields make_fields(size_t n) {
    TimelineFields fields;
    for (size_t i = 0; i < n; ++i) {
        if (i % 3 == 0)
            fields.emplace_back(kKeys[i], std::string(20 + i, static_cast<char>('a' + i)));
        else
            fields.push_back({kKeys[i], static_cast<int64_t>(i * 7)});
    }
    return fields;
}

void expect_fields(const TimelineFields& fields, size_t n, const char* what) {
    ASSERT_EQ(fields.size(), n) << what;
    size_t i = 0;
    for (const TimelineField& f : fields) {
        EXPECT_EQ(f.key, kKeys[i]) << what << ", field " << i;
        if (i % 3 == 0)
            EXPECT_EQ(std::get<std::string>(f.value), std::string(20 + i, static_cast<char>('a' + i))) << what;
        else
            EXPECT_EQ(std::get<int64_t>(f.value), static_cast<int64_t>(i * 7)) << what;
        ++i;
    }
}

TEST(TimelineFields, KeepOrderAndValuesInlineAndOnceTheyOverflow) {
    constexpr size_t kInline = TimelineFields::kInline;
    for (const size_t n : {size_t{0}, size_t{1}, kInline - 1, kInline, kInline + 1, size_t{20}}) {
        SCOPED_TRACE(n);
        TimelineFields original = make_fields(n);
        expect_fields(original, n, "built");
        const TimelineFields copy = original;
        expect_fields(copy, n, "copied");
        TimelineFields moved = std::move(original);
        expect_fields(moved, n, "moved");
        TimelineFields assigned = make_fields(kInline + 3);  // the other side of the boundary first
        assigned = copy;
        expect_fields(assigned, n, "copy-assigned");
        TimelineFields move_assigned = make_fields(2);
        move_assigned = std::move(moved);
        expect_fields(move_assigned, n, "move-assigned");
        // A record that grows after a copy: the copy does not change.
        TimelineFields grown = copy;
        grown.push_back({kKeys[n % 20], true});
        EXPECT_EQ(grown.size(), n + 1);
        expect_fields(copy, n, "copy after the original grew");
    }
}

// A run of adds and hold moves through every way a record goes: delivered at once, waiting for
// the hold, inserted before later ones, let out at its add, and added by the sink meanwhile (both
// while records are let out and from a record delivered at once). Built in place with open() and
// close(), or kept by their part and added with add_kept() (the part changing it right after, as
// at its next change), the records must come out as add() has them, in the same order with the
// same fields.
enum class Adding { add, in_place, kept };
std::vector<std::string> deliveries(Adding how) {
    sim::Timeline timeline;
    const int hold = timeline.add_hold();
    std::vector<std::string> out;
    std::map<std::string, sim::TimelineRecord> kept;  // a part's record per kind
    const auto add = [&](sim::Ticks at, const char* kind) {
        if (how == Adding::in_place) {
            sim::TimelineFields& fields = timeline.open(at, kind).fields;
            fields.emplace_back("n", static_cast<int64_t>(at));
            fields.emplace_back("text", std::string(30, kind[0]));
            timeline.close();
        } else if (how == Adding::kept) {
            sim::TimelineRecord& r = kept[kind];
            r = {at, kind, {{"n", static_cast<int64_t>(at)}, {"text", std::string(30, kind[0])}}};
            timeline.add_kept(r);
            r.at = 99;
            r.fields[0].value = int64_t{-1};
            std::get<std::string>(r.fields[1].value) = "changed";
        } else {
            timeline.add({at, kind, {{"n", static_cast<int64_t>(at)}, {"text", std::string(30, kind[0])}}});
        }
    };
    timeline.set_sink([&](const sim::TimelineRecord& r) {
        out.push_back(std::string(r.kind) + "@" + std::to_string(r.at) + ":" + std::to_string(r.integer("n")) + ":" +
                      r.text("text"));
        if (r.kind == "A") add(6, "G");   // from a record delivered at once
        if (r.kind == "C") add(16, "E");  // while waiting records are let out
    });
    // "|" after each step: what each step let out.
    timeline.set_hold(hold, 10);
    add(5, "A");
    out.push_back("|");
    add(20, "B");
    out.push_back("|");
    add(15, "C");
    out.push_back("|");
    add(8, "D");
    out.push_back("|");
    timeline.set_hold(hold, 30);
    out.push_back("|");
    add(40, "F");
    out.push_back("|");
    timeline.flush();
    return out;
}

TEST(Timeline, RecordsBuiltInPlaceOrKeptComeOutAsAdded) {
    const std::vector<std::string> added = deliveries(Adding::add);
    // What the sink adds while records are let out comes after those let out with it.
    const std::vector<std::string> want = {"A", "G", "|", "|", "|", "D", "|", "C", "B", "E", "|", "|", "F"};
    ASSERT_EQ(added.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(added[i].substr(0, 1), want[i]) << added[i];
    EXPECT_EQ(deliveries(Adding::in_place), added);
    EXPECT_EQ(deliveries(Adding::kept), added);
}

// is_named compares in words that overlap: a difference in any byte of any length shows.
TEST(TimelineRecord, NamesDifferInAnyByte) {
    for (size_t n = 0; n <= 20; ++n) {
        std::string name;
        for (size_t i = 0; i < n; ++i) name += static_cast<char>('a' + i);
        EXPECT_TRUE(sim::is_named(std::string(name), name)) << n;
        EXPECT_FALSE(sim::is_named(name + "x", name)) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string other = name;
            other[i] = 'Z';
            EXPECT_FALSE(sim::is_named(other, name)) << n << " at " << i;
        }
    }
}

TEST(TimelineRecord, LooksUpFieldsByKey) {
    const sim::TimelineRecord r{5, "servo", {{"compare", int64_t{15}}, {"duty", 2.99}, {"held", std::string("low")},
                                             {"lit", true}}};
    EXPECT_EQ(r.integer("compare"), 15);
    EXPECT_EQ(r.number("compare"), 15.0);
    EXPECT_EQ(r.number("duty"), 2.99);
    EXPECT_EQ(r.integer("lit"), 1);
    EXPECT_EQ(r.text_view("held"), "low");
    EXPECT_EQ(r.find("angle"), nullptr);
    EXPECT_EQ(r.integer("angle"), 0);
    EXPECT_EQ(r.text_view("compare"), "");  // not a text
}

std::string printf_fixed(double v, int precision) {
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", precision, v);
    return text;
}
std::string ours_fixed(double v, int precision) {
    char text[sim::kFixedTextMax];
    return {text, sim::put_fixed(text, v, precision)};
}

TEST(FixedText, IsWhatPrintfGivesForTrickyValues) {
    const double cases[] = {
        0.0, -0.0, 1.0, 0.05, 0.25, 0.125, 0.375, 2.5, 0.0625, 1.0005, 1.0015, 999.95, 9.995, 0.45,  // ties, near-ties
        173.68055555555554, 17.403, 347.4, 2.99, 1.0 / 3, 2.0 / 3,                                   // a servo's numbers
        0.0004999, 0.0005, 0.00049999999999999999, std::numeric_limits<double>::denorm_min(),        // tiny
        std::numeric_limits<double>::min(), 1e-300, 0.000123,
        999999999999999.9, 1e15, 1e15 + 0.5, 4503599627370495.5, 9007199254740993.0, 1e300,         // large
        -0.05, -1.25, -173.68, -1e-9,                                                                // negative
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
    };
    for (const double v : cases)
        for (int precision = 0; precision <= 6; ++precision)
            EXPECT_EQ(ours_fixed(v, precision), printf_fixed(v, precision)) << v << " with " << precision;
    std::mt19937_64 random(11);  // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    std::uniform_int_distribution<int> decade(-8, 16);
    for (int i = 0; i < 300000; ++i) {
        // Over twenty-four decades; every other one a multiple of a power of two, which ties often.
        double v = std::ldexp(static_cast<double>(random() >> 11), -53) * std::pow(10.0, decade(random));
        if (i % 2 == 0) v = std::ldexp(std::round(std::ldexp(v, 12)), -12);
        const int precision = 1 + i % 3;
        ASSERT_EQ(ours_fixed(v, precision), printf_fixed(v, precision)) << v << " with " << precision;
    }
}

std::string printf_general_9(double v) {
    char text[512];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}
std::string ours_general_9(double v) {
    char text[sim::kFixedTextMax];
    return {text, sim::put_general_9(text, v)};
}

TEST(GeneralText, IsWhatPrintfGivesForTrickyValues) {
    const double cases[] = {
        0.0, -0.0, 0.1, 0.09999999999, 0.099999999999, 1.0, 2.5, 10.0, 173.68055555555554, 17.403, 2.99,
        0.123456789, 0.1234567895, 1.000000005, 1.0000000050000001, 999999999.0, 999999999.4, 999999999.5,
        99999999.95, 9.9999999949, 9.999999995, 100000000.0, 123456789.5, 1e9, 1e9 + 0.5, 3600.0, 0.030871,
        1e-5, 1e-300, 1e300, -173.68, -1e-9, std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
    };
    for (const double v : cases) EXPECT_EQ(ours_general_9(v), printf_general_9(v)) << v;
    std::mt19937_64 random(12);  // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    std::uniform_int_distribution<int> decade(-3, 11);
    for (int i = 0; i < 300000; ++i) {
        // Every third value a short binary fraction, whose ninth digit is often an exact half.
        double v = std::ldexp(static_cast<double>(random() >> 11), -53) * std::pow(10.0, decade(random));
        if (i % 3 == 0) v = std::ldexp(std::round(std::ldexp(v, 20)), -20);
        ASSERT_EQ(ours_general_9(v), printf_general_9(v)) << v;
    }
}

}  // namespace

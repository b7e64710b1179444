// The exports' numbers: the same text as the library's shortest fixed
// conversion for every double, on the fast path and off it.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "server/export/export_number.h"

namespace {

std::string Written(double value) {
    char text[kExportNumberLength];
    return std::string(text, WriteExportNumber(value, text));
}

std::string Shortest(double value) {
    char text[kExportNumberLength];
    std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, static_cast<size_t>(result.ptr - text));
}

TEST(ExportNumber, EdgesAsTheShortestText) {
    const struct {
        double value;
        const char* text;
    } kCases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {48.1173, "48.1173"},
        {-33.8688, "-33.8688"},
        {180.0, "180"},
        {0.0000001, "0.0000001"},
        {-0.0000001, "-0.0000001"},
        {0.00000005, "0.00000005"},  // eight decimals: off the fast path
        {99999999.9999999, "99999999.9999999"},
        {100000000.0, "100000000"},  // at the fast path's limit
        {6.3000002, "6.3000002"},
        {static_cast<double>(6.3f), "6.300000190734863"},  // a float's noise
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1000000000000000000000"},
    };
    for (const auto& c : kCases) EXPECT_EQ(Written(c.value), c.text) << c.value;
    EXPECT_EQ(Written(std::numeric_limits<double>::infinity()), Shortest(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(Written(std::numeric_limits<double>::denorm_min()), Shortest(std::numeric_limits<double>::denorm_min()));
    EXPECT_EQ(Written(std::numeric_limits<double>::max()), Shortest(std::numeric_limits<double>::max()));
}

TEST(ExportNumber, AgreesWithTheLibraryOnManyValues) {
    std::mt19937_64 random(20270102);
    std::uniform_int_distribution<int64_t> units(-999999999999999LL, 999999999999999LL);
    std::uniform_int_distribution<int> decimals(0, 9);
    std::uniform_int_distribution<uint64_t> bits;
    for (int i = 0; i < 300000; ++i) {
        // Decimals as a device sends them, the neighbours of such values,
        // and doubles of any bit pattern.
        double value = static_cast<double>(units(random) % 10000000000LL) / std::pow(10.0, decimals(random));
        if (i % 3 == 1) value = std::nextafter(value, i % 2 ? 1e300 : -1e300);
        if (i % 3 == 2) {
            uint64_t pattern = bits(random);
            std::memcpy(&value, &pattern, sizeof value);
            if (!std::isfinite(value)) continue;
        }
        ASSERT_EQ(Written(value), Shortest(value)) << i;
    }
}

}  // namespace

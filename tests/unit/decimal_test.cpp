#include <gtest/gtest.h>

#include <clocale>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdlib>

#include "text/decimal.h"

namespace {

TEST(Decimal, IntegersReadLikeStrtolWith32BitLimits) {
    struct Row {
        const char* text;
        int32_t value;
    };
    const Row rows[] = {
        {"", 0},          {"abc", 0},       {"  42", 42},         {"\t-17x", -17},
        {"+9600 baud", 9600}, {"545.4", 545}, {"-12.7", -12},     {"0000", 0},
        {"- 5", 0},       {"--5", 0},       {"2147483647", 2147483647},
        {"2147483648", 2147483647},         {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN}, {"99999999999999999999", INT32_MAX},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ParseDecimalInteger(row.text), row.value) << row.text;
        EXPECT_EQ(ParseDecimalInteger(row.text, std::strlen(row.text)), row.value) << row.text << " in place";
    }
    EXPECT_EQ(ParseDecimalInteger(L" 3600\r\n"), 3600);
    EXPECT_EQ(ParseDecimalInteger(L"-5"), -5);
    EXPECT_EQ(ParseDecimalInteger(static_cast<const char*>(nullptr)), 0);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bit for bit, so -0 and +0 differ, and every NaN is as good as another;
// the terminated text and the same text read in place.
void ExpectLikeStrtod(const char* text) {
    double expected = std::strtod(text, nullptr);
    double actuals[2] = {ParseDecimalNumber(text), ParseDecimalNumber(text, std::strlen(text))};
    for (double actual : actuals) {
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(actual)) << text;
        } else {
            EXPECT_TRUE(SameBits(actual, expected)) << text << ": " << actual << " for " << expected;
        }
    }
}

TEST(Decimal, NumbersReadLikeStrtodInTheCLocale) {
    const char* texts[] = {
        "4807.038", "0", "", "abc", " -12.5", "+3.25e2", "1e-3", ".5", "5.", "054.7", "12,5",
        "1.2.3", "7e", "7e+", "00530.1234", "-0", "-0.0", "0.1", "123456789.123456789",
        "9007199254740992", "9007199254740993", "12345678901234567890", "0.0000000000000000000001",
        "1.7976931348623157e308", "4.9e-324", "1e-310", "1e400", "-1e400", "1e-400", "-1e-400",
        // Hex: an underflow is 0, an overflow infinity; "0x" alone is 0 with its sign.
        "0x1A", "0x", "-0x", "-0xg", "0x1.8p1", "0x1p-1074", "0x1p-2000", "-0x1p-2000", "0x0.0001p-1070",
        "0x1p2000", "-0x1p2000", "0x-1",
        // "0x" followed by what would read as a number of its own is 0.
        "0xinf", "-0xinf", "0xnan", "0xinfinity", "0x.", "0x.p1", "0x.8",
        "inf", "-Infinity", "nan", "-nan",
    };
    for (const char* text : texts) ExpectLikeStrtod(text);
}

// Exponent forms that strtod does not take as an exponent, and exponents at
// and past the 32-bit limits, where the number's own digits still decide
// between infinity and 0. Every entry point gives strtod's bits, whatever
// the width of long.
TEST(Decimal, ExponentsAtTheEdgesReadAsStrtodDoes) {
    struct Row {
        const char* text;
        double value;
    };
    const Row rows[] = {
        // Two signs are no exponent: the number ends before its mark.
        {"0x1p+-1", 1.0},        {"0X1P+-1", 1.0},       {"0x1p+-2000", 1.0},   {"0x1p+-100", 1.0},
        {"-0x1.8P+-1", -1.5},    {"0x1p-+1", 1.0},       {"0x1p--1", 1.0},      {"0x1p++1", 1.0},
        {"0x1p+", 1.0},          {"0x1p-", 1.0},         {"0x1p", 1.0},         {"0x1p+-", 1.0},
        {"1e+-5", 1.0},          {"1E-+5", 1.0},         {"2.5e+-400", 2.5},    {"1e+", 1.0},
        {"0x1p+1", 2.0},         {"0x1p-1", 0.5},
        // The exponent saturates; the digits' place is added beyond 32 bits.
        {"10e2147483647", HUGE_VAL},     {"-10e2147483647", -HUGE_VAL},  {"99e99999999999", HUGE_VAL},
        {"0x10p2147483647", HUGE_VAL},   {"0xffp2147483647", HUGE_VAL},  {"0.0001e99999999999", HUGE_VAL},
        {"0.01e-2147483648", 0.0},       {"-0.01e-2147483648", -0.0},    {"1e-99999999999", 0.0},
        {"0x0.01p-2147483648", 0.0},     {"100e-2147483648", 0.0},       {"0x1p-99999999999", 0.0},
    };
    for (const Row& row : rows) {
        size_t length = std::strlen(row.text);
        double actuals[3] = {ParseDecimalNumber(row.text), ParseDecimalNumber(row.text, length),
                             ParseDecimalNumberIn(row.text, length)};
        for (double actual : actuals) {
            EXPECT_TRUE(SameBits(actual, row.value)) << row.text << ": " << actual << " for " << row.value;
        }
        // The table is the C library's own answer, on both platforms.
        EXPECT_TRUE(SameBits(std::strtod(row.text, nullptr), row.value)) << row.text << " by strtod";
    }
}

// No number after the sign is +0, as glibc's strtod has it (the Windows
// C runtime keeps the sign, so the rule is written out here).
TEST(Decimal, NoNumberAfterTheSignIsPlusZero) {
    const char* texts[] = {"-", "-x", "+", "-.", "-.e1", ".", "+-5"};
    for (const char* text : texts) {
        EXPECT_TRUE(SameBits(ParseDecimalNumber(text), 0.0)) << text;
        EXPECT_TRUE(SameBits(ParseDecimalNumber(text, std::strlen(text)), 0.0)) << text << " in place";
    }
}

// The exact path for plain decimals (mantissa and a power of ten) against
// strtod on many numbers of every length a field can hold.
TEST(Decimal, PlainDecimalsMatchStrtodBitForBit) {
    uint64_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<unsigned>(seed >> 33);
    };
    char text[24];
    for (int n = 0; n < 200000; ++n) {
        int length = 1 + static_cast<int>(next() % 20);
        int point = static_cast<int>(next() % (length + 1));
        int at = 0;
        if (next() % 4 == 0) text[at++] = '-';
        for (int i = 0; i < length; ++i) {
            if (i == point) text[at++] = '.';
            text[at++] = static_cast<char>('0' + next() % 10);
        }
        text[at] = '\0';
        ExpectLikeStrtod(text);
        if (HasFailure()) break;
    }
}

TEST(Decimal, BoundedTextsEndAtTheirLength) {
    const char unterminated[] = {'1', '.', '5'};
    EXPECT_EQ(ParseDecimalNumber(unterminated, sizeof unterminated), 1.5);
    EXPECT_EQ(ParseDecimalNumber("12345", 3), 123.0);
    EXPECT_EQ(ParseDecimalNumber("1e5", 2), 1.0);
    EXPECT_EQ(ParseDecimalNumber("0x1p4", 4), 1.0);
    EXPECT_EQ(ParseDecimalNumber("-5", 1), 0.0);
    EXPECT_EQ(ParseDecimalInteger("12345", 2), 12);
    EXPECT_EQ(ParseDecimalInteger(" -7", 3), -7);
    EXPECT_EQ(ParseDecimalInteger("-7", 1), 0);
}

TEST(Decimal, NarrowingRoundsAsACConversion) {
    const double halfway = 0x1.ffffffp127;  // between FLT_MAX and 2^128
    struct Row {
        double value;
        float narrowed;
    };
    const Row rows[] = {
        {1.5, 1.5f},
        {0.1, 0.1f},
        {static_cast<double>(FLT_MAX), FLT_MAX},
        {std::nextafter(static_cast<double>(FLT_MAX), HUGE_VAL), FLT_MAX},
        {std::nextafter(halfway, 0.0), FLT_MAX},
        {-std::nextafter(halfway, 0.0), -FLT_MAX},
        {halfway, HUGE_VALF},
        {-halfway, -HUGE_VALF},
        {1e39, HUGE_VALF},
        {HUGE_VAL, HUGE_VALF},
        {1e-50, 0.0f},
    };
    for (const Row& row : rows) EXPECT_EQ(NarrowToSingle(row.value), row.narrowed) << row.value;
    EXPECT_TRUE(std::isnan(NarrowToSingle(NAN)));
}

// Proves the conversions ignore the process locale, where a locale with a
// decimal comma is installed; otherwise the C-locale comparison above holds.
TEST(Decimal, ADecimalCommaLocaleChangesNothing) {
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "C.UTF-8",
                           "German_Germany.1252"};  // the last is a Windows locale name
    const char* chosen = nullptr;
    for (const char* name : names) {
        if (std::setlocale(LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',') {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    EXPECT_EQ(std::strtod("4807.038", nullptr), 4807.0);  // the locale is really in force
    EXPECT_EQ(ParseDecimalNumber("4807.038"), 4807.038);
    EXPECT_EQ(ParseDecimalNumber("55.5"), 55.5);
    std::setlocale(LC_ALL, "C");
}

}  // namespace

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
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
    for (const Row& row : rows) EXPECT_EQ(ParseDecimalInteger(row.text), row.value) << row.text;
    EXPECT_EQ(ParseDecimalInteger(L" 3600\r\n"), 3600);
    EXPECT_EQ(ParseDecimalInteger(L"-5"), -5);
    EXPECT_EQ(ParseDecimalInteger(static_cast<const char*>(nullptr)), 0);
}

TEST(Decimal, NumbersReadLikeStrtodInTheCLocale) {
    const char* texts[] = {"4807.038", "0", "", "abc", " -12.5", "+3.25e2", "1e-3", ".5",
                           "5.", "054.7", "1e400", "-1e400", "1e-400", "0x1A", "0x", "12,5",
                           "1.2.3", "7e", "7e+", "-.e1", "00530.1234", "inf", "-Infinity"};
    for (const char* text : texts) {
        double expected = std::strtod(text, nullptr);
        double actual = ParseDecimalNumber(text);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(actual)) << text;
        } else {
            EXPECT_EQ(actual, expected) << text;
        }
    }
    EXPECT_TRUE(std::isnan(ParseDecimalNumber("nan")));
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

/*
 * Checks the conversion between milliseconds since 1970 in UTC and ISO 8601 text in both
 * directions. The formatter writes one fixed form and gives an empty string outside years 1 to
 * 9999; the parser accepts several shorter forms, returns 1 or 0 and leaves its output alone when
 * it refuses. A round trip ties the two together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/iso_time.h"

namespace {

TEST(FormatIsoTime, WritesUtcWithMilliseconds) {
    struct Row {
        int64_t ms;
        const char* text;
    };
    // The limits come in pairs: 253402300799999 is the last millisecond of year 9999 and one more
    // gives "", and one less than the first millisecond of year 1 does the same.
    const Row rows[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1798124645123LL, "2026-12-24T15:04:05.123Z"},
        {951782400000LL, "2000-02-29T00:00:00.000Z"},  // leap day of a year divisible by 400
        {-1, "1969-12-31T23:59:59.999Z"},              // before 1970: floor, not truncation
        {253402300799999LL, "9999-12-31T23:59:59.999Z"},
        {-62135596800000LL, "0001-01-01T00:00:00.000Z"},
        {253402300800000LL, ""},  // year 10000 has no four-digit form
        {-62135596800001LL, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(FormatIsoTime(row.ms), row.text) << row.ms;
}

TEST(ParseIsoTime, ReadsEveryAcceptedForm) {
    struct Row {
        const char* text;
        int64_t ms;
        int dateOnly;
    };
    // An offset is taken off to reach UTC: 16:04 at +01:00 and 09:34 at -05:30 are both 15:04.
    // Fraction digits count from the left, so ".1" is 100 ms and ".12" is 120 ms.
    const Row rows[] = {
        {"2026-12-24", 1798070400000LL, 1},
        {"2026-12-24T15:04Z", 1798124640000LL, 0},
        {"2026-12-24T15:04:05Z", 1798124645000LL, 0},
        {"2026-12-24T15:04:05.123Z", 1798124645123LL, 0},
        {"2026-12-24T15:04:05.1Z", 1798124645100LL, 0},
        {"2026-12-24T15:04:05.12Z", 1798124645120LL, 0},
        {"2026-12-24T16:04:05.123+01:00", 1798124645123LL, 0},
        {"2026-12-24T09:34:05.123-05:30", 1798124645123LL, 0},
        {"2026-12-25T00:30+00:30", 1798156800000LL, 0},  // the offset moves it back over midnight
        {"2024-02-29", 1709164800000LL, 1},
        {"1969-12-31T23:59:59.999Z", -1, 0},
    };
    for (const Row& row : rows) {
        int64_t ms = 7;
        // Neither 0 nor 1, so a call that left it unwritten would fail below.
        int dateOnly = -1;
        ASSERT_EQ(ParseIsoTime(row.text, &ms, &dateOnly), 1) << row.text;
        EXPECT_EQ(ms, row.ms) << row.text;
        EXPECT_EQ(dateOnly, row.dateOnly) << row.text;
    }
}

TEST(ParseIsoTime, RoundTripsWhatItFormats) {
    // -86400001 is 1969-12-30T23:59:59.999Z, one millisecond before a day boundary on the negative
    // side.
    for (int64_t ms : {0LL, 1798124645123LL, -86400001LL, 253402300799999LL}) {
        int64_t back = 0;
        ASSERT_EQ(ParseIsoTime(FormatIsoTime(ms), &back), 1) << ms;
        EXPECT_EQ(back, ms);
    }
}

TEST(ParseIsoTime, RefusesWhatIsNotAStrictTime) {
    // 1900 is no leap year because it divides by 100 but not by 400. Second 60 and hour 24 are
    // refused, and a time needs Z or a full offset with a colon. The last row starts with a
    // full-width digit, which is not ASCII.
    const char* rows[] = {
        "", "garbage", "2026", "2026-12", "2026-1-24", "26-12-24", "2026/12/24",
        "2026-02-30", "2026-02-29", "1900-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "2026-12-00",
        "0000-01-01",
        "2026-12-24T", "2026-12-24T15", "2026-12-24T15:04", "2026-12-24 15:04Z", "2026-12-24t15:04z",
        "2026-12-24T24:00Z", "2026-12-24T23:60Z", "2026-12-24T23:59:60Z", "2026-12-24T1:04Z",
        "2026-12-24T15:04:05.Z", "2026-12-24T15:04:05.1234Z", "2026-12-24T15:04.5Z",
        "2026-12-24T15:04+01", "2026-12-24T15:04+0100", "2026-12-24T15:04+24:00", "2026-12-24T15:04+01:60",
        "2026-12-24T15:04Z ", " 2026-12-24", "2026-12-24 ", "2026-12-24Z", "2026-12-24T15:04ZZ",
        "+2026-12-24", "2026-12-24T15:04:05.123Zjunk", "２026-12-24",
    };
    for (const char* text : rows) {
        int64_t ms = 42;
        EXPECT_EQ(ParseIsoTime(text, &ms), 0) << text;
        EXPECT_EQ(ms, 42) << text;
    }
    // A text with a NUL inside is not read up to the NUL.
    int64_t ms = 42;
    // The explicit length of 15 (10 + 1 + 4) keeps the NUL and "junk" in the string; built from
    // the bare literal, it would be the valid date alone.
    EXPECT_EQ(ParseIsoTime(std::string("2026-12-24\0junk", 15), &ms), 0);
}

}  // namespace

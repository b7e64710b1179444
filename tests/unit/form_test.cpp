#include <gtest/gtest.h>

#include <string>

#include "text/form.h"

namespace {

TEST(FormDecode, PlusPercentAndBadEscapes) {
    struct Row {
        std::string text;
        int ok;
        std::string decoded;
    };
    const Row rows[] = {
        {"", 1, ""},
        {"alice", 1, "alice"},
        {"a+b", 1, "a b"},
        {"%2B%2b", 1, "++"},                  // an escaped '+' is no blank; either case
        {"p%26w%3Dd%25", 1, "p&w=d%"},
        {"%C3%BC", 1, "\xC3\xBC"},
        {"%00x", 1, std::string("\0x", 2)},  // a NUL is a byte like any other here
        {"%41", 1, "A"},                      // an escape that ends the text
        // A '%' without two hex digits after it is refused, wherever it is.
        {"%zz", 0, ""},
        {"a%g1", 0, ""},
        {"a%1g", 0, ""},
        {"%", 0, ""},
        {"ab%4", 0, ""},
        {"%%41", 0, ""},
    };
    for (const Row& row : rows) {
        std::string out = "left over";
        EXPECT_EQ(FormDecode(row.text.data(), row.text.size(), &out), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(out, row.decoded) << row.text;
        }
        EXPECT_EQ(FormDecode(row.text.data(), row.text.size(), nullptr), row.ok) << row.text;
    }
}

TEST(FormDecode, ReadsOnlyTheLengthItIsGiven) {
    const char text[] = "a%41%zz";
    std::string out;
    EXPECT_EQ(FormDecode(text, 4, &out), 1);
    EXPECT_EQ(out, "aA");
    // "%4" cut from "%41" is a bad escape, not one that reads past the end.
    EXPECT_EQ(FormDecode(text, 3, &out), 0);
}

}  // namespace

/*
 * Tests the UTF-8 conversions in both directions: the decoder that takes one byte at a time, and
 * the converters between UTF-8 and wide strings. Ill-formed input must turn into U+FFFD instead of
 * being dropped or ending the text. Output that is too small must be cut between characters, with
 * the terminating null counted in the size. Expected counts allow for wchar_t of two or four
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace {

std::u32string DecodeAll(const std::string& bytes) {
    Utf8Decoder decoder{};
    std::u32string out;
    // One byte can yield two characters: in E2 82 'A' the 'A' first ends the broken sequence as
    // U+FFFD and then stands for itself.
    uint32_t decoded[2];
    for (char c : bytes) {
        int n = Utf8Decode(&decoder, static_cast<unsigned char>(c), decoded);
        for (int i = 0; i < n; ++i) out += static_cast<char32_t>(decoded[i]);
    }
    // A sequence still open after the last byte shows up only here, as in "x" F0 9F 98.
    if (Utf8DecodeEnd(&decoder, decoded) == 1) out += static_cast<char32_t>(decoded[0]);
    return out;
}

TEST(Utf8, EachIllFormedPartBecomesOneReplacementCharacter) {
    struct Row {
        const char* bytes;
        std::u32string decoded;
    };
    const Row rows[] = {
        {"abc", U"abc"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", U"\uFFFF\U0010FFFF"},
        {"\x80", U"\uFFFD"},                           // a stray continuation byte
        {"\xC0\xAF", U"\uFFFD\uFFFD"},                 // overlong '/'
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},       // overlong, three bytes
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},       // an encoded surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xF5\xFF", U"\uFFFD\uFFFD"},
        {"\xE2\x82" "A", U"\uFFFDA"},                 // broken off by a byte that stands alone
        {"\xE2\xC3\xA9", U"\uFFFD\u00E9"},             // broken off by a new lead byte
        {"x\xF0\x9F\x98", U"x\uFFFD"},                 // unfinished at the end
    };
    for (const Row& row : rows) EXPECT_EQ(DecodeAll(row.bytes), row.decoded) << row.bytes;
}

TEST(Utf8, WideTextRoundTripsAndIsCutOnlyBetweenCharacters) {
    const char* text = "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x98\x80";
    wchar_t wide[32];
    size_t units = Utf8ToWide(text, wide, 32);
    // The text has ten characters; with two-byte wchar_t the last one needs a surrogate pair,
    // which makes eleven units.
    EXPECT_EQ(units, sizeof(wchar_t) == 4 ? 10u : 11u);
    char back[32];
    EXPECT_EQ(WideToUtf8(wide, back, sizeof back), std::string(text).size());
    EXPECT_STREQ(back, text);

    // A character whose bytes do not fit is left out with everything after it.
    EXPECT_EQ(WideToUtf8(L"J\u00FCr", back, 3), 1u);
    EXPECT_STREQ(back, "J");
    EXPECT_EQ(WideToUtf8(L"J\u00FCr", back, 4), 3u);
    EXPECT_STREQ(back, "J\xC3\xBC");
    EXPECT_EQ(WideToUtf8(L"\u20AC", back, 3), 0u);
    EXPECT_STREQ(back, "");

    wchar_t small[3];
    EXPECT_EQ(Utf8ToWide("abcd", small, 3), 2u);
    EXPECT_EQ(std::wstring(small), L"ab");
}

TEST(Utf8, UnitsThatAreNoCharacterBecomeTheReplacementCharacter) {
    char out[16];
    // A low surrogate with no high one before it is not a character in either width of wchar_t.
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xDC00), L'b', 0};
    WideToUtf8(lone, out, sizeof out);
    EXPECT_STREQ(out, "a\xEF\xBF\xBD" "b");
    // A two-byte wchar_t cannot hold 0x110000, so this case exists only for the four-byte kind.
    if (sizeof(wchar_t) == 4) {
        const wchar_t tooLarge[] = {static_cast<wchar_t>(0x110000), 0};
        WideToUtf8(tooLarge, out, sizeof out);
        EXPECT_STREQ(out, "\xEF\xBF\xBD");
    }
}

}  // namespace

namespace {

// Paths must not be cut: the converters say whether all of the text fitted.
TEST(Utf8, TellsWhetherTheWholeTextFitted) {
    bool whole = false;
    char bytes[8];
    EXPECT_EQ(WideToUtf8(L"gps\u00e9", bytes, sizeof bytes, &whole), 5u);
    EXPECT_TRUE(whole);
    // Six letters and the null leave one of the 8 bytes, and the last character needs two.
    EXPECT_EQ(WideToUtf8(L"abcdef\u00e9", bytes, sizeof bytes, &whole), 6u);
    EXPECT_FALSE(whole) << "the two bytes of the last character do not fit";
    wchar_t wide[4];
    EXPECT_EQ(Utf8ToWide("abc", wide, 4, &whole), 3u);
    EXPECT_TRUE(whole);
    EXPECT_EQ(Utf8ToWide("abcd", wide, 4, &whole), 3u);
    EXPECT_FALSE(whole);
}

}  // namespace

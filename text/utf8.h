// UTF-8 to and from wide text. Wide text is UTF-32 where wchar_t has 32
// bits and UTF-16 (surrogate pairs beyond U+FFFF) where it has 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

const uint32_t kReplacementCharacter = 0xFFFD;

// The state of a decoder fed one byte at a time, so a character may be
// split across reads. Zero-initialise it before the first byte.
struct Utf8Decoder {
    uint32_t codePoint;
    int remaining;        // continuation bytes still to come
    unsigned char lower;  // the range the next continuation byte must lie in
    unsigned char upper;
};

// Feeds one byte. Places the characters it completes (none, one, or two
// when a broken sequence is followed by a byte that stands alone) into
// `out`; gives their count. Every ill-formed part becomes U+FFFD.
int Utf8Decode(Utf8Decoder* decoder, unsigned char byte, uint32_t out[2]);
// Ends the input: an unfinished sequence gives U+FFFD. Gives 0 or 1.
int Utf8DecodeEnd(Utf8Decoder* decoder, uint32_t out[1]);

// The wchar_t units of one character: 1, or 2 for a surrogate pair.
int CodePointToWide(uint32_t codePoint, wchar_t out[2]);

// Appends the UTF-8 bytes of one character (at most U+10FFFF).
void Utf8Append(std::string* out, uint32_t codePoint);

// Converts terminated UTF-8 into at most capacity - 1 units and a
// terminator; a character whose units would not fit is left out with
// everything after it. Gives the count of units; `whole`, when given,
// tells whether all of the text fitted.
size_t Utf8ToWide(const char* text, wchar_t* out, size_t capacity, bool* whole = nullptr);
// Converts terminated wide text into at most capacity - 1 bytes and a
// terminator, never cutting a character in half. A lone surrogate becomes
// U+FFFD. Gives the count of bytes; `whole` as above.
size_t WideToUtf8(const wchar_t* text, char* out, size_t capacity, bool* whole = nullptr);

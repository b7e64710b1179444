// Wide text (UTF-32 on Linux) to and from the UTF-8 that the system's
// calls take, independent of the user's locale.
#pragma once

#include <cstddef>

// Converts terminated wide text into UTF-8 in `out`. Fails (and leaves an
// empty text) when it does not fit in `capacity` bytes with the terminator;
// a value that is no character becomes U+FFFD.
int PosixUtf8FromWide(const wchar_t* text, char* out, size_t capacity);
// Converts terminated UTF-8 into wide text in `out`; an ill-formed byte
// becomes U+FFFD. Fails (and leaves an empty text) when it does not fit.
int PosixWideFromUtf8(const char* text, wchar_t* out, size_t capacity);

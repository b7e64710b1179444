#include "platform/posix/posix_text.h"

#include "text/utf8.h"

// Paths and device names must never be cut: a text that does not fit fails.

int PosixUtf8FromWide(const wchar_t* text, char* out, size_t capacity) {
    bool whole = false;
    WideToUtf8(text, out, capacity, &whole);
    if (!whole && capacity > 0) out[0] = '\0';
    return whole ? 1 : 0;
}

int PosixWideFromUtf8(const char* text, wchar_t* out, size_t capacity) {
    bool whole = false;
    Utf8ToWide(text, out, capacity, &whole);
    if (!whole && capacity > 0) out[0] = L'\0';
    return whole ? 1 : 0;
}

#include "platform/posix/posix_text.h"

#include <cstdint>

namespace {

const uint32_t kReplacement = 0xFFFD;

bool IsCharacter(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Length of the well-formed sequence at `s`, 0 when it is ill-formed.
int DecodeOne(const unsigned char* s, uint32_t* c) {
    unsigned char b = s[0];
    if (b < 0x80) {
        *c = b;
        return 1;
    }
    int length;
    uint32_t value;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        value = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        value = b & 0x07;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
        value = (value << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are ill-formed.
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || !IsCharacter(value)) return 0;
    *c = value;
    return length;
}

int EncodeOne(uint32_t c, char out[4]) {
    if (!IsCharacter(c)) c = kReplacement;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

int PosixUtf8FromWide(const wchar_t* text, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    size_t used = 0;
    for (const wchar_t* p = text; *p != 0; ++p) {
        char bytes[4];
        int n = EncodeOne(static_cast<uint32_t>(*p), bytes);
        if (used + static_cast<size_t>(n) >= capacity) {
            out[0] = 0;
            return 0;
        }
        for (int i = 0; i < n; ++i) out[used++] = bytes[i];
    }
    out[used] = 0;
    return 1;
}

int PosixWideFromUtf8(const char* text, wchar_t* out, size_t capacity) {
    if (capacity == 0) return 0;
    size_t used = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        uint32_t c;
        int n = DecodeOne(p, &c);
        if (n == 0) {
            c = kReplacement;
            n = 1;
        }
        if (used + 1 >= capacity) {
            out[0] = 0;
            return 0;
        }
        out[used++] = static_cast<wchar_t>(c);
        p += n;
    }
    out[used] = 0;
    return 1;
}

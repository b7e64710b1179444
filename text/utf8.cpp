/*
 * Converts between UTF-8 and wide text, one character at a time. For decoding, StartSequence puts
 * a lead byte into the decoder's state, Utf8Decode adds the continuation bytes, and Utf8DecodeEnd
 * closes a sequence that the input cut short. Utf8ToWide runs these over a terminated string and
 * passes each character to CodePointToWide; WideToUtf8 joins surrogate pairs itself and encodes
 * with EncodeUtf8. Both string conversions keep a place for the terminator and stop at the first
 * character that does not fit.
 */
#include "text/utf8.h"

namespace {

const bool kWideIs16Bit = sizeof(wchar_t) == 2;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Starts a sequence with its lead byte; gives 0 when the byte cannot lead
// one (a stray continuation byte, C0, C1 or F5 to FF).
bool StartSequence(Utf8Decoder* decoder, unsigned char byte) {
    // The ordinary continuation range. Four lead bytes below narrow it, for the second byte alone:
    // Utf8Decode widens it again after that byte.
    decoder->lower = 0x80;
    decoder->upper = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
        decoder->remaining = 1;
        decoder->codePoint = byte & 0x1Fu;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        decoder->remaining = 2;
        decoder->codePoint = byte & 0x0Fu;
        if (byte == 0xE0) decoder->lower = 0xA0;  // no overlong forms
        if (byte == 0xED) decoder->upper = 0x9F;  // no encoded surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        decoder->remaining = 3;
        decoder->codePoint = byte & 0x07u;
        // A second byte below 0x90 would give a character below U+10000, which has a shorter form.
        if (byte == 0xF0) decoder->lower = 0x90;
        if (byte == 0xF4) decoder->upper = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return false;
    }
    return true;
}

// One character as UTF-8; gives its byte count.
size_t EncodeUtf8(uint32_t codePoint, char out[4]) {
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    // U+20AC, for example, becomes E2 82 AC.
    if (codePoint < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

}  // namespace

int Utf8Decode(Utf8Decoder* decoder, unsigned char byte, uint32_t out[2]) {
    int count = 0;
    if (decoder->remaining > 0) {
        if (byte >= decoder->lower && byte <= decoder->upper) {
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            decoder->codePoint = (decoder->codePoint << 6) | (byte & 0x3Fu);
            decoder->lower = 0x80;
            decoder->upper = 0xBF;
            if (--decoder->remaining == 0) out[count++] = decoder->codePoint;
            return count;
        }
        // The sequence broke off: it becomes one U+FFFD, and the byte is
        // read afresh.
        decoder->remaining = 0;
        // E2 followed by 'A' gives U+FFFD here and 'A' below, E2 followed by FF gives U+FFFD
        // twice; hence the two places in `out`.
        out[count++] = kReplacementCharacter;
    }
    if (byte < 0x80) {
        out[count++] = byte;
    } else if (!StartSequence(decoder, byte)) {
        // `remaining` is still 0 after a failed start, so the next byte is read as a new
        // beginning.
        out[count++] = kReplacementCharacter;
    }
    return count;
}

int Utf8DecodeEnd(Utf8Decoder* decoder, uint32_t out[1]) {
    if (decoder->remaining == 0) return 0;
    // Leaves the decoder ready for another text.
    decoder->remaining = 0;
    out[0] = kReplacementCharacter;
    return 1;
}

int CodePointToWide(uint32_t codePoint, wchar_t out[2]) {
    if (kWideIs16Bit && codePoint >= 0x10000) {
        // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD83D and its low ten bits 0xDE00.
        codePoint -= 0x10000;
        out[0] = static_cast<wchar_t>(0xD800 + (codePoint >> 10));
        out[1] = static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF));
        return 2;
    }
    out[0] = static_cast<wchar_t>(codePoint);
    return 1;
}

size_t Utf8ToWide(const char* text, wchar_t* out, size_t capacity, bool* whole) {
    if (whole != nullptr) *whole = false;
    // Without any capacity not even a terminator is written, and `whole` stays false even for an
    // empty text.
    if (capacity == 0) return 0;
    Utf8Decoder decoder{};
    size_t length = 0;
    bool full = false;
    uint32_t decoded[2];
    for (const char* p = text;; ++p) {
        // The terminator goes through the same loop, so a U+FFFD for an unfinished last sequence
        // must fit like any other character.
        int count = *p == '\0' ? Utf8DecodeEnd(&decoder, decoded)
                               : Utf8Decode(&decoder, static_cast<unsigned char>(*p), decoded);
        for (int i = 0; i < count && !full; ++i) {
            wchar_t units[2];
            int n = CodePointToWide(decoded[i], units);
            // Tested for all units of the character at once, so a surrogate pair is never split.
            if (length + static_cast<size_t>(n) > capacity - 1) {
                full = true;
                break;
            }
            for (int k = 0; k < n; ++k) out[length++] = units[k];
        }
        if (*p == '\0' || full) break;
    }
    out[length] = L'\0';
    if (whole != nullptr) *whole = !full;
    return length;
}

size_t WideToUtf8(const wchar_t* text, char* out, size_t capacity, bool* whole) {
    if (whole != nullptr) *whole = false;
    if (capacity == 0) return 0;
    size_t length = 0;
    bool full = false;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        uint32_t codePoint = static_cast<uint32_t>(*p);
        // Where a 16-bit wchar_t is signed, widening fills the upper bits; without the mask no
        // surrogate would be recognised.
        if (kWideIs16Bit) codePoint &= 0xFFFF;
        // p[1] may be read because *p is not the terminator; at the end of the text it is 0, which
        // is no low surrogate.
        if (kWideIs16Bit && IsHighSurrogate(codePoint) && IsLowSurrogate(static_cast<uint32_t>(p[1]) & 0xFFFF)) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + ((static_cast<uint32_t>(p[1]) & 0xFFFF) - 0xDC00);
            // Steps over the low half, which the loop would otherwise read again as a lone
            // surrogate.
            ++p;
        } else if (IsHighSurrogate(codePoint) || IsLowSurrogate(codePoint) || codePoint > 0x10FFFF) {
            codePoint = kReplacementCharacter;
        }
        char bytes[4];
        size_t n = EncodeUtf8(codePoint, bytes);
        if (length + n > capacity - 1) {
            full = true;
            break;
        }
        for (size_t k = 0; k < n; ++k) out[length++] = bytes[k];
    }
    out[length] = '\0';
    if (whole != nullptr) *whole = !full;
    return length;
}

// Encodes by the same ranges as EncodeUtf8, so the two must change together. Neither tests for
// surrogates; WideToUtf8 replaces them before it encodes.
void Utf8Append(std::string* out, uint32_t code) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

#include "text/decimal.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

template <typename Char>
bool IsCSpace(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads [text, end) like strtol, saturating at the 32-bit limits; `end`
// may lie behind the terminator, which ends the digits anyway.
template <typename Char>
int32_t ParseInteger(const Char* text, const Char* end) {
    while (text < end && IsCSpace(*text)) ++text;
    bool negative = false;
    if (text < end && (*text == '+' || *text == '-')) negative = *text++ == '-';
    int64_t value = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; text < end && *text >= '0' && *text <= '9'; ++text) {
        if (value < limit) value = value * 10 + (*text - '0');
        if (value > limit) value = limit;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

template <typename Char>
const Char* TextEnd(const Char* text) {
    while (*text != 0) ++text;
    return text;
}

bool StartsWithNoCase(const char* text, const char* end, const char* word) {
    for (; *word != '\0'; ++text, ++word) {
        if (text == end) return false;
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *word) return false;
    }
    return true;
}

// The power of `base` (10, or 2 for hex) of the first significant digit,
// to tell an overflow from an underflow when from_chars finds a number out
// of range. A hex digit counts four binary places. In 64 bits: the
// exponent is already cut to the 32-bit limits, and the digits' place added
// to it must not overflow where long has 32 bits.
int64_t Magnitude(const char* text, const char* end, bool hex) {
    int64_t digitsBefore = 0;
    int64_t zerosAfter = 0;
    bool significant = false;
    bool afterPoint = false;
    const char* p = text;
    for (; p < end; ++p) {
        char c = *p;
        bool digit = IsDigit(c) || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (c == '.' && !afterPoint) {
            afterPoint = true;
        } else if (digit) {
            if (c != '0') significant = true;
            if (!afterPoint && significant) ++digitsBefore;
            if (afterPoint && !significant) ++zerosAfter;
        } else {
            break;
        }
    }
    int64_t exponent = 0;
    char mark = p < end ? *p : '\0';
    if (hex ? (mark == 'p' || mark == 'P') : (mark == 'e' || mark == 'E')) exponent = ParseInteger(p + 1, end);
    int64_t place = digitsBefore > 0 ? digitsBefore - 1 : -(zerosAfter + 1);
    return (hex ? place * 4 : place) + exponent;
}

// The end of the number strtod reads from `digits` (behind the sign and any
// "0x"): the mantissa, and the exponent only when its mark and optional
// sign are followed by a digit. from_chars is given no more than that, as
// libstdc++'s hex reading takes "p+-1" for "p-1".
const char* NumberEnd(const char* digits, const char* end, bool hex) {
    const char* p = digits;
    bool point = false;
    for (; p < end; ++p) {
        if (*p == '.' && !point) {
            point = true;
        } else if (!(hex ? IsHexDigit(*p) : IsDigit(*p))) {
            break;
        }
    }
    if (p == end || !(hex ? (*p == 'p' || *p == 'P') : (*p == 'e' || *p == 'E'))) return p;
    const char* q = p + 1;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q == end || !IsDigit(*q)) return p;
    while (q < end && IsDigit(*q)) ++q;
    return q;
}

// Hex numbers, "inf", "nan", exponents and long mantissas: what the plain
// decimal path does not take. `p` is behind the sign.
double ParseGeneral(const char* p, const char* end, bool negative) {
    const double sign = negative ? -1.0 : 1.0;
    bool hex = end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (!hex && StartsWithNoCase(p, end, "inf")) return sign * HUGE_VAL;
    if (!hex && StartsWithNoCase(p, end, "nan")) return negative ? -NAN : NAN;
    const char* digits = hex ? p + 2 : p;
    // from_chars takes no sign of its own here: the sign was consumed above.
    if (digits < end && (*digits == '-' || *digits == '+')) return hex ? sign * 0.0 : 0.0;
    // "0x" with no hex digit or point behind it is the number 0 (from_chars
    // would take an "inf" or "nan" there).
    if (hex && !(digits < end && (IsHexDigit(*digits) || *digits == '.'))) return sign * 0.0;
    end = NumberEnd(digits, end, hex);
    double value = 0.0;
    std::from_chars_result result =
        std::from_chars(digits, end, value, hex ? std::chars_format::hex : std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        value = Magnitude(digits, end, hex) < 0 ? 0.0 : HUGE_VAL;
    } else if (result.ec != std::errc()) {
        // No number: +0, as strtod gives. "0x" without hex digits is the
        // number 0 and keeps its sign.
        if (!hex) return 0.0;
        value = 0.0;
    }
    return sign * value;
}

// Exact powers of ten: a mantissa up to 2^53 divided by one of them is
// correctly rounded, as strtod is.
const double kAllExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
const int kLargestExactPower = 22;
const uint64_t kLargestExactMantissa = uint64_t(1) << 53;
const int kMantissaDigitLimit = 19;  // fits 64 bits

double ParseNumber(const char* text, const char* end) {
    const char* p = text;
    while (p < end && IsCSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // The plain decimal: digits, a point, digits, and no exponent.
    uint64_t mantissa = 0;
    int digits = 0;
    int fractionDigits = 0;
    const char* q = p;
    for (; q < end && IsDigit(*q); ++q, ++digits) mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    if (q < end && *q == '.') {
        for (++q; q < end && IsDigit(*q); ++q, ++digits, ++fractionDigits) {
            mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
        }
    }
    char behind = q < end ? *q : '\0';
    if (digits == 0) {
        char c = p < end ? *p : '\0';
        if (c == 'i' || c == 'I' || c == 'n' || c == 'N') return ParseGeneral(p, end, negative);
        return 0.0;
    }
    bool plain = behind != 'e' && behind != 'E' && behind != 'x' && behind != 'X' &&
                 digits <= kMantissaDigitLimit && mantissa <= kLargestExactMantissa &&
                 fractionDigits <= kLargestExactPower;
    if (!plain) return ParseGeneral(p, end, negative);
    double value = static_cast<double>(mantissa);
    if (fractionDigits > 0) value /= kAllExactPowersOfTen[fractionDigits];
    return negative ? -value : value;
}

}  // namespace

int32_t ParseDecimalInteger(const char* text) {
    return text == nullptr ? 0 : ParseInteger(text, TextEnd(text));
}
int32_t ParseDecimalInteger(const wchar_t* text) {
    return text == nullptr ? 0 : ParseInteger(text, TextEnd(text));
}
int32_t ParseDecimalIntegerIn(const char* text, size_t length) { return ParseInteger(text, text + length); }

double ParseDecimalNumber(const char* text) {
    return text == nullptr ? 0.0 : ParseNumber(text, text + std::strlen(text));
}
double ParseDecimalNumberIn(const char* text, size_t length) { return ParseNumber(text, text + length); }

float NarrowToSingle(double value) {
    // Halfway between FLT_MAX and 2^128: from here on a value rounds past FLT_MAX.
    const double kRoundsToInfinity = 0x1.ffffffp127;
    if (value >= kRoundsToInfinity) return HUGE_VALF;
    if (value <= -kRoundsToInfinity) return -HUGE_VALF;
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(value);
}

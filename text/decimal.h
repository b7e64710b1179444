// Decimal conversions that never consult the locale: a German or French
// locale must not turn "4807.038" into 4807.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

// Reads text the way strtol (base 10) and _wtol read it: leading white
// space, an optional sign, then digits up to the first non-digit; no
// digits give 0. Out-of-range values saturate at the 32-bit limits, as on
// a platform whose long has 32 bits.
int32_t ParseDecimalInteger(const char* text);
int32_t ParseDecimalInteger(const wchar_t* text);
// The same for the `length` characters at `text`, which need no terminator.
int32_t ParseDecimalIntegerIn(const char* text, size_t length);
// ParseDecimalIntegerIn, with the common case in line: up to nine digits
// with nothing before them.
inline int32_t ParseDecimalInteger(const char* text, size_t length) {
    if (length <= 9) {
        uint32_t value = 0;
        size_t i = 0;
        for (; i < length; ++i) {
            unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
            if (digit > 9) break;
            value = value * 10 + digit;
        }
        // Digits up to the end or to a character that ends them.
        if (i > 0 || length == 0) return static_cast<int32_t>(value);
    }
    return ParseDecimalIntegerIn(text, length);
}

// Reads text the way strtod reads it in the C locale, bit for bit: leading
// white space, a sign, decimal digits with an optional '.' and exponent (or
// a hex number, "inf", "nan"); no number gives +0. Overflow gives
// +-HUGE_VAL, underflow +-0 or the nearest subnormal.
double ParseDecimalNumber(const char* text);
// The same for the `length` characters at `text`, which need no terminator.
double ParseDecimalNumberIn(const char* text, size_t length);

// The exact paths here and in decimal.cpp divide once in double precision.
// x87 arithmetic (32-bit x86 without -mfpmath=sse) divides in extended
// precision and rounds again, which misses by one bit now and then, and
// its sums and products differ from every other build's.
static_assert(FLT_EVAL_METHOD == 0,
              "double arithmetic must be done in double precision (-msse2 -mfpmath=sse on 32-bit x86)");

// Powers of ten that a double holds exactly.
inline constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// ParseDecimalNumberIn, with the common case in line: a text of nothing but
// at most 15 digits and one '.'. Its digits as an integer are below 2^53,
// so one division by an exact power of ten rounds correctly, as strtod does.
inline double ParseDecimalNumber(const char* text, size_t length) {
    const size_t kNoPoint = ~size_t(0);
    uint64_t mantissa = 0;
    size_t point = kNoPoint;
    size_t i = 0;
    for (; i < length; ++i) {
        unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
        if (digit <= 9) {
            mantissa = mantissa * 10 + digit;
        } else if (text[i] == '.' && point == kNoPoint) {
            point = i;
        } else {
            break;
        }
    }
    size_t digits = point == kNoPoint ? length : length - 1;
    if (i != length || digits == 0 || digits > 15) return ParseDecimalNumberIn(text, length);
    double value = static_cast<double>(mantissa);
    return point == kNoPoint ? value : value / kExactPowersOfTen[length - point - 1];
}

// Narrows as a C conversion does, rounding to nearest: a value beyond
// FLT_MAX that still rounds to it gives FLT_MAX, a larger one infinity.
float NarrowToSingle(double value);

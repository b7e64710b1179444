// Decimal conversions that never consult the locale: a German or French
// locale must not turn "4807.038" into 4807.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads text the way strtol (base 10) and _wtol read it: leading white
// space, an optional sign, then digits up to the first non-digit; no
// digits give 0. Out-of-range values saturate at the 32-bit limits, as on
// a platform whose long has 32 bits.
int32_t ParseDecimalInteger(const char* text);
int32_t ParseDecimalInteger(const wchar_t* text);
// The same for the `length` characters at `text`, which need no terminator.
int32_t ParseDecimalInteger(const char* text, size_t length);

// Reads text the way strtod reads it in the C locale, bit for bit: leading
// white space, a sign, decimal digits with an optional '.' and exponent (or
// a hex number, "inf", "nan"); no number gives +0. Overflow gives
// +-HUGE_VAL, underflow +-0 or the nearest subnormal.
double ParseDecimalNumber(const char* text);
// The same for the `length` characters at `text`, which need no terminator.
double ParseDecimalNumber(const char* text, size_t length);

// Narrows as a C conversion does, rounding to nearest: a value beyond
// FLT_MAX that still rounds to it gives FLT_MAX, a larger one infinity.
float NarrowToSingle(double value);

// Decimal conversions that never consult the locale: a German or French
// locale must not turn "4807.038" into 4807.
#pragma once

#include <cstdint>

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

// Reads text the way strtol (base 10) and _wtol read it: leading white
// space, an optional sign, then digits up to the first non-digit; no
// digits give 0. Out-of-range values saturate at the 32-bit limits, as on
// a platform whose long has 32 bits.
int32_t ParseDecimalInteger(const char* text);
int32_t ParseDecimalInteger(const wchar_t* text);

// Reads text the way strtod reads it in the C locale: leading white space,
// a sign, decimal digits with an optional '.' and exponent (or a hex
// number, "inf", "nan"); no number gives 0. Overflow gives +-HUGE_VAL.
double ParseDecimalNumber(const char* text);

}  // namespace baseline

#include "bench/baseline/decimal.h"

#include <charconv>
#include <cmath>
#include <cstring>

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

namespace {

template <typename Char>
bool IsCSpace(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename Char>
int32_t ParseInteger(const Char* text) {
    if (text == nullptr) return 0;
    while (IsCSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value < limit) value = value * 10 + (*text - '0');
        if (value > limit) value = limit;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

bool StartsWithNoCase(const char* text, const char* word) {
    for (; *word != '\0'; ++text, ++word) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *word) return false;
    }
    return true;
}

// The power of ten of the first significant digit of a decimal text, to
// tell an overflow from an underflow when from_chars finds it out of range.
long DecimalMagnitude(const char* text) {
    long digitsBefore = 0;
    long zerosAfter = 0;
    bool significant = false;
    bool afterPoint = false;
    const char* p = text;
    for (;; ++p) {
        if (*p == '.' && !afterPoint) {
            afterPoint = true;
        } else if (*p >= '0' && *p <= '9') {
            if (*p != '0') significant = true;
            if (!afterPoint && significant) ++digitsBefore;
            if (afterPoint && !significant) ++zerosAfter;
        } else {
            break;
        }
    }
    long exponent = 0;
    if (*p == 'e' || *p == 'E') exponent = ParseInteger(p + 1);
    return (digitsBefore > 0 ? digitsBefore - 1 : -(zerosAfter + 1)) + exponent;
}

}  // namespace

int32_t ParseDecimalInteger(const char* text) { return ParseInteger(text); }
int32_t ParseDecimalInteger(const wchar_t* text) { return ParseInteger(text); }

double ParseDecimalNumber(const char* text) {
    if (text == nullptr) return 0.0;
    while (IsCSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    const char* end = text + std::strlen(text);
    std::chars_format format = std::chars_format::general;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        format = std::chars_format::hex;
        digits = text + 2;
    } else if (StartsWithNoCase(text, "inf")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    } else if (StartsWithNoCase(text, "nan")) {
        return negative ? -NAN : NAN;
    }
    // from_chars takes no sign of its own here: the sign was consumed above.
    if (*digits == '-' || *digits == '+') return 0.0;
    double value = 0.0;
    std::from_chars_result result = std::from_chars(digits, end, value, format);
    if (result.ec == std::errc::result_out_of_range) {
        value = format == std::chars_format::general && DecimalMagnitude(digits) < 0 ? 0.0 : HUGE_VAL;
    } else if (result.ec != std::errc()) {
        // "0x" with no hex digits reads as the number 0, as strtod reads it.
        value = 0.0;
    }
    return negative ? -value : value;
}

}  // namespace baseline

#include "server/export/export_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

const double kScale = 1e7;  // seven decimals: what a device's 8 digits need
const double kFastLimit = 1e8;

const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

size_t WriteExportNumber(double value, char* out) {
    // A device sends at most 8 significant digits, so almost every stored
    // number is a whole count of 1e-7 within 1e8 (coordinates, knots). Such
    // a value's 7-decimal text with its trailing zeros dropped is its
    // shortest: below 1e8 a double's spacing is under 1e-7, so no other
    // text of as few decimals reads back to it. Anything else takes the
    // library's general (slower) shortest conversion.
    const double magnitude = std::fabs(value);
    if (magnitude < kFastLimit && value != 0) {
        // Any whole count that reads back to the value will do, so a plain
        // add-and-truncate rounds (no library call, unlike nearbyint).
        const uint64_t units = static_cast<uint64_t>(magnitude * kScale + 0.5);
        if (static_cast<double>(units) / kScale == magnitude) {
            uint64_t whole = units / 10000000u;
            uint32_t fraction = static_cast<uint32_t>(units % 10000000u);
            char* at = out;
            if (value < 0) *at++ = '-';
            char digits[20];
            int count = 0;
            do {
                digits[count++] = static_cast<char>('0' + whole % 10);
                whole /= 10;
            } while (whole);
            while (count) *at++ = digits[--count];
            if (fraction) {
                // All seven decimals (one, then three pairs), then the
                // trailing zeros dropped.
                *at++ = '.';
                at[0] = static_cast<char>('0' + fraction / 1000000u);
                fraction %= 1000000u;
                std::memcpy(at + 1, kPairs + 2 * (fraction / 10000u), 2);
                std::memcpy(at + 3, kPairs + 2 * (fraction / 100u % 100u), 2);
                std::memcpy(at + 5, kPairs + 2 * (fraction % 100u), 2);
                at += 7;
                while (at[-1] == '0') --at;
            }
            return static_cast<size_t>(at - out);
        }
    }
    std::to_chars_result result = std::to_chars(out, out + kExportNumberLength, value, std::chars_format::fixed);
    if (result.ec != std::errc()) {
        out[0] = '0';
        return 1;
    }
    return static_cast<size_t>(result.ptr - out);
}

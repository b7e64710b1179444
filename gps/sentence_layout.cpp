#include "gps/sentence_layout.h"

#include <cmath>

// Out-of-range values become the nearest 32-bit limit and NaN becomes 0,
// as the handheld's conversion instruction does; a plain cast would be
// undefined.
int32_t TruncateToInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The two characters at `position` of the field, or as many as it has there.
int32_t ReadPiece(const char* field, uint8_t length, int8_t position) {
    if (position >= length) return 0;
    size_t pieceLength = length - position < 2 ? length - position : 2;
    return ParseDecimalInteger(field + position, pieceLength);
}

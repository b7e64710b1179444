#include "gps/sentence_layout.h"

#include <cmath>

#include "gps/atomic_member.h"
#include "gps/gps_parsers.h"
#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "text/decimal.h"

namespace {

template <typename T>
T* Member(char* record, size_t offset) {
    return reinterpret_cast<T*>(record + offset);
}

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

// Stores one field, read in place: `length` characters at `field`.
void StoreField(const FieldRule& rule, const char* field, uint8_t length, char* record) {
    if (rule.piece != kWholeField) {
        int32_t value = ReadPiece(field, length, rule.piece);
        if (rule.kind == kInteger32) {
            StoreWhole(Member<int32_t>(record, rule.offset), value);
        } else {
            StoreWhole(Member<uint8_t>(record, rule.offset), static_cast<uint8_t>(value));
        }
        return;
    }
    switch (rule.kind) {
        case kTag: {
            char* tag = Member<char>(record, rule.offset);
            for (int i = 0; i < kTagLength; ++i) StoreWhole(&tag[i], i < length ? field[i] : '\0');
            break;
        }
        case kCharacter:
            StoreWhole(Member<char>(record, rule.offset), length > 0 ? field[0] : '\0');
            break;
        case kNumber8:
            StoreWhole(Member<uint8_t>(record, rule.offset),
                       static_cast<uint8_t>(ParseDecimalInteger(field, length)));
            break;
        case kSignedNumber8:
            StoreWhole(Member<int8_t>(record, rule.offset),
                       static_cast<int8_t>(static_cast<uint8_t>(ParseDecimalInteger(field, length))));
            break;
        case kInteger32:
            StoreWhole(Member<int32_t>(record, rule.offset), ParseDecimalInteger(field, length));
            break;
        case kTruncated32:
            StoreWhole(Member<int32_t>(record, rule.offset),
                       TruncateToInteger(ParseDecimalNumber(field, length)));
            break;
        case kSingle:
            StoreWhole(Member<float>(record, rule.offset), NarrowToSingle(ParseDecimalNumber(field, length)));
            break;
        case kDouble:
            StoreWhole(Member<double>(record, rule.offset), ParseDecimalNumber(field, length));
            break;
        case kDegrees:
            StoreWhole(Member<double>(record, rule.offset), FieldToDegrees(field, length));
            break;
    }
}

}  // namespace

void ParseWithLayout(const char* sentence, const SentenceLayout& layout, void* record) {
    char* base = static_cast<char*>(record);
    const char* position = sentence;
    for (uint8_t fieldIndex = 0; fieldIndex < layout.fieldLimit && position != nullptr; ++fieldIndex) {
        uint8_t length = FieldLength(position);
        const FieldRules& slot = layout.byField[fieldIndex];
        for (uint8_t i = 0; i < slot.count; ++i) StoreField(slot.rules[i], position, length, base);
        // A text without '*' ends at its NUL; nothing behind it is read.
        position = NextField(position, length);
    }
}

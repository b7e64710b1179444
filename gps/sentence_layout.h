// A sentence's layout as a table: which field fills which member of its
// record, converted as which kind. One field loop interprets every table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gps/atomic_member.h"
#include "gps/gps_parsers.h"
#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "text/decimal.h"

enum FieldKind : uint8_t {
    kTag,            // char[6]: the first six characters
    kCharacter,      // char: the first character, 0 when empty
    kNumber8,        // uint8_t: decimal integer, low 8 bits
    kSignedNumber8,  // int8_t: decimal integer, low 8 bits
    kInteger32,      // int32_t: decimal integer
    kTruncated32,    // int32_t: decimal number truncated toward zero
    kSingle,         // float: decimal number
    kDouble,         // double: decimal number
    kDegrees,        // double: NmeaToDegrees
};

// For time and date fields (hhmmss.ss, ddmmyy): the member takes the
// two-character piece at this position instead of the whole field.
const int8_t kWholeField = -1;

struct FieldRule {
    uint8_t field;
    uint16_t offset;  // of the member in its record
    FieldKind kind;
    int8_t piece = kWholeField;
};

// The most fields a parser visits (GSV), and the most members one field
// fills (a time field: hours, minutes, seconds).
const uint8_t kMostFields = 20;
const uint8_t kMostRulesPerField = 3;

// The rules of one field, so the field loop finds them by its index.
struct FieldRules {
    uint8_t count;
    FieldRule rules[kMostRulesPerField];
};

struct SentenceLayout {
    uint8_t fieldLimit;
    FieldRules byField[kMostFields];
};

// The most rules that share one field; the layout takes at most
// kMostRulesPerField.
template <size_t N>
constexpr int RulesPerField(const FieldRule (&rules)[N]) {
    int most = 0;
    for (size_t i = 0; i < N; ++i) {
        int count = 0;
        for (size_t j = 0; j < N; ++j) count += rules[j].field == rules[i].field ? 1 : 0;
        if (count > most) most = count;
    }
    return most;
}

// Sorts a rule list (in record order) by field, keeping the list's order
// among the rules of one field.
template <size_t N>
constexpr SentenceLayout IndexLayout(uint8_t fieldLimit, const FieldRule (&rules)[N]) {
    SentenceLayout layout{};
    layout.fieldLimit = fieldLimit;
    for (size_t i = 0; i < N; ++i) {
        FieldRules& slot = layout.byField[rules[i].field];
        slot.rules[slot.count] = rules[i];
        ++slot.count;
    }
    return layout;
}

// Out-of-range values become the nearest 32-bit limit and NaN becomes 0,
// as the handheld's conversion instruction does; a plain cast would be
// undefined.
int32_t TruncateToInteger(double value);

// The two characters at `position` of a field of `length` characters, or
// as many as it has there.
inline int32_t ReadPiece(const char* field, uint8_t length, int8_t position) {
    if (position >= length) return 0;
    size_t pieceLength = length - position < 2 ? length - position : 2;
    return ParseDecimalInteger(field + position, pieceLength);
}

// Stores one field, read in place: `length` characters at `field`.
inline void StoreField(const FieldRule& rule, const char* field, uint8_t length, char* record) {
    char* member = record + rule.offset;
    if (rule.piece != kWholeField) {
        int32_t value = ReadPiece(field, length, rule.piece);
        if (rule.kind == kInteger32) {
            StoreWhole(reinterpret_cast<int32_t*>(member), value);
        } else {
            StoreWhole(reinterpret_cast<uint8_t*>(member), static_cast<uint8_t>(value));
        }
        return;
    }
    switch (rule.kind) {
        case kTag:
            for (int i = 0; i < kTagLength; ++i) StoreWhole(&member[i], i < length ? field[i] : '\0');
            break;
        case kCharacter:
            StoreWhole(member, length > 0 ? field[0] : '\0');
            break;
        case kNumber8:
            StoreWhole(reinterpret_cast<uint8_t*>(member), static_cast<uint8_t>(ParseDecimalInteger(field, length)));
            break;
        case kSignedNumber8:
            StoreWhole(reinterpret_cast<int8_t*>(member),
                       static_cast<int8_t>(static_cast<uint8_t>(ParseDecimalInteger(field, length))));
            break;
        case kInteger32:
            StoreWhole(reinterpret_cast<int32_t*>(member), ParseDecimalInteger(field, length));
            break;
        case kTruncated32:
            StoreWhole(reinterpret_cast<int32_t*>(member), TruncateToInteger(ParseDecimalNumber(field, length)));
            break;
        case kSingle:
            StoreWhole(reinterpret_cast<float*>(member), NarrowToSingle(ParseDecimalNumber(field, length)));
            break;
        case kDouble:
            StoreWhole(reinterpret_cast<double*>(member), ParseDecimalNumber(field, length));
            break;
        case kDegrees:
            StoreWhole(reinterpret_cast<double*>(member), FieldToDegrees(field, length));
            break;
    }
}

// Whether the field is filled by this rule alone as a whole-field integer.
constexpr bool IsIntegerField(const FieldRules& slot) {
    return slot.count == 1 && slot.rules[0].piece == kWholeField &&
           (slot.rules[0].kind == kNumber8 || slot.rules[0].kind == kSignedNumber8 ||
            slot.rules[0].kind == kInteger32);
}

// A field of at most nine digits, measured and converted in one pass: its
// length and value, or 0 when the field is anything else (then it is read
// the general way).
inline int ReadDigitField(const char* field, uint8_t* length, int32_t* value) {
    uint32_t digits = 0;
    uint8_t i = 0;
    for (; i < 9; ++i) {
        unsigned digit = static_cast<unsigned char>(field[i]) - static_cast<unsigned>('0');
        if (digit > 9) break;
        digits = digits * 10 + digit;
    }
    if (!EndsField(field[i])) return 0;
    *length = i;
    *value = static_cast<int32_t>(digits);
    return 1;
}

inline void StoreInteger(const FieldRule& rule, int32_t value, char* record) {
    char* member = record + rule.offset;
    if (rule.kind == kInteger32) {
        StoreWhole(reinterpret_cast<int32_t*>(member), value);
    } else if (rule.kind == kSignedNumber8) {
        StoreWhole(reinterpret_cast<int8_t*>(member), static_cast<int8_t>(static_cast<uint8_t>(value)));
    } else {
        StoreWhole(reinterpret_cast<uint8_t*>(member), static_cast<uint8_t>(value));
    }
}

// Walks the fields of `sentence` in place and stores every field that
// `layout` has a rule for into `record`. Fields the sentence does not carry
// leave their members as they were. The layout is a constant of the build,
// so each parser's loop is laid out field by field with its conversions.
template <const SentenceLayout& layout>
void ParseWithLayout(const char* sentence, void* record) {
    char* base = static_cast<char*>(record);
    const char* position = sentence;
#pragma GCC unroll 20
    for (uint8_t fieldIndex = 0; fieldIndex < layout.fieldLimit; ++fieldIndex) {
        const FieldRules& slot = layout.byField[fieldIndex];
        uint8_t length;
        int32_t value;
        if (IsIntegerField(slot) && ReadDigitField(position, &length, &value)) {
            StoreInteger(slot.rules[0], value, base);
        } else {
            length = FieldLength(position);
            for (uint8_t i = 0; i < slot.count; ++i) StoreField(slot.rules[i], position, length, base);
        }
        // A text without '*' ends at its NUL; nothing behind it is read.
        position = NextField(position, length);
        if (position == nullptr) return;
    }
}

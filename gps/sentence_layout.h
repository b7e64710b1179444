// A sentence's layout as a table: which field fills which member of its
// record, converted as which kind. One field loop interprets every table.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Walks the fields of `sentence` in place and stores every field that
// `layout` has a rule for into `record`. Fields the sentence does not carry
// leave their members as they were.
void ParseWithLayout(const char* sentence, const SentenceLayout& layout, void* record);

// A sentence's layout as a table: which field fills which member of its
// record, converted as which kind. One field loop interprets every table.
#pragma once

#include <cstddef>
#include <cstdint>

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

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
    size_t offset;  // of the member in its record
    FieldKind kind;
    int8_t piece = kWholeField;
};

struct SentenceLayout {
    uint8_t fieldLimit;
    const FieldRule* rules;
    size_t ruleCount;
};

// Runs the field loop over `sentence` and stores every field that `layout`
// has a rule for into `record`. Fields the sentence does not carry leave
// their members as they were.
void ParseWithLayout(const char* sentence, const SentenceLayout& layout, void* record);

}  // namespace baseline

/*
 * Fills a record from a sentence by walking a table instead of by code written for that sentence.
 * ParseWithLayout bundles the table and the record into a LayoutRun, RunFieldLoop splits the text
 * and calls HandleField for each field, and StoreField converts the text by the matching rule and
 * stores it. Everything is written through StoreWhole, so a member changes in one step, but the
 * record as a whole does not: a reader can see new members beside old ones.
 */
#include "bench/baseline/sentence_layout.h"

#include <cfloat>
#include <cmath>

#include "bench/baseline/atomic_member.h"
#include "bench/baseline/gps_parsers.h"
#include "bench/baseline/gps_state.h"
#include "bench/baseline/nmea_fields.h"
#include "bench/baseline/decimal.h"

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

namespace {

// Travels through RunFieldLoop as its void* context. It lives on ParseWithLayout's stack, so no
// handler may keep the pointer.
struct LayoutRun {
    const SentenceLayout* layout;
    char* record;
};

// T must be the member's real type: the rule's kind picks T, and a wider one would overwrite the
// neighbouring member.
template <typename T>
T* Member(char* record, size_t offset) {
    return reinterpret_cast<T*>(record + offset);
}

// Out-of-range values become the nearest 32-bit limit and NaN becomes 0,
// as the handheld's conversion instruction does; a plain cast would be
// undefined.
int32_t TruncateToInteger(double value) {
    // Tested first because NaN fails both comparisons below and would reach the cast.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Beyond the range of a float the value becomes an infinity (a plain cast
// would be undefined).
float NarrowToSingle(double value) {
    if (value > FLT_MAX) return HUGE_VALF;
    if (value < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(value);
}

// The two characters at `position`, or as many as the field has there.
int32_t ReadPiece(const char* field, int8_t position) {
    char piece[3] = {'\0', '\0', '\0'};
    // Stops at the NUL of a short field, so nothing behind it is read. "123519" at position 2
    // gives 35; "12" at position 4 gives 0.
    for (int8_t i = 0; i < position; ++i) {
        if (field[i] == '\0') return 0;
    }
    piece[0] = field[position];
    if (piece[0] != '\0') piece[1] = field[position + 1];
    return ParseDecimalInteger(piece);
}

void StoreField(const FieldRule& rule, const char* field, char* record) {
    // For a piece, kind only chooses the width: kInteger32 stores 32 bits, and every other kind
    // stores one byte.
    if (rule.piece != kWholeField) {
        int32_t value = ReadPiece(field, rule.piece);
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
            bool ended = false;
            // All six characters are written, padded with NULs, and no terminator follows them.
            for (int i = 0; i < kTagLength; ++i) {
                if (field[i] == '\0') ended = true;
                StoreWhole(&tag[i], ended ? '\0' : field[i]);
            }
            break;
        }
        case kCharacter:
            StoreWhole(Member<char>(record, rule.offset), field[0]);
            break;
        case kNumber8:
            StoreWhole(Member<uint8_t>(record, rule.offset),
                       static_cast<uint8_t>(ParseDecimalInteger(field)));
            break;
        case kSignedNumber8:
            // Keeps the low 8 bits and reads them as signed: "-05" becomes 251, then -5.
            StoreWhole(Member<int8_t>(record, rule.offset),
                       static_cast<int8_t>(static_cast<uint8_t>(ParseDecimalInteger(field))));
            break;
        case kInteger32:
            StoreWhole(Member<int32_t>(record, rule.offset), ParseDecimalInteger(field));
            break;
        case kTruncated32:
            StoreWhole(Member<int32_t>(record, rule.offset), TruncateToInteger(ParseDecimalNumber(field)));
            break;
        case kSingle:
            StoreWhole(Member<float>(record, rule.offset), NarrowToSingle(ParseDecimalNumber(field)));
            break;
        case kDouble:
            StoreWhole(Member<double>(record, rule.offset), ParseDecimalNumber(field));
            break;
        case kDegrees:
            StoreWhole(Member<double>(record, rule.offset), NmeaToDegrees(field));
            break;
    }
}

void HandleField(uint8_t fieldIndex, const char* field, void* context) {
    const LayoutRun* run = static_cast<const LayoutRun*>(context);
    for (size_t i = 0; i < run->layout->ruleCount; ++i) {
        const FieldRule& rule = run->layout->rules[i];
        // The search goes on after a match, since several rules may take pieces of one field, such
        // as hours, minutes and seconds.
        if (rule.field == fieldIndex) StoreField(rule, field, run->record);
    }
}

}  // namespace

void ParseWithLayout(const char* sentence, const SentenceLayout& layout, void* record) {
    LayoutRun run = {&layout, static_cast<char*>(record)};
    RunFieldLoop(sentence, layout.fieldLimit, HandleField, &run);
}

}  // namespace baseline

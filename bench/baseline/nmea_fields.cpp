#include "bench/baseline/nmea_fields.h"

#include <cstring>

#include "bench/baseline/atomic_member.h"
#include "bench/baseline/gps_parsers.h"
#include "bench/baseline/gps_state.h"

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

namespace {

struct SentenceType {
    const char* tag;
    void (*parser)(const char* sentence);
    uint8_t fieldLimit;  // the limit that parser's field loop runs with
};

// Compared in this order; only the GP talker is recognised.
const SentenceType kSentenceTypes[] = {
    {"$GPGGA", ParseGga, kGgaFieldLimit},
    {"$GPGLL", ParseGll, kGllFieldLimit},
    {"$GPGSA", ParseGsa, kGsaFieldLimit},
    {"$GPGSV", ParseGsv, kGsvFieldLimit},
    {"$GPRMC", ParseRmc, kRmcFieldLimit},
    {"$GPVTG", ParseVtg, kVtgFieldLimit},
    {"$GPZDA", ParseZda, kZdaFieldLimit},
};

bool EndsField(char c) { return c == ',' || c == '*' || c == '\0'; }

}  // namespace

void DispatchSentence(const char* sentence) {
    // Only the six characters of the name count; a shorter text matches none.
    char tag[kTagLength + 1];
    int length = 0;
    while (length < kTagLength && sentence[length] != '\0') {
        tag[length] = sentence[length];
        ++length;
    }
    tag[length] = '\0';
    for (const SentenceType& type : kSentenceTypes) {
        if (std::strcmp(tag, type.tag) == 0) {
            type.parser(sentence);
            return;
        }
    }
    StoreOtherSentence(sentence);
}

void StoreOtherSentence(const char* sentence) {
    char* text = gpsState.other.sentenceText;
    int length = 0;
    while (length < kOtherSentenceLimit && sentence[length] != '\0') {
        StoreWhole(&text[length], sentence[length]);
        ++length;
    }
    // Terminated, so no tail of an earlier, longer sentence reads as part of it.
    StoreWhole(&text[length], '\0');
}

uint8_t FieldLength(const char* text) {
    uint8_t length = 0;
    while (length < kFieldTextLimit && !EndsField(text[length])) ++length;
    return length;
}

void RunFieldLoop(const char* sentence, uint8_t fieldLimit, FieldHandler handler, void* context) {
    char field[kFieldTextLimit + 1];
    const char* position = sentence;
    for (uint8_t fieldIndex = 0; fieldIndex < fieldLimit; ++fieldIndex) {
        uint8_t length = FieldLength(position);
        std::memcpy(field, position, length);
        field[length] = '\0';
        handler(fieldIndex, field, context);
        // A text without '*' ends at its NUL; nothing behind it is read.
        char behind = position[length];
        if (behind == '*' || behind == '\0') return;
        position += length + 1;
    }
}

}  // namespace baseline

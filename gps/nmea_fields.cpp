#include "gps/nmea_fields.h"

#include <cstring>

#include "gps/atomic_member.h"
#include "gps/gps_parsers.h"
#include "gps/gps_state.h"

namespace {

// The three letters after "$GP" as one number; 0 when the text ends first.
constexpr uint32_t TypeKey(const char* letters) {
    uint32_t key = 0;
    for (int i = 0; i < 3; ++i) {
        if (letters[i] == '\0') return 0;
        key = key << 8 | static_cast<unsigned char>(letters[i]);
    }
    return key;
}

struct SentenceType {
    uint32_t key;  // TypeKey of the name behind "$GP"
    void (*parser)(const char* sentence);
};

// Only the GP talker is recognised.
const SentenceType kSentenceTypes[] = {
    {TypeKey("GGA"), ParseGga}, {TypeKey("GLL"), ParseGll}, {TypeKey("GSA"), ParseGsa},
    {TypeKey("GSV"), ParseGsv}, {TypeKey("RMC"), ParseRmc}, {TypeKey("VTG"), ParseVtg},
    {TypeKey("ZDA"), ParseZda},
};

}  // namespace

void DispatchSentence(const char* sentence) {
    // Only the six characters of the name count; a shorter text matches none.
    if (sentence[0] == '$' && sentence[1] == 'G' && sentence[2] == 'P') {
        uint32_t key = TypeKey(sentence + 3);
        for (const SentenceType& type : kSentenceTypes) {
            if (type.key == key) {
                type.parser(sentence);
                return;
            }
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

void RunFieldLoop(const char* sentence, uint8_t fieldLimit, FieldHandler handler, void* context) {
    char field[kFieldTextLimit + 1];
    const char* position = sentence;
    for (uint8_t fieldIndex = 0; fieldIndex < fieldLimit && position != nullptr; ++fieldIndex) {
        uint8_t length = FieldLength(position);
        std::memcpy(field, position, length);
        field[length] = '\0';
        handler(fieldIndex, field, context);
        // A text without '*' ends at its NUL; nothing behind it is read.
        position = NextField(position, length);
    }
}

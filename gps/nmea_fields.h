// Routing of framed sentences to their parsers by sentence name, and the
// comma splitting that every parser shares.
#pragma once

#include <cstdint>

// Calls the parser whose six-character name begins `sentence`, or
// StoreOtherSentence when none does.
void DispatchSentence(const char* sentence);

// Keeps the first 261 characters of `sentence`, terminated, in gpsState.other.
void StoreOtherSentence(const char* sentence);

// A field holds at most this many characters; the rest of a longer field is
// read as the next one.
const uint8_t kFieldTextLimit = 20;

// Whether `c` ends a field: ',', '*' or the end of the text.
inline bool EndsField(char c) { return c == ',' || c == '*' || c == '\0'; }

// The number of characters before the first ',', '*' or NUL, at most 20.
inline uint8_t FieldLength(const char* text) {
    uint8_t length = 0;
    // Digits, letters, '.' and '-' lie above ',': one comparison for most.
    while (length < kFieldTextLimit &&
           (static_cast<unsigned char>(text[length]) > ',' || !EndsField(text[length]))) {
        ++length;
    }
    return length;
}

// Where the field after the one at `field` (of `length` characters) begins,
// stepping over the character behind it; null when that character is '*'
// or the end of the text, so no field follows.
inline const char* NextField(const char* field, uint8_t length) {
    char behind = field[length];
    if (behind == '*' || behind == '\0') return nullptr;
    return field + length + 1;
}

// Called once per field, in order, with the field's index (0 is the
// sentence name) and its text, terminated.
typedef void (*FieldHandler)(uint8_t fieldIndex, const char* field, void* context);

// Hands `handler` the fields of `sentence` up to and including the one that
// ends at '*' (or at the end of the text), at most `fieldLimit` of them.
// The parsers walk the same fields in place (ParseWithLayout).
void RunFieldLoop(const char* sentence, uint8_t fieldLimit, FieldHandler handler, void* context);

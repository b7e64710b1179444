// Routing of framed sentences to their parsers by sentence name, and the
// comma splitting that every parser shares.
#pragma once

#include <cstdint>

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

// A field holds at most this many characters; the rest of a longer field is
// read as the next one.
// Calls the parser whose six-character name begins `sentence`, or
// StoreOtherSentence when none does.
void DispatchSentence(const char* sentence);

// Keeps the first 261 characters of `sentence`, terminated, in gpsState.other.
void StoreOtherSentence(const char* sentence);

const uint8_t kFieldTextLimit = 20;

// The number of characters before the first ',', '*' or NUL, at most 20.
uint8_t FieldLength(const char* text);

// Called once per field, in order, with the field's index (0 is the
// sentence name) and its text, terminated.
typedef void (*FieldHandler)(uint8_t fieldIndex, const char* field, void* context);

// Hands `handler` the fields of `sentence` up to and including the one that
// ends at '*' (or at the end of the text), at most `fieldLimit` of them.
void RunFieldLoop(const char* sentence, uint8_t fieldLimit, FieldHandler handler, void* context);

}  // namespace baseline

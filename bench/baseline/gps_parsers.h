// The sentence parsers: each brings its record of gpsState up to date from
// one framed sentence ("$GPGGA,...*"). Only the sentence dispatch calls them.
#pragma once

#include <cstdint>

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

// How many fields, counted from the sentence name, each parser visits.
const uint8_t kGgaFieldLimit = 15;
const uint8_t kGllFieldLimit = 7;
const uint8_t kGsaFieldLimit = 18;
const uint8_t kGsvFieldLimit = 20;
const uint8_t kRmcFieldLimit = 12;
const uint8_t kVtgFieldLimit = 7;
const uint8_t kZdaFieldLimit = 12;

void ParseGga(const char* sentence);
void ParseGll(const char* sentence);
void ParseGsa(const char* sentence);
void ParseGsv(const char* sentence);
void ParseRmc(const char* sentence);
void ParseVtg(const char* sentence);
void ParseZda(const char* sentence);

// Degrees and minutes run together (ddmm.mmmm or dddmm.mmmm) as decimal
// degrees without sign; 0.0 for a null or empty text. Only the first 255
// characters of the degrees (the longest sentence there is) are read.
double NmeaToDegrees(const char* text);

}  // namespace baseline

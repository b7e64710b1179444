// UTC times as ISO 8601 text, for the server's edges (command line, exports,
// web page): milliseconds since 1970 in, milliseconds out. Locale-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "2026-12-24T15:04:05.123Z". Years 0001..9999; a time outside them gives
// an empty text.
std::string FormatIsoTime(int64_t ms);
// The same into `out` (kIsoTimeLength bytes, no NUL), for a writer of many
// rows that would not make a string of each; its length, 0 when outside.
const size_t kIsoTimeLength = 24;
size_t WriteIsoTime(int64_t ms, char* out);

// Reads, strictly and whole (no white space, no other characters):
//   "YYYY-MM-DD"                        00:00 UTC of that day
//   "YYYY-MM-DDTHH:MM[:SS[.f]]Z"        f: 1 to 3 digits of a second
//   "YYYY-MM-DDTHH:MM[:SS[.f]]+HH:MM"   or "-HH:MM", an offset from UTC
// A day that does not exist (2026-02-30), a field out of range or any other
// text gives 0 and leaves `ms` alone. `dateOnly` (when not null) is 1 for
// the first form, so a caller can take such a date as a whole day.
int ParseIsoTime(const std::string& text, int64_t* ms, int* dateOnly = nullptr);

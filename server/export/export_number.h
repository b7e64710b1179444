// Numbers as the exports write them: the shortest text that reads back to
// the same double, in fixed notation (GPX's xsd:decimal has no exponent),
// never the locale's decimal comma.
#pragma once

#include <cstddef>

// Room for any double in fixed notation: 309 digits before the point, 17
// after it, a sign and the point.
const size_t kExportNumberLength = 330;

// Writes `value` at `out` (kExportNumberLength bytes, no NUL); its length.
size_t WriteExportNumber(double value, char* out);

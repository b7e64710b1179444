// The report request: an HTTP/1.0 POST with a form-encoded body.
#pragma once

#include <cstddef>

#include "report/report_server.h"

const int kNumberTextLimit = 15;  // characters of one number text
const int kSignificantDigits = 8;

// Writes `value` with 8 significant digits, in decimal notation where they
// allow it and in exponent notation otherwise, never with a decimal comma,
// and a terminator into `text` (16 bytes). Gives the length.
int FormatReportNumber(double value, char* text);

// Form-encodes `text` (application/x-www-form-urlencoded): A-Z a-z 0-9 and
// - . _ ~ stay, a space becomes '+', every other byte %XX. Writes at most
// `capacity` bytes, no terminator; gives the full encoded length, so a
// null `out` measures.
size_t FormEncode(const char* text, char* out, size_t capacity);

// Room for the longest request, a terminator included: login and password
// of 35 bytes that all need encoding (105 each), number texts of 15 whose
// exponent sign '+' needs encoding too (17 each).
const size_t kReportRequestCapacity = 420 + (sizeof kReportAuthority - 1) + 1;

// Writes the whole request and a terminator into `out`. Gives its length
// without the terminator, or 0 and an empty text when it does not fit
// into `capacity` bytes with the terminator.
size_t BuildReportRequest(char* out, size_t capacity, const char* login, const char* password,
                          const char* latitudeText, const char* longitudeText, const char* speedText);

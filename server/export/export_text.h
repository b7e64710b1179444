// The pieces of text every export writes, shared by the positions' and the
// events' exports. Only export/ includes this.
#pragma once

#include <cstdint>
#include <string>

// Shortest text that reads back to the same double, never an exponent and
// never the locale's decimal comma.
void AppendNumber(std::string* out, double value);
// ISO 8601 UTC with milliseconds.
void AppendTime(std::string* out, int64_t ms);
void AppendXmlText(std::string* out, const std::string& text);
void AppendJsonString(std::string* out, const std::string& text);
// One CSV field, quoted when it must be (RFC 4180).
void AppendCsvField(std::string* out, const std::string& text);

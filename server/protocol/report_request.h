// Reading a report request: the HTTP framing in every form a device or a
// proxy sends (LF or CR LF lines, absolute or origin form, Host line or
// none), then the form body and its fields.
//
// The order of the checks, and so which code a request with several faults
// gets: the framing first (a request line that is not HTTP's 400; then any
// fault of the header's lines, an HTTP version other than 1.0 and 1.1, a NUL
// or a bare CR, white space before a colon: 6 on the report path, 400 on any
// other; another path 404, another method 405, a body over the limit or one
// that cannot be framed 6), then the fields (missing,
// repeated, not a number, out of range: 6), then the version (3), then the
// login (2, 4, 5), then the store (1 or 0).
#pragma once

#include <cstddef>
#include <string>

#include "text/report_protocol.h"

const size_t kReportBodyLimit = 4096;
const size_t kReportHeaderLimit = 8192;

// What the bytes read so far come to.
enum FrameState {
    kFrameIncomplete = 0,  // read on
    kFrameReport,          // a POST to the report path with its whole body
    kFrameBadReport,       // the report path, but no body to read: answer 6
    kFrameNotFound,        // answer 404
    kFrameBadMethod,       // answer 405
    kFrameMalformed,       // answer 400
};

struct RequestFrame {
    FrameState state = kFrameIncomplete;
    size_t headerLength = 0;  // through the blank line
    size_t bodyLength = 0;    // Content-Length
};

// Looks at the `length` bytes received so far. Once the header is complete
// the answer no longer depends on later bytes, except that kFrameReport
// waits for the whole body (kFrameIncomplete until then).
RequestFrame FrameRequest(const char* data, size_t length);

struct Report {
    std::string version;
    std::string login;
    std::string password;
    double latitude = 0;
    double longitude = 0;
    double speed = 0;
};

// Decodes and checks the form body. Gives 0 when it is fine to go on to the
// login, else the reply code (kReplyBadQuery or kReplyNewVersion).
char ReadReportForm(const char* body, size_t length, Report* report);

// Reads a number text exactly: optional sign, digits with an optional
// point, optional exponent; nothing before or after it, no hex, inf or nan,
// and a finite value. Never consults the locale.
int ParseReportNumber(const std::string& text, double* value);

// The whole reply for a result code, and for a bare status ("404 Not Found").
std::string ReportReply(char code);
std::string StatusReply(const char* status);

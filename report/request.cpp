/*
 * Builds the text of one report: a header that states the body's length, then a form body with
 * login, password and three numbers. BuildReportRequest measures the encoded values first, because
 * the length stands ahead of the body, then passes the pieces in order through one Writer.
 * FormEncode does both the measuring and the writing, so the two lengths agree. FormatReportNumber
 * turns a double into text within the limit that the request area is sized for.
 */
#include "report/request.h"

#include <charconv>
#include <cstring>

#include "report/report_server.h"
#include "shell/settings.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The parts of the request around its variable texts; lines end in LF alone.
const char kRequestStart[] = "POST http://";
const char kRequestLineEnd[] = " HTTP/1.0\n"
                               "Accept: text/html\n"
                               "Content-Type: application/x-www-form-urlencoded\n"
                               "Content-Length: ";
// The first LF ends the Content-Length line, the second is the empty line that closes the header.
const char kHeaderEnd[] = "\n\n";
const char kVersionField[] = "v=1.1&l=";
const char kPasswordField[] = "&p=";
const char kLatitudeField[] = "&lat=";
const char kLongitudeField[] = "&lon=";
const char kSpeedField[] = "&s=";

// Each sizeof counts a terminator, so 5 come off: 8 + 3 + 5 + 5 + 3 = 24 bytes.
const size_t kBodyFixedLength = sizeof kVersionField + sizeof kPasswordField + sizeof kLatitudeField +
                                sizeof kLongitudeField + sizeof kSpeedField - 5;
const size_t kEncodedCredentialLimit = kCredentialLimit * 3;  // every byte as %XX
const size_t kEncodedNumberLimit = kNumberTextLimit + 2;      // one '+' as %2B
// 24 + 2 * 105 + 3 * 17 = 285 bytes.
const size_t kLongestBody = kBodyFixedLength + 2 * kEncodedCredentialLimit + 3 * kEncodedNumberLimit;
const size_t kLengthDigitsLimit = 3;
static_assert(kLongestBody < 1000, "the body length has at most three digits");

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Appends bytes to a request being built, counting what does not fit.
struct Writer {
    char* out;
    size_t capacity;
    // May grow past capacity, which marks the request as too long.
    size_t length;
};

void Put(Writer* writer, const char* text, size_t length) {
    // A piece is copied whole or not at all. After one that does not fit, length exceeds capacity,
    // so nothing later is copied either.
    if (writer->length + length <= writer->capacity) std::memcpy(writer->out + writer->length, text, length);
    writer->length += length;
}

void Put(Writer* writer, const char* text) { Put(writer, text, std::strlen(text)); }

void PutEncoded(Writer* writer, const char* text) {
    // With no room left this only measures; past the end, the subtraction below would wrap to a
    // huge capacity.
    if (writer->length >= writer->capacity) {
        writer->length += FormEncode(text, nullptr, 0);
        return;
    }
    writer->length += FormEncode(text, writer->out + writer->length, writer->capacity - writer->length);
}

static_assert(kReportRequestCapacity == sizeof kRequestStart - 1 + sizeof kReportAuthority - 1 +
                                            sizeof kReportPath - 1 + sizeof kRequestLineEnd - 1 +
                                            kLengthDigitsLimit + sizeof kHeaderEnd - 1 + kLongestBody + 1,
              "the request area fits the longest request");

}  // namespace

int FormatReportNumber(double value, char* text) {
    // The limit leaves the 16th byte for the terminator, which to_chars does not write. The
    // longest texts, such as -1.2345678e-100, take all 15 characters.
    std::to_chars_result result =
        std::to_chars(text, text + kNumberTextLimit, value, std::chars_format::general, kSignificantDigits);
    if (result.ec != std::errc()) {
        // Cannot happen with 8 digits in 15 characters; keep the text sound anyway.
        text[0] = '0';
        result.ptr = text + 1;
    }
    *result.ptr = '\0';
    return static_cast<int>(result.ptr - text);
}

size_t FormEncode(const char* text, char* out, size_t capacity) {
    size_t length = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Unsigned, so that a byte above 0x7F gives a table index from 0 to 15: 0xE9 becomes %E9.
        unsigned char c = static_cast<unsigned char>(*p);
        char encoded[3];
        size_t n = 1;
        if (IsUnreserved(c)) {
            encoded[0] = static_cast<char>(c);
        } else if (c == ' ') {
            encoded[0] = '+';
        } else {
            encoded[0] = '%';
            encoded[1] = kHexDigits[c >> 4];
            encoded[2] = kHexDigits[c & 0x0F];
            n = 3;
        }
        // An escape is never cut in half: all three characters fit or none is written.
        if (out != nullptr && length + n <= capacity) std::memcpy(out + length, encoded, n);
        length += n;
    }
    return length;
}

size_t BuildReportRequest(char* out, size_t capacity, const char* login, const char* password,
                          const char* latitudeText, const char* longitudeText, const char* speedText) {
    // Not even the terminator would fit, and capacity - 1 below would wrap.
    if (capacity == 0) return 0;
    // This sum must cover the same pieces as the body written below. Login "a b" (3 encoded),
    // password "p&q" (5) and numbers "55.75", "37.5" and "0" give 24 + 3 + 5 + 5 + 4 + 1 = 42.
    size_t bodyLength = kBodyFixedLength + FormEncode(login, nullptr, 0) + FormEncode(password, nullptr, 0) +
                        FormEncode(latitudeText, nullptr, 0) + FormEncode(longitudeText, nullptr, 0) +
                        FormEncode(speedText, nullptr, 0);
    char lengthText[24];
    std::to_chars_result digits = std::to_chars(lengthText, lengthText + sizeof lengthText, bodyLength);

    // Everything goes into the area except the terminator's byte; the
    // writer counts on past the end, so an overlong request is seen whole.
    Writer writer{out, capacity - 1, 0};
    Put(&writer, kRequestStart);
    Put(&writer, kReportAuthority);
    Put(&writer, kReportPath);
    Put(&writer, kRequestLineEnd);
    // The digits carry no terminator, so their length is passed along.
    Put(&writer, lengthText, static_cast<size_t>(digits.ptr - lengthText));
    Put(&writer, kHeaderEnd);
    Put(&writer, kVersionField);
    PutEncoded(&writer, login);
    Put(&writer, kPasswordField);
    PutEncoded(&writer, password);
    // The number texts are encoded too: the '+' of an exponent would reach
    // the server as a blank.
    Put(&writer, kLatitudeField);
    PutEncoded(&writer, latitudeText);
    Put(&writer, kLongitudeField);
    PutEncoded(&writer, longitudeText);
    Put(&writer, kSpeedField);
    PutEncoded(&writer, speedText);
    // A length equal to the writer's capacity still fits, as the terminator has its own byte.
    if (writer.length > writer.capacity) {
        out[0] = '\0';
        return 0;
    }
    out[writer.length] = '\0';
    return writer.length;
}

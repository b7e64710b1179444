#include "server/protocol/report_request.h"

#include <sodium.h>

#include <cmath>
#include <cstring>

#include "text/decimal.h"
#include "text/form.h"

namespace {

// A view into the received buffer: it owns nothing, has no terminating zero, and is valid only as
// long as that buffer.
struct Text {
    const char* data;
    size_t length;
};

int Equals(Text text, const char* word) {
    size_t n = std::strlen(word);
    return text.length == n && std::memcmp(text.data, word, n) == 0;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `word` must be given in lower case or it can never match.
int EqualsIgnoringCase(Text text, const char* word) {
    size_t n = std::strlen(word);
    if (text.length != n) return 0;
    for (size_t i = 0; i < n; ++i) {
        if (Lower(text.data[i]) != word[i]) return 0;
    }
    return 1;
}

int StartsWithIgnoringCase(Text text, const char* word) {
    size_t n = std::strlen(word);
    return text.length >= n && EqualsIgnoringCase(Text{text.data, n}, word);
}

Text Trim(Text text) {
    while (text.length > 0 && (text.data[0] == ' ' || text.data[0] == '\t')) {
        ++text.data;
        --text.length;
    }
    while (text.length > 0 && (text.data[text.length - 1] == ' ' || text.data[text.length - 1] == '\t')) {
        --text.length;
    }
    return text;
}

// Where the header ends (after its blank line), or 0 when not yet. Lines
// end in LF, with or without a CR before it.
size_t HeaderEnd(const char* data, size_t length, size_t start) {
    // For "A\r\n\r\n" the LF at 2 is followed by CR and LF, so the result is 5. An LF that is the
    // last byte so far gives 0, and the next call with more bytes finds it again.
    for (size_t i = start; i < length; ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < length && data[i + 1] == '\n') return i + 2;
        if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// The path of a request target: origin form "/path?query" or absolute
// form "http://host:port/path?query". Gives 0 for any other form.
int TargetPath(Text target, Text* path) {
    Text rest = target;
    const char* scheme = StartsWithIgnoringCase(target, "http://")    ? "http://"
                         : StartsWithIgnoringCase(target, "https://") ? "https://"
                                                                      : nullptr;
    if (scheme != nullptr) {
        size_t skip = std::strlen(scheme);
        rest = Text{target.data + skip, target.length - skip};
        const void* slash = std::memchr(rest.data, '/', rest.length);
        if (slash == nullptr) {
            *path = Text{"/", 1};
            return 1;
        }
        size_t at = static_cast<size_t>(static_cast<const char*>(slash) - rest.data);
        rest = Text{rest.data + at, rest.length - at};
    } else if (target.length == 0 || target.data[0] != '/') {
        return 0;
    }
    const void* query = std::memchr(rest.data, '?', rest.length);
    if (query != nullptr) rest.length = static_cast<size_t>(static_cast<const char*>(query) - rest.data);
    *path = rest;
    return 1;
}

// The next line from *p, without its LF and without one CR before the LF.
// Gives 0 for a line holding a NUL or any other CR: parsers differ on
// whether a bare CR ends a line, so such a request means different things
// to a proxy and to us.
int NextLine(const char** p, const char* end, Text* line) {
    const char* lf = static_cast<const char*>(std::memchr(*p, '\n', static_cast<size_t>(end - *p)));
    if (lf == nullptr) lf = end;
    size_t n = static_cast<size_t>(lf - *p);
    if (n > 0 && (*p)[n - 1] == '\r') --n;
    *line = Text{*p, n};
    *p = lf < end ? lf + 1 : end;
    for (size_t i = 0; i < n; ++i) {
        if (line->data[i] == '\r' || line->data[i] == '\0') return 0;
    }
    return 1;
}

// METHOD SP TARGET SP HTTP/x.y: gives the method, the target's path and x.y.
int SplitRequestLine(Text line, Text* method, Text* path, Text* version) {
    const char* firstSpace = static_cast<const char*>(std::memchr(line.data, ' ', line.length));
    if (firstSpace == nullptr) return 0;
    *method = Text{line.data, static_cast<size_t>(firstSpace - line.data)};
    Text rest{firstSpace + 1, line.length - method->length - 1};
    const char* secondSpace = static_cast<const char*>(std::memchr(rest.data, ' ', rest.length));
    if (secondSpace == nullptr) return 0;
    Text target{rest.data, static_cast<size_t>(secondSpace - rest.data)};
    Text protocol{secondSpace + 1, rest.length - target.length - 1};
    if (method->length == 0 || !StartsWithIgnoringCase(protocol, "http/") || !TargetPath(target, path)) return 0;
    *version = Text{protocol.data + 5, protocol.length - 5};
    return 1;
}

// NAME ":" VALUE. The name is a token: white space before the colon (or a
// folded line, which starts with it) is refused, since a proxy that trims it
// would read another header than we do.
int SplitHeaderField(Text line, Text* name, Text* value) {
    const char* colon = static_cast<const char*>(std::memchr(line.data, ':', line.length));
    if (colon == nullptr || colon == line.data) return 0;
    *name = Text{line.data, static_cast<size_t>(colon - line.data)};
    for (size_t i = 0; i < name->length; ++i) {
        unsigned char c = static_cast<unsigned char>(name->data[i]);
        if (c <= ' ' || c == 0x7f) return 0;
    }
    *value = Trim(Text{colon + 1, static_cast<size_t>(line.data + line.length - colon - 1)});
    return 1;
}

int ParseLength(Text text, size_t* value) {
    // Nine digits at most keep n at or below 999999999, so it cannot overflow even a 32-bit
    // size_t. Leading zeros count towards the nine.
    if (text.length == 0 || text.length > 9) return 0;
    size_t n = 0;
    for (size_t i = 0; i < text.length; ++i) {
        if (text.data[i] < '0' || text.data[i] > '9') return 0;
        n = n * 10 + static_cast<size_t>(text.data[i] - '0');
    }
    *value = n;
    return 1;
}

// The fields of a report, each exactly once.
enum FieldIndex { kFieldVersion, kFieldLogin, kFieldPassword, kFieldLatitude, kFieldLongitude, kFieldSpeed };
// In the order of FieldIndex, since the same index picks the name here and the value in
// ReadReportForm.
const char* const kFieldNames[] = {"v", "l", "p", "lat", "lon", "s"};
const int kFieldCount = 6;

}  // namespace

RequestFrame FrameRequest(const char* data, size_t length) {
    RequestFrame frame;
    // Blank lines before the request line are tolerated, as HTTP asks.
    size_t start = 0;
    while (start < length && (data[start] == '\r' || data[start] == '\n')) ++start;
    size_t end = HeaderEnd(data, length, start);
    if (end == 0) {
        if (length > kReportHeaderLimit) frame.state = kFrameMalformed;
        return frame;
    }
    if (end > kReportHeaderLimit) {
        frame.state = kFrameMalformed;
        return frame;
    }
    frame.headerLength = end;

    const char* headerEnd = data + end;
    const char* p = data + start;
    Text line{nullptr, 0};
    Text method{nullptr, 0};
    Text path{nullptr, 0};
    Text version{nullptr, 0};
    if (!NextLine(&p, headerEnd, &line) || !SplitRequestLine(Trim(line), &method, &path, &version)) {
        frame.state = kFrameMalformed;
        return frame;
    }
    // From here on it is an HTTP request naming a path: on the report path
    // every fault of its framing is answered as a bad report.
    int reportPath = Equals(path, kReportPath);
    FrameState bad = reportPath ? kFrameBadReport : kFrameMalformed;
    if (!Equals(version, "1.0") && !Equals(version, "1.1")) {
        frame.state = bad;
        return frame;
    }

    // The header lines: each is checked, though only the body's framing is used.
    int haveLength = 0;
    int lengthFault = 0;
    size_t bodyLength = 0;
    while (p < headerEnd) {
        if (!NextLine(&p, headerEnd, &line)) {
            frame.state = bad;
            return frame;
        }
        if (line.length == 0) break;
        Text name{nullptr, 0};
        Text value{nullptr, 0};
        if (!SplitHeaderField(line, &name, &value)) {
            frame.state = bad;
            return frame;
        }
        if (EqualsIgnoringCase(name, "content-length")) {
            size_t n = 0;
            // A length that is no number, or two that differ, cannot frame a body.
            if (!ParseLength(value, &n) || (haveLength && n != bodyLength)) lengthFault = 1;
            haveLength = 1;
            bodyLength = n;
        } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
            lengthFault = 1;
        }
    }
    if (!reportPath) {
        frame.state = kFrameNotFound;
        return frame;
    }
    if (!Equals(method, "POST")) {
        frame.state = kFrameBadMethod;
        return frame;
    }
    // Too long a body is answered without reading it.
    if (lengthFault || !haveLength || bodyLength > kReportBodyLimit) {
        frame.state = kFrameBadReport;
        return frame;
    }
    frame.bodyLength = bodyLength;
    if (length - end >= bodyLength) frame.state = kFrameReport;
    return frame;
}

// The grammar is walked first and the conversion done only on a full match; `value` is left alone
// on failure.
int ParseReportNumber(const std::string& text, double* value) {
    const char* s = text.c_str();
    size_t n = text.size();
    size_t i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // "5." and ".5" pass, while an empty text, "-" and "." have no digit and fail.
    if (digits == 0) return 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exponentDigits;
        if (exponentDigits == 0) return 0;
    }
    // Catches anything left over, a zero byte included. A plus sign sent unescaped in a form has
    // become a space by now, so "+5" fails where "%2B5" passes.
    if (i != n) return 0;
    double number = ParseDecimalNumberIn(s, n);
    // The grammar allows exponents too large for a double, so the result needs its own check.
    if (!std::isfinite(number)) return 0;
    *value = number;
    return 1;
}

namespace {

char ReadReportFields(const char* body, size_t length, std::string* values, Report* report) {
    int seen[kFieldCount] = {0, 0, 0, 0, 0, 0};
    size_t at = 0;
    std::string name;
    while (at <= length) {
        const void* amp = std::memchr(body + at, '&', length - at);
        size_t pairEnd = amp != nullptr ? static_cast<size_t>(static_cast<const char*>(amp) - body) : length;
        Text pair{body + at, pairEnd - at};
        at = pairEnd + 1;
        if (pair.length == 0) continue;
        const void* equals = std::memchr(pair.data, '=', pair.length);
        size_t nameLength =
            equals != nullptr ? static_cast<size_t>(static_cast<const char*>(equals) - pair.data) : pair.length;
        if (!FormDecode(pair.data, nameLength, &name)) return kReplyBadQuery;
        for (int f = 0; f < kFieldCount; ++f) {
            if (name != kFieldNames[f]) continue;
            if (seen[f]) return kReplyBadQuery;
            seen[f] = 1;
            size_t valueStart = equals != nullptr ? nameLength + 1 : pair.length;
            if (!FormDecode(pair.data + valueStart, pair.length - valueStart, &values[f])) return kReplyBadQuery;
        }
        // Fields of no meaning here are let through, as a form reader does.
    }
    for (int f = 0; f < kFieldCount; ++f) {
        if (!seen[f]) return kReplyBadQuery;
    }
    if (!ParseReportNumber(values[kFieldLatitude], &report->latitude) ||
        !ParseReportNumber(values[kFieldLongitude], &report->longitude) ||
        !ParseReportNumber(values[kFieldSpeed], &report->speed)) {
        return kReplyBadQuery;
    }
    if (report->latitude < -90 || report->latitude > 90 || report->longitude < -180 || report->longitude > 180 ||
        report->speed < 0) {
        return kReplyBadQuery;
    }
    report->version.swap(values[kFieldVersion]);
    report->login.swap(values[kFieldLogin]);
    report->password.swap(values[kFieldPassword]);
    if (report->version != "1.1") return kReplyNewVersion;
    return 0;
}

}  // namespace

char ReadReportForm(const char* body, size_t length, Report* report) {
    std::string values[kFieldCount];
    char code = ReadReportFields(body, length, values, report);
    // The decoded password, when a bad request kept it from the report.
    for (std::string& value : values) {
        if (!value.empty()) sodium_memzero(&value[0], value.size());
    }
    return code;
}

std::string ReportReply(char code) {
    // Each result code travels under status 200; the Content-Length of 1 is the single code
    // character appended below.
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1\r\n\r\n";
    reply.push_back(code);
    return reply;
}

std::string StatusReply(const char* status) {
    return std::string("HTTP/1.0 ") + status + "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

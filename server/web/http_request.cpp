/*
 * Turns the raw bytes of a request head into an HttpRequestHead and looks up values in headers and
 * form text. ParseHttpHead cuts the data into lines, hands the first to ReadRequestLine and later
 * ones to ReadHeaderLine until an empty line, then judges the collected headers as a whole. It
 * keeps nothing between calls: each call resets `head` and starts again at the first byte, so a
 * caller still receiving passes everything read so far. After any result but kHeadComplete, `head`
 * may be partly filled.
 */
#include "server/web/http_request.h"

#include <cstring>

#include "text/form.h"

namespace {

int IsTokenChar(unsigned char c) {
    // strchr also finds the terminating NUL of its string, so without the test for 0 a NUL byte
    // would count as a token character.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The path of a request target, decoded; 0 for a target we do not take.
int DecodePath(const std::string& raw, std::string* path) {
    path->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" at the end gives -1 and is refused, while
            // "%41" becomes 'A'. A '+' is left as it is, unlike in form text.
            int high = i + 2 < raw.size() ? HexDigit(raw[i + 1]) : -1;
            int low = i + 2 < raw.size() ? HexDigit(raw[i + 2]) : -1;
            if (high < 0 || low < 0) return 0;
            char decoded = static_cast<char>(high * 16 + low);
            if (decoded == 0) return 0;
            path->push_back(decoded);
            i += 2;
        } else {
            path->push_back(c);
        }
    }
    return 1;
}

// "close" or "keep-alive" among the comma-separated tokens of Connection.
int HasToken(const std::string& value, const char* token) {
    // `token` must be given in lower case, since only the characters of `value` are lowered.
    size_t length = strlen(token);
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        size_t a = start, b = end;
        while (a < b && (value[a] == ' ' || value[a] == '\t')) ++a;
        while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t')) --b;
        // Comparing the lengths first means "closed" does not match "close", and an empty piece
        // between two commas matches nothing.
        if (b - a == length) {
            size_t i = 0;
            while (i < length && Lower(value[a + i]) == token[i]) ++i;
            if (i == length) return 1;
        }
        start = end + 1;
    }
    return 0;
}

// Splits at the first two spaces, working by length since the line has no terminating NUL. A
// further space ends up in the version text, which then matches neither known version.
int ReadRequestLine(const char* line, size_t length, HttpRequestHead* head) {
    const char* end = line + length;
    const char* space = static_cast<const char*>(memchr(line, ' ', length));
    if (space == nullptr || space == line) return 0;
    for (const char* p = line; p < space; ++p) {
        if (!IsTokenChar(static_cast<unsigned char>(*p))) return 0;
    }
    head->method.assign(line, space);
    const char* target = space + 1;
    const char* space2 = static_cast<const char*>(memchr(target, ' ', static_cast<size_t>(end - target)));
    if (space2 == nullptr || space2 == target) return 0;
    for (const char* p = target; p < space2; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Only visible ASCII may stand in a target; other bytes have to come percent-encoded.
        if (c <= 0x20 || c >= 0x7F) return 0;
    }
    std::string version(space2 + 1, end);
    if (version == "HTTP/1.1") {
        head->minorVersion = 1;
    } else if (version == "HTTP/1.0") {
        head->minorVersion = 0;
    } else {
        return 0;
    }
    std::string raw(target, space2);
    // The absolute form a proxy may send: the path starts after the host.
    // Any other target that is not a path is refused.
    std::string scheme;
    for (size_t i = 0; i < raw.size() && i < 8; ++i) scheme.push_back(Lower(raw[i]));
    size_t skip = scheme.compare(0, 7, "http://") == 0 ? 7 : scheme.compare(0, 8, "https://") == 0 ? 8 : 0;
    if (skip != 0) {
        size_t slash = raw.find('/', skip);
        raw = slash == std::string::npos ? "/" : raw.substr(slash);
    }
    if (raw[0] != '/') return 0;
    size_t question = raw.find('?');
    head->query = question == std::string::npos ? "" : raw.substr(question + 1);
    if (question != std::string::npos) raw.resize(question);
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path instead of
    // starting a query.
    return DecodePath(raw, &head->path);
}

int ReadHeaderLine(const char* line, size_t length, HttpRequestHead* head) {
    // A line that starts with a blank would continue the previous header
    // (obsolete folding): refused.
    const char* colon = static_cast<const char*>(memchr(line, ':', length));
    // A folded line may well contain a colon; its leading blank is then caught by the token check
    // below, as a blank is no token character.
    if (colon == nullptr || colon == line) return 0;
    std::string name;
    for (const char* p = line; p < colon; ++p) {
        if (!IsTokenChar(static_cast<unsigned char>(*p))) return 0;  // also a blank before the colon
        name.push_back(Lower(*p));
    }
    const char* value = colon + 1;
    const char* end = line + length;
    for (const char* p = value; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Tabs and bytes from 0x80 up pass. The check runs before trimming, so it covers the whole
        // value.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return 0;
    }
    while (value < end && (*value == ' ' || *value == '\t')) ++value;
    while (end > value && (end[-1] == ' ' || end[-1] == '\t')) --end;
    head->headers.emplace_back(name, std::string(value, end));
    return 1;
}

int ReadLength(const std::string& text, uint64_t* length) {
    // At most 18 digits keeps the value below 10^18, so the multiplication below cannot overflow
    // 64 bits.
    if (text.empty() || text.size() > 18) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *length = value;
    return 1;
}

}  // namespace

HeadState ParseHttpHead(const char* data, size_t length, size_t limit, HttpRequestHead* head) {
    *head = HttpRequestHead();
    size_t at = 0;
    // Blank lines before a request are passed over, as RFC 9112 allows.
    while (at < length && (data[at] == '\n' || (data[at] == '\r' && at + 1 < length && data[at + 1] == '\n'))) {
        at += data[at] == '\r' ? 2 : 1;
    }
    int lineNumber = 0;
    for (;;) {
        // Together with the cap on `within`, this keeps the subtraction below from wrapping: `at`
        // only moves past bytes already seen, so it is never beyond `length`.
        if (at >= limit) return kHeadTooLarge;
        const char* start = data + at;
        // Nothing past the limit is read, so that the answer is the same
        // however the bytes arrive.
        size_t within = (length < limit ? length : limit) - at;
        const char* newline = static_cast<const char*>(memchr(start, '\n', within));
        size_t scan = newline == nullptr ? within : static_cast<size_t>(newline - start);
        // A NUL or a CR that does not end a line is refused as soon as seen.
        for (size_t i = 0; i < scan; ++i) {
            if (start[i] == 0) return kHeadBad;
            // Without a newline yet, a CR may be the last byte seen, as its LF can still arrive;
            // with one, the CR must stand right before it.
            if (start[i] == '\r' && (newline == nullptr ? i + 1 < scan : i + 1 != scan)) return kHeadBad;
        }
        if (newline == nullptr) return length >= limit ? kHeadTooLarge : kHeadIncomplete;
        size_t lineLength = scan;
        if (lineLength > 0 && start[lineLength - 1] == '\r') --lineLength;
        at += scan + 1;
        if (at > limit) return kHeadTooLarge;
        if (lineNumber++ == 0) {
            if (!ReadRequestLine(start, lineLength, head)) return kHeadBad;
            continue;
        }
        // Reached only after the request line, so an empty line here always means the end of the
        // head.
        if (lineLength == 0) break;
        if (!ReadHeaderLine(start, lineLength, head)) return kHeadBad;
    }
    head->headLength = at;

    int lengths = 0;
    for (const auto& header : head->headers) {
        // Refused whatever its value, as the body is measured by Content-Length alone.
        if (header.first == "transfer-encoding") return kHeadLengthRequired;
        if (header.first == "content-length") {
            uint64_t value = 0;
            // Repeated lengths are accepted when their values agree: "5" and "05" pass, "5" and
            // "6" do not. A list such as "5, 5" in one header fails on the comma.
            if (!ReadLength(header.second, &value) || (lengths && value != head->contentLength)) return kHeadBad;
            head->contentLength = value;
            lengths = 1;
        }
    }
    int hosts = 0;
    for (const auto& header : head->headers) hosts += header.first == "host";
    // HTTP/1.0 may leave Host out, but two are refused in either version.
    if (hosts > 1 || (head->minorVersion == 1 && hosts == 0)) return kHeadBad;
    std::string connection = HeaderValue(head->headers, "connection");
    // HTTP/1.0 connections are not kept alive, even when the client sends "keep-alive".
    head->keepAlive = head->minorVersion == 1 && !HasToken(connection, "close");
    return kHeadComplete;
}

std::string HeaderValue(const HeaderList& headers, const char* name) {
    std::string value;
    int found = 0;
    for (const auto& header : headers) {
        if (header.first != name) continue;
        // Counts headers rather than testing `value`, so an empty first value still gets its
        // separator.
        if (found++) value += ", ";
        value += header.second;
    }
    return value;
}

int FormField(const std::string& text, const std::string& name, std::string* value) {
    // Clearing keeps the capacity the caller reserved, which the decoding below relies on to avoid
    // moving the value.
    value->clear();
    int count = 0;
    std::string fieldName;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        size_t equals = text.find('=', start);
        // An '=' beyond the '&' belongs to a later field: in "a&b=1" the first field ends at 1 and
        // the '=' is at 3, so "a" is taken as a name without a value.
        if (equals == std::string::npos || equals > end) equals = end;
        // A bad escape anywhere makes the whole text no form, as on the
        // report path; other fields are only checked, never copied.
        if (!FormDecode(text.data() + start, equals - start, &fieldName)) return -1;
        const char* valueText = text.data() + equals + (equals < end);
        size_t valueLength = end - equals - (equals < end);
        // A name without '=' is not counted. `count` rises at each match but only the first is
        // stored; later ones go to the check below, so the caller can tell a repeated field from a
        // single one.
        if (equals < end && fieldName == name && count++ == 0) {
            if (!FormDecode(valueText, valueLength, value)) return -1;
        } else if (!FormDecode(valueText, valueLength, nullptr)) {
            return -1;
        }
        start = end + 1;
    }
    return count;
}

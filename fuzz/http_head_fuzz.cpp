// ParseHttpHead on arbitrary bytes with a limit the input chooses. A head
// read as complete lies inside the input and the limit, ends in its blank
// line, and holds only what the header says it holds: lower-case token
// names, values without control characters or surrounding blanks, each a
// piece of the input, one Host for HTTP/1.1, Content-Length as sent, no
// Transfer-Encoding, keep-alive only on 1.1. The bytes after the head
// change nothing, and the same bytes arriving in two reads give the same
// answer: a prefix that is already decided is decided the same way, and
// a prefix of a complete head is still incomplete.
//
// Input: one byte for the limit (64 bytes per step, 0 for 8192), two for
// where to cut, then the request bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/web/http_request.h"

namespace {

void Fail(const char* what, const std::string& data) {
    std::fprintf(stderr, "http head: %s\n---\n%s\n---\n", what, data.c_str());
    std::abort();
}

int SameHead(const HttpRequestHead& a, const HttpRequestHead& b) {
    return a.method == b.method && a.path == b.path && a.query == b.query && a.minorVersion == b.minorVersion &&
           a.headers == b.headers && a.headLength == b.headLength && a.contentLength == b.contentLength &&
           a.keepAlive == b.keepAlive;
}

int IsToken(const std::string& text, int lowerOnly) {
    if (text.empty()) return 0;
    for (unsigned char c : text) {
        int ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (!lowerOnly && c >= 'A' && c <= 'Z') ||
                 (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
        if (!ok) return 0;
    }
    return 1;
}

void CheckComplete(const std::string& data, size_t limit, const HttpRequestHead& head) {
    if (head.headLength == 0 || head.headLength > data.size() || head.headLength > limit) Fail("head length", data);
    std::string text = data.substr(0, head.headLength);
    if (text.back() != '\n') Fail("head does not end in a line end", data);
    if (head.headLength < 2 || (text.compare(text.size() - 2, 2, "\n\n") != 0 &&
                                (text.size() < 3 || text.compare(text.size() - 3, 3, "\n\r\n") != 0))) {
        Fail("head does not end in a blank line", data);
    }
    if (!IsToken(head.method, 0) || text.find(head.method + " ") == std::string::npos) Fail("method", data);
    if (head.path.empty() || head.path.find('\0') != std::string::npos) Fail("path", data);
    if (!head.query.empty() && text.find(head.query) == std::string::npos) Fail("query not from the input", data);
    if (head.minorVersion != 0 && head.minorVersion != 1) Fail("version", data);
    int hosts = 0, lengths = 0;
    for (const auto& header : head.headers) {
        if (!IsToken(header.first, 1)) Fail("header name", data);
        const std::string& value = header.second;
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) Fail("control character in a value", data);
        }
        if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                               value.back() == '\t')) {
            Fail("blank around a value", data);
        }
        if (text.find(value) == std::string::npos) Fail("value not from the input", data);
        if (header.first == "transfer-encoding") Fail("chunked body taken", data);
        hosts += header.first == "host";
        if (header.first == "content-length") {
            ++lengths;
            if (std::to_string(head.contentLength) != value.substr(value.find_first_not_of('0') == std::string::npos
                                                                       ? value.size() - 1
                                                                       : value.find_first_not_of('0'))) {
                Fail("content length", data);
            }
        }
    }
    if (!lengths && head.contentLength != 0) Fail("content length without the header", data);
    if (hosts > 1 || (head.minorVersion == 1 && hosts != 1)) Fail("host lines", data);
    if (head.keepAlive && head.minorVersion != 1) Fail("keep-alive on 1.0", data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 3) return 0;
    size_t limit = bytes[0] == 0 ? 8192 : bytes[0] * size_t{64};
    size_t cutChoice = bytes[1] | (bytes[2] << 8);
    std::string data(reinterpret_cast<const char*>(bytes) + 3, size - 3);

    HttpRequestHead head;
    HeadState state = ParseHttpHead(data.data(), data.size(), limit, &head);
    if (state < kHeadIncomplete || state > kHeadLengthRequired) Fail("state", data);
    HttpRequestHead again;
    if (ParseHttpHead(data.data(), data.size(), limit, &again) != state || !SameHead(head, again)) {
        Fail("second reading differs", data);
    }
    if (state == kHeadIncomplete && data.size() >= limit) Fail("incomplete past the limit", data);
    if (state == kHeadComplete) {
        CheckComplete(data, limit, head);
        HttpRequestHead alone;
        if (ParseHttpHead(data.data(), head.headLength, limit, &alone) != kHeadComplete || !SameHead(head, alone)) {
            Fail("the body changed the head", data);
        }
    }

    // The first read ending anywhere: decided the same, or still incomplete.
    size_t cut = data.empty() ? 0 : cutChoice % data.size();
    HttpRequestHead first;
    HeadState early = ParseHttpHead(data.data(), cut, limit, &first);
    if (early == kHeadIncomplete) return 0;
    if (state == kHeadComplete && cut < head.headLength) Fail("decided before the head was whole", data);
    if (early != state) Fail("a longer read changed the answer", data);
    if (early == kHeadComplete && !SameHead(head, first)) Fail("a longer read changed the head", data);
    return 0;
}

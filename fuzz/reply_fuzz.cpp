// InterpretReply on arbitrary bytes, and ReceiveReply on the same bytes
// arriving in arbitrary segments, against a model of the reply rules
// written with std::string: the reply ends at 512 bytes and at its first
// zero byte; the header part is what stands before the first CR LF CR LF
// (nothing when there is none); it must hold "200 OK"; the body is at most
// 20 characters behind the blank line and must be exactly one code.
//
// Input: byte 0 = n, then n segment sizes (one byte each, used in turn;
// 0 is a receive that times out), then the reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "report/reply.h"

namespace {

const size_t kReplyBytes = 512;

int ModelMessage(std::string reply) {
    if (reply.size() > kReplyBytes) reply.resize(kReplyBytes);
    reply = reply.c_str();  // ends at the first zero byte
    size_t blank = reply.find("\r\n\r\n");
    std::string header = blank == std::string::npos ? std::string() : reply.substr(0, blank);
    std::string body = blank == std::string::npos ? reply.substr(reply.size() < 4 ? reply.size() : 4)
                                                  : reply.substr(blank + 4);
    if (body.size() > 20) body.resize(20);
    if (header.find("200 OK") == std::string::npos) return 112;
    if (body == "1") return 113;
    if (body == "2") return 108;
    if (body == "6") return 122;
    if (body == "4") return 123;
    if (body == "5") return 124;
    if (body == "0") return 125;
    if (body == "3") return 120;
    return 112;
}

void Fail(const char* what, int got, int want) {
    std::fprintf(stderr, "reply: %s gives %d, the model %d\n", what, got, want);
    std::abort();
}

// The server's side for ReceiveReply: the reply in segments, then a close.
const uint8_t* serverBytes;
size_t serverSize;
size_t serverAt;
std::vector<size_t> segments;
size_t nextSegment;
size_t timeouts;
uint64_t clockMs;

}  // namespace

uint64_t PlatformNowMs() { return clockMs; }

long PlatformReceive(SocketHandle socket, void* area, size_t capacity, uint32_t timeoutMs) {
    if (socket != 7) std::abort();
    if (capacity == 0 || capacity > kReplyBytes) Fail("a receive capacity", static_cast<int>(capacity), 512);
    if (serverAt == serverSize) return 0;  // closed after the last byte
    size_t size = segments[nextSegment];
    nextSegment = (nextSegment + 1) % segments.size();
    if (size == 0 && ++timeouts <= 2 * segments.size()) {
        clockMs += timeoutMs;  // nothing came within the time-out
        return -1;
    }
    if (size == 0) size = 1;
    if (size > capacity) size = capacity;
    if (size > serverSize - serverAt) size = serverSize - serverAt;
    // Exactly `size` bytes are written; the rest of the area must stay.
    std::memcpy(area, serverBytes + serverAt, size);
    serverAt += size;
    clockMs += 1;
    return static_cast<long>(size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t segmentCount = data[0];
    size_t at = 1;
    segments.clear();
    for (size_t i = 0; i < segmentCount && at < size; ++i) segments.push_back(data[at++]);
    if (segments.empty()) segments.push_back(255);

    // Exactly the reply's bytes, with no terminator behind them, so a read
    // past the count shows.
    std::vector<char> reply(data + at, data + size);
    std::string text(reply.begin(), reply.end());
    int want = ModelMessage(text);
    int got = InterpretReply(reply.empty() ? nullptr : reply.data(), static_cast<int>(reply.size()));
    if (got != want) Fail("InterpretReply", got, want);

    // The receive loop: whatever the segments, the reply is the first 512
    // bytes the server sends before it closes, unless timeouts end it
    // earlier. The model is given what was actually taken.
    serverBytes = data + at;
    serverSize = size - at;
    serverAt = 0;
    nextSegment = 0;
    timeouts = 0;
    clockMs = 1000;
    got = ReceiveReply(7);
    size_t taken = serverAt < kReplyBytes ? serverAt : kReplyBytes;
    want = ModelMessage(text.substr(0, taken));
    if (got != want) Fail("ReceiveReply", got, want);
    // Only a time-out may end the reply before the server closes or 512 bytes have come.
    if (serverAt < serverSize && serverAt < kReplyBytes && timeouts == 0) {
        Fail("ReceiveReply stopped early", static_cast<int>(serverAt), static_cast<int>(serverSize));
    }
    return 0;
}

#include "report/reply.h"

#include <cstring>

#include "report/upload.h"
#include "shell/messages.h"
#include "text/report_protocol.h"

namespace {

struct ResultCode {
    char code;
    int message;
};

// Compared in this order; any other body is no answer.
const ResultCode kResultCodes[] = {
    {kReplyStored, kMsgSentSuccessfully},     {kReplyUnknownLogin, kMsgWrongLogin},
    {kReplyBadQuery, kMsgBadQuery},           {kReplyLocked, kMsgAuthorizationError},
    {kReplyWrongPassword, kMsgWrongPassword}, {kReplyStoreFailed, kMsgSavingError},
    {kReplyNewVersion, kMsgDownloadNewVersion},
};

const char kStatusText[] = "200 OK";
const char kBlankLine[] = "\r\n\r\n";

// The first place of `word` in text[0, length), or -1.
int Find(const char* text, int length, const char* word) {
    int wordLength = static_cast<int>(std::strlen(word));
    for (int i = 0; i + wordLength <= length; ++i) {
        if (std::memcmp(text + i, word, static_cast<size_t>(wordLength)) == 0) return i;
    }
    return -1;
}

}  // namespace

int InterpretReply(const char* bytes, int count) {
    if (bytes == nullptr || count <= 0) return kMsgServiceUnavailable;
    if (count > kReplyLimit) count = kReplyLimit;
    // The reply ends at its first zero byte.
    const void* zero = std::memchr(bytes, '\0', static_cast<size_t>(count));
    int length = zero != nullptr ? static_cast<int>(static_cast<const char*>(zero) - bytes) : count;

    // Without a blank line the header part is empty, as for a reply that
    // begins with one.
    int blank = Find(bytes, length, kBlankLine);
    int headerLength = blank < 0 ? 0 : blank;
    if (Find(bytes, headerLength, kStatusText) < 0) return kMsgServiceUnavailable;

    int bodyStart = headerLength + 4;
    int bodyLength = length - bodyStart;
    if (bodyLength > kReplyBodyLimit) bodyLength = kReplyBodyLimit;
    if (bodyLength != 1) return kMsgServiceUnavailable;
    for (const ResultCode& result : kResultCodes) {
        if (bytes[bodyStart] == result.code) return result.message;
    }
    return kMsgServiceUnavailable;
}

int ReceiveReply(SocketHandle socket) {
    char reply[kReplyLimit + 1];
    int count = 0;
    // One deadline for the whole reply, so a server that trickles bytes
    // cannot hold the cycle longer than one time-out.
    const uint64_t deadline = PlatformNowMs() + kNetworkTimeoutMs;
    while (count < kReplyLimit) {
        uint64_t now = PlatformNowMs();
        if (now >= deadline) break;
        long n = PlatformReceive(socket, reply + count, static_cast<size_t>(kReplyLimit - count),
                                 static_cast<uint32_t>(deadline - now));
        if (n <= 0) break;  // closed, failed or timed out: what came is the reply
        if (n > kReplyLimit - count) n = kReplyLimit - count;
        count += static_cast<int>(n);
    }
    reply[count] = '\0';
    return InterpretReply(reply, count);
}

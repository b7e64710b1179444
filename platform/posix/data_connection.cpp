// The stand-in for the handheld's connection manager: a data connection is
// "up" when a network interface is up that can reach the report server.
// The report server on this machine needs only loopback.
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include "platform/platform.h"
#include "platform/posix/posix_text.h"
#include "text/url_host.h"

namespace {

const uint64_t kCheckEveryMs = 200;
const size_t kHostCapacity = 256;

enum HostKind { kUnknownHost, kLoopbackHost, kRemoteHost };

bool IsLoopbackAddress(in_addr_t address) { return (ntohl(address) >> 24) == 127; }

HostKind ClassifyHost(const char* host) {
    if (strcasecmp(host, "localhost") == 0) return kLoopbackHost;
    size_t length = strlen(host);
    const char kSuffix[] = ".localhost";
    if (length > sizeof kSuffix - 1 && strcasecmp(host + length - (sizeof kSuffix - 1), kSuffix) == 0) {
        return kLoopbackHost;
    }
    if (strcmp(host, "::1") == 0) return kLoopbackHost;
    in_addr literal;
    if (inet_pton(AF_INET, host, &literal) == 1) {
        return IsLoopbackAddress(literal.s_addr) ? kLoopbackHost : kRemoteHost;
    }
    // A name: where its first address lies, as the upload will connect there.
    // A name that cannot be looked up is not one of this machine's.
    uint32_t address;
    if (PlatformLookupHost(host, &address)) {
        return IsLoopbackAddress(address) ? kLoopbackHost : kRemoteHost;
    }
    return kRemoteHost;
}

// Which kinds of interface are up and running with an IPv4 address.
void InterfacesUp(bool* loopbackUp, bool* otherUp) {
    *loopbackUp = false;
    *otherUp = false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0) continue;
        if ((flags & IFF_LOOPBACK) != 0) {
            *loopbackUp = true;
        } else {
            *otherUp = true;
        }
    }
    freeifaddrs(list);
}

}  // namespace

int PlatformRequestDataConnection(const wchar_t* url, uint32_t timeoutMs) {
    char utf8[1024];
    if (url == nullptr || !PosixUtf8FromWide(url, utf8, sizeof utf8)) return 0;
    char host[kHostCapacity];
    HostOfUrl(utf8, host, sizeof host);
    if (host[0] == 0) return 0;

    uint64_t deadline = PlatformNowMs() + timeoutMs;
    HostKind kind = kUnknownHost;
    for (;;) {
        bool loopbackUp;
        bool otherUp;
        InterfacesUp(&loopbackUp, &otherUp);
        if (loopbackUp && otherUp) return 1;
        if (loopbackUp || otherUp) {
            // Looked up once, and only when the answer matters.
            if (kind == kUnknownHost) kind = ClassifyHost(host);
            if (kind == kLoopbackHost ? loopbackUp : otherUp) return 1;
        }
        uint64_t now = PlatformNowMs();
        if (now >= deadline) return 0;
        uint64_t left = deadline - now;
        PlatformSleep(left < kCheckEveryMs ? left : kCheckEveryMs);
    }
}

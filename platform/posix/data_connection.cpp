// The stand-in for the handheld's connection manager: a data connection is
// "up" when a network interface is up that can reach the report server.
// The report server on this machine needs only loopback.
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include "platform/lookup_within.h"
#include "platform/platform.h"
#include "platform/posix/posix_text.h"
#include "text/url_host.h"

namespace {

const uint64_t kCheckEveryMs = 200;
const size_t kHostCapacity = 256;

enum HostKind { kLoopbackHost, kRemoteHost, kNamedHost };

bool IsLoopbackAddress(in_addr_t address) { return (ntohl(address) >> 24) == 127; }

// What the URL's host says by itself; a name other than localhost must be
// looked up (kNamedHost).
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
    return kNamedHost;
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
    HostKind kind = ClassifyHost(host);
    // A name counts by where its first address lies, as the upload will
    // connect there; one that cannot be looked up is not this machine's.
    // The lookup has the request's time-out too: a name server that never
    // answers must not hold the request past it.
    PendingLookup* lookup = nullptr;
    int result = 0;
    for (;;) {
        bool loopbackUp;
        bool otherUp;
        InterfacesUp(&loopbackUp, &otherUp);
        if (loopbackUp && otherUp) {
            result = 1;
            break;
        }
        // Looked up once, and only when the answer matters.
        if (kind == kNamedHost && (loopbackUp || otherUp) && lookup == nullptr) {
            lookup = StartLookup(host, PlatformLookupHost);
            if (lookup == nullptr) kind = kRemoteHost;
        }
        if (kind != kNamedHost && (kind == kLoopbackHost ? loopbackUp : otherUp)) {
            result = 1;
            break;
        }
        uint64_t now = PlatformNowMs();
        if (now >= deadline) break;
        uint64_t left = deadline - now;
        uint64_t step = left < kCheckEveryMs ? left : kCheckEveryMs;
        if (kind == kNamedHost && lookup != nullptr) {
            // The wait for the next check is spent waiting for the answer.
            uint32_t address = 0;
            LookupState state = AwaitLookup(lookup, step, &address);
            if (state == kLookupFound) kind = IsLoopbackAddress(address) ? kLoopbackHost : kRemoteHost;
            if (state == kLookupFailed) kind = kRemoteHost;
        } else {
            PlatformSleep(step);
        }
    }
    ReleaseLookup(lookup);
    return result;
}

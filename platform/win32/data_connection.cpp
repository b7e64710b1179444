// The stand-in for the handheld's connection manager: a loopback report
// server is reachable at once; any other needs a network adapter that is
// up with an IPv4 address, waited for until the time-out, which bounds the
// host's name lookup too.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/lookup_within.h"
#include "platform/platform.h"
#include "text/url_host.h"
#include "text/utf8.h"

namespace {

const uint64_t kCheckEveryMs = 200;
const size_t kHostCapacity = 256;
const size_t kUrlCapacity = 1024;

bool IsLoopbackAddress(uint32_t networkOrder) { return (ntohl(networkOrder) >> 24) == 127; }

enum HostKind { kLoopbackHost, kRemoteHost, kNamedHost };

// What the URL's host says by itself; a name other than localhost must be
// looked up (kNamedHost).
HostKind ClassifyHost(const char* host) {
    if (_stricmp(host, "localhost") == 0 || strcmp(host, "::1") == 0) return kLoopbackHost;
    size_t length = strlen(host);
    const char kSuffix[] = ".localhost";
    if (length > sizeof kSuffix - 1 && _stricmp(host + length - (sizeof kSuffix - 1), kSuffix) == 0) {
        return kLoopbackHost;
    }
    in_addr literal;
    if (inet_pton(AF_INET, host, &literal) == 1) {
        return IsLoopbackAddress(literal.s_addr) ? kLoopbackHost : kRemoteHost;
    }
    return kNamedHost;
}

// The lookup's own thread starts the socket library for itself: the upload
// starts it only after this request, and may end it while a lookup that
// was given up still runs.
int LookupWithSockets(const char* host, uint32_t* address) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    int found = PlatformLookupHost(host, address);
    WSACleanup();
    return found;
}

// An adapter other than loopback that is up and has an IPv4 address.
bool AdapterUp() {
    ULONG size = 16 * 1024;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    for (int attempt = 0; attempt < 3; ++attempt) {
        IP_ADAPTER_ADDRESSES* list = static_cast<IP_ADAPTER_ADDRESSES*>(malloc(size));
        if (list == nullptr) return false;
        ULONG result = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
        if (result == ERROR_BUFFER_OVERFLOW) {
            free(list);
            continue;  // `size` now holds what is needed
        }
        bool up = false;
        if (result == NO_ERROR) {
            for (IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr && !up; adapter = adapter->Next) {
                if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
                for (IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
                     unicast = unicast->Next) {
                    sockaddr* address = unicast->Address.lpSockaddr;
                    if (address != nullptr && address->sa_family == AF_INET &&
                        !IsLoopbackAddress(reinterpret_cast<sockaddr_in*>(address)->sin_addr.s_addr)) {
                        up = true;
                        break;
                    }
                }
            }
        }
        free(list);
        return up;
    }
    return false;
}

}  // namespace

int PlatformRequestDataConnection(const wchar_t* url, uint32_t timeoutMs) {
    if (url == nullptr) return 0;
    char utf8[kUrlCapacity];
    bool whole = false;
    WideToUtf8(url, utf8, sizeof utf8, &whole);
    if (!whole) return 0;
    char host[kHostCapacity];
    HostOfUrl(utf8, host, sizeof host);
    if (host[0] == 0) return 0;
    uint64_t deadline = PlatformNowMs() + timeoutMs;
    // The loopback adapter is always up on Windows.
    HostKind kind = ClassifyHost(host);
    if (kind == kLoopbackHost) return 1;

    // A name counts by where its first address lies, as the upload will
    // connect there: a loopback one needs no adapter. The lookup has the
    // request's time-out too: a name server that never answers must not
    // hold the request past it. An adapter that is up serves any host, so
    // it is checked first, and the name is looked up only while none is.
    PendingLookup* lookup = nullptr;
    int result = 0;
    for (;;) {
        if (AdapterUp()) {
            result = 1;
            break;
        }
        if (kind == kNamedHost && lookup == nullptr) {
            lookup = StartLookup(host, LookupWithSockets);
            if (lookup == nullptr) kind = kRemoteHost;
        }
        if (kind == kLoopbackHost) {
            result = 1;
            break;
        }
        uint64_t now = PlatformNowMs();
        if (now >= deadline) break;
        uint64_t left = deadline - now;
        uint64_t step = left < kCheckEveryMs ? left : kCheckEveryMs;
        if (kind == kNamedHost) {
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

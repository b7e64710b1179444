// The stand-in for the handheld's connection manager: a loopback report
// server is reachable at once; any other needs a network adapter that is
// up with an IPv4 address, waited for until the time-out.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"
#include "text/url_host.h"
#include "text/utf8.h"

namespace {

const uint64_t kCheckEveryMs = 200;
const size_t kHostCapacity = 256;
const size_t kUrlCapacity = 1024;

bool IsLoopbackAddress(uint32_t networkOrder) { return (ntohl(networkOrder) >> 24) == 127; }

// Loopback names and addresses, and names whose first address is one (the
// upload connects to that first address).
bool IsLoopbackHost(const char* host) {
    if (_stricmp(host, "localhost") == 0 || strcmp(host, "::1") == 0) return true;
    size_t length = strlen(host);
    const char kSuffix[] = ".localhost";
    if (length > sizeof kSuffix - 1 && _stricmp(host + length - (sizeof kSuffix - 1), kSuffix) == 0) return true;
    in_addr literal;
    if (inet_pton(AF_INET, host, &literal) == 1) return IsLoopbackAddress(literal.s_addr);
    // The upload starts the socket library only after this request.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    uint32_t address;
    bool loopback = PlatformLookupHost(host, &address) && IsLoopbackAddress(address);
    WSACleanup();
    return loopback;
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
    // A slow name lookup counts against the time-out too.
    uint64_t deadline = PlatformNowMs() + timeoutMs;
    // The loopback adapter is always up on Windows.
    if (IsLoopbackHost(host)) return 1;

    for (;;) {
        if (AdapterUp()) return 1;
        uint64_t now = PlatformNowMs();
        if (now >= deadline) return 0;
        uint64_t left = deadline - now;
        PlatformSleep(left < kCheckEveryMs ? left : kCheckEveryMs);
    }
}

/*
 * Works out which address a web request came from when proxies may stand in front of the server.
 * Addresses and ranges share one form, bytes with a prefix length, so a single address is a range
 * of full length. ClientAddress starts from the connection's peer and follows the forwarded list
 * from right to left for as long as each hop lies in a range of `trusted`.
 */
#include "server/web/client_address.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

// A bare address (no port, no brackets) to its bytes.
int ParseAddress(const std::string& text, AddressRange* address) {
    *address = AddressRange();
    if (inet_pton(AF_INET, text.c_str(), address->bytes) == 1) {
        address->prefix = 32;
        return 1;
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return 0;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped IPv6 address is stored as plain IPv4, so it matches IPv4 ranges and prints in
    // dotted form.
    if (memcmp(v6, kMapped, sizeof kMapped) == 0) {
        memcpy(address->bytes, v6 + 12, 4);
        address->prefix = 32;
        return 1;
    }
    memcpy(address->bytes, v6, sizeof v6);
    address->v6 = 1;
    address->prefix = 128;
    return 1;
}

std::string AddressText(const AddressRange& address) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
    return text;
}

int InRange(const AddressRange& range, const AddressRange& address) {
    if (range.v6 != address.v6) return 0;
    int full = range.prefix / 8;
    if (memcmp(range.bytes, address.bytes, static_cast<size_t>(full)) != 0) return 0;
    int rest = range.prefix % 8;
    // Returning here also keeps bytes[full] from being read past the address: a /128 has full =
    // 16.
    if (rest == 0) return 1;
    // For a /20, full is 2 and rest is 4, so the mask is 0xf0 and the third byte's upper half is
    // compared.
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (range.bytes[full] & mask) == (address.bytes[full] & mask);
}

int Trusted(const std::vector<AddressRange>& trusted, const AddressRange& address) {
    for (const AddressRange& range : trusted) {
        if (InRange(range, address)) return 1;
    }
    return 0;
}

std::string Trim(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return text.substr(a, b - a);
}

}  // namespace

int ParseAddressRange(const std::string& text, AddressRange* range) {
    size_t slash = text.find('/');
    if (!ParseAddress(text.substr(0, slash), range)) return 0;
    if (slash == std::string::npos) return 1;
    std::string bits = text.substr(slash + 1);
    // Digits only, three at most, so atoi sees no sign or space and cannot overflow.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return 0;
    int prefix = atoi(bits.c_str());
    // A mapped IPv4 network's prefix counts the 96 bits in front of it.
    int mapped = !range->v6 && text.find(':') != std::string::npos;
    // A mapped /120 becomes /24; one below 96 turns negative and is refused next.
    if (mapped) prefix -= 96;
    if (prefix < 0 || prefix > (range->v6 ? 128 : 32)) return 0;
    range->prefix = prefix;
    return 1;
}

std::string ClientAddress(const std::vector<AddressRange>& trusted, const std::string& peer,
                          const std::string& forwardedFor) {
    AddressRange hop;
    if (!ParseAddress(peer, &hop)) return peer;
    std::string client = AddressText(hop);
    // The forwarded list counts only when the peer itself is in `trusted`; otherwise any client
    // could name its own address.
    if (!Trusted(trusted, hop) || forwardedFor.empty()) return client;
    std::vector<std::string> hops;
    size_t start = 0;
    // `<=` keeps the empty entry after a trailing comma. It does not parse, so the walk below
    // stops there with the peer as the answer.
    while (start <= forwardedFor.size()) {
        size_t comma = forwardedFor.find(',', start);
        if (comma == std::string::npos) comma = forwardedFor.size();
        hops.push_back(Trim(forwardedFor.substr(start, comma - start)));
        start = comma + 1;
    }
    // From the right: each trusted hop vouches for the one left of it.
    for (size_t i = hops.size(); i-- > 0;) {
        AddressRange address;
        // Something other than an address: the last proxy that vouched for
        // anything is as far as we can see.
        if (!ParseAddress(hops[i], &address)) break;
        // Set before the test, so the first hop outside `trusted` is the answer. With "a, b, c"
        // and only c in `trusted`, the result is b; if all are, it is a.
        client = AddressText(address);
        if (!Trusted(trusted, address)) break;
    }
    return client;
}

int IsTrustedProxy(const std::vector<AddressRange>& trusted, const std::string& address) {
    AddressRange parsed;
    return ParseAddress(address, &parsed) && Trusted(trusted, parsed);
}

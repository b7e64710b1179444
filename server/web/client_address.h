// Whose request it is: the peer's address, or, when the peer is a proxy we
// were told to trust, the address that proxy says it forwarded for.
#pragma once

#include <string>
#include <vector>

// An address or a network ("10.0.0.0/8", "fd00::/8", "::1"); IPv4-mapped
// IPv6 addresses are taken as IPv4.
struct AddressRange {
    int v6 = 0;
    unsigned char bytes[16] = {0};
    int prefix = 0;  // bits that must match
};

// 1 and `range` for an address with an optional "/BITS".
int ParseAddressRange(const std::string& text, AddressRange* range);

// The client of a request from `peer` (an address as text) with the given
// X-Forwarded-For values (every such header, in order). Only a trusted
// peer's header is read: the right-most address in it that is not itself a
// trusted proxy is the client (each proxy appends the one it heard from,
// so what lies left of that is the client's own claim). The result is an
// address in its usual text form.
std::string ClientAddress(const std::vector<AddressRange>& trusted, const std::string& peer,
                          const std::string& forwardedFor);

// 1 when `address` lies in one of `trusted`.
int IsTrustedProxy(const std::vector<AddressRange>& trusted, const std::string& address);

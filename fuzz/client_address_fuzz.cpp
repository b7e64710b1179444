// ParseAddressRange, ClientAddress and IsTrustedProxy on arbitrary text.
// A range that parses has a prefix within its family's bits, holds its own
// address, and reads the same again from its usual text form. The client
// is the peer's own text when the peer is no address, else an address in
// its usual form: the peer's when the peer is not trusted or sent no
// X-Forwarded-For, else the peer's or one of the header's. What a client
// writes in front of the header changes the answer only when every hop in
// it is a trusted proxy; blanks around the commas and a peer written as an
// IPv4-mapped IPv6 address change nothing.
//
// Input: lines: the peer, the X-Forwarded-For value, what a client writes
// in front of it, then one trusted range a line.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/web/client_address.h"

namespace {

void Fail(const char* what, const std::string& input) {
    std::fprintf(stderr, "client address: %s\n---\n%s\n---\n", what, input.c_str());
    std::abort();
}

std::string Text(const AddressRange& range) {
    char text[INET6_ADDRSTRLEN] = "";
    if (inet_ntop(range.v6 ? AF_INET6 : AF_INET, range.bytes, text, sizeof text) == nullptr) return "";
    return text;
}

// The address in its usual text form, or empty when it is no address.
std::string Usual(const std::string& text) {
    AddressRange range;
    if (text.find('/') != std::string::npos || !ParseAddressRange(text, &range)) return "";
    return Text(range);
}

std::vector<std::string> Split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(at, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string Trim(const std::string& text) {
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return text.substr(a, text.find_last_not_of(" \t") + 1 - a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string::npos) return 0;  // header values and arguments hold none
    std::vector<std::string> lines = Split(input, '\n');
    if (lines.size() < 3) return 0;
    const std::string& peer = lines[0];
    const std::string& forwardedFor = lines[1];
    const std::string& claim = lines[2];

    std::vector<AddressRange> trusted;
    for (size_t i = 3; i < lines.size() && i < 12; ++i) {
        AddressRange range;
        if (!ParseAddressRange(lines[i], &range)) continue;
        if (range.prefix < 0 || range.prefix > (range.v6 ? 128 : 32)) Fail("prefix out of range", input);
        std::string text = Text(range);
        if (text.empty() || !IsTrustedProxy({range}, text)) Fail("range does not hold its own address", input);
        AddressRange again;
        if (!ParseAddressRange(text + "/" + std::to_string(range.prefix), &again) || again.v6 != range.v6 ||
            again.prefix != range.prefix || std::memcmp(again.bytes, range.bytes, sizeof range.bytes) != 0) {
            Fail("range reads otherwise from its usual text", input);
        }
        trusted.push_back(range);
    }

    std::string client = ClientAddress(trusted, peer, forwardedFor);
    std::string usualPeer = Usual(peer);
    if (usualPeer.empty()) {
        if (client != peer) Fail("a peer that is no address was changed", input);
        return 0;
    }
    if (Usual(client) != client) Fail("client not in its usual form", input);
    int peerTrusted = IsTrustedProxy(trusted, peer);
    if ((!peerTrusted || forwardedFor.empty()) && client != usualPeer) Fail("header read from an untrusted peer", input);

    std::vector<std::string> hops = Split(forwardedFor, ',');
    int fromHeader = 0, allTrusted = 1;
    std::string spaced;
    for (size_t i = 0; i < hops.size(); ++i) {
        std::string hop = Trim(hops[i]);
        if (Usual(hop) == client) fromHeader = 1;
        if (Usual(hop).empty() || !IsTrustedProxy(trusted, hop)) allTrusted = 0;
        spaced += (i ? " ,\t" : "") + hop;
    }
    if (client != usualPeer && !fromHeader) Fail("client from nowhere", input);
    if (ClientAddress(trusted, peer, spaced) != client) Fail("blanks around the commas changed the client", input);
    if (!claim.empty() && !forwardedFor.empty() && ClientAddress(trusted, peer, claim + ", " + forwardedFor) != client &&
        !allTrusted) {
        Fail("a client's own claim was believed past an untrusted hop", input);
    }

    AddressRange peerRange;
    ParseAddressRange(usualPeer, &peerRange);
    if (!peerRange.v6 && ClientAddress(trusted, "::ffff:" + usualPeer, forwardedFor) != client) {
        Fail("a mapped peer reads otherwise", input);
    }
    return 0;
}

/*
 * Splits the text at its last ':', checks host and port apart and sets both results only after
 * every check has passed.
 */
#include "text/listen_address.h"

int SplitListenAddress(const std::string& text, std::string* host, int* port) {
    size_t colon = text.rfind(':');
    // At most five characters may follow the ':', so `value` cannot exceed 99999 and fits a 32-bit
    // long before its range is tested.
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5) return 0;
    std::string hostPart = text.substr(0, colon);
    if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
        hostPart = hostPart.substr(1, hostPart.size() - 2);
        if (hostPart.find(':') == std::string::npos) return 0;  // brackets are for IPv6 alone
    } else if (hostPart.find_first_of(":[]") != std::string::npos) {
        return 0;  // an IPv6 address needs its brackets
    }
    if (hostPart.empty()) return 0;
    long value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
    }
    if (value > 65535) return 0;
    *host = hostPart;
    *port = static_cast<int>(value);
    return 1;
}

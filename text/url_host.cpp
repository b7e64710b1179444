#include "text/url_host.h"

#include <cstring>

void HostOfUrl(const char* url, char* host, size_t capacity) {
    const char* start = strstr(url, "://");
    start = start != nullptr ? start + 3 : url;
    const char* end = start;
    while (*end != 0 && *end != '/' && *end != '?' && *end != '#') ++end;
    const char* at = start;
    for (const char* p = start; p < end; ++p) {
        if (*p == '@') at = p + 1;
    }
    start = at;
    const char* stop;
    if (*start == '[') {  // a bracketed IPv6 literal
        ++start;
        stop = start;
        while (stop < end && *stop != ']') ++stop;
    } else {
        // One ':' ends the host before its port; more than one are an IPv6
        // literal written without brackets ("::1"), all of it the host, so
        // that it fails where any host fails that cannot be opened.
        const char* colon = nullptr;
        int colons = 0;
        for (const char* p = start; p < end; ++p) {
            if (*p == ':' && colons++ == 0) colon = p;
        }
        stop = colons == 1 ? colon : end;
    }
    size_t length = static_cast<size_t>(stop - start);
    if (length >= capacity) length = capacity - 1;
    memcpy(host, start, length);
    host[length] = 0;
}

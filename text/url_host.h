// The host named by a URL, for deciding what network a request needs.
#pragma once

#include <cstddef>

// Places the host part of "scheme://[user@]host[:port]/path" into `host`,
// terminated and cut to `capacity` - 1 bytes; a bracketed IPv6 literal
// loses its brackets, an unbracketed one (two or more ':') is taken whole,
// and a text without a scheme starts with the host.
void HostOfUrl(const char* url, char* host, size_t capacity);

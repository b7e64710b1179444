// Where a server listens, as its command line and options give it: one rule
// for the report listener (--listen), the map page (--web) and the local
// test server.
#pragma once

#include <string>

// "HOST:PORT" or "[IPv6]:PORT": HOST a name or a numeric address (an IPv6
// one in brackets, as in a URL, so that its last ':' is not taken for the
// port's), PORT 0..65535 in decimal, 0 for any free port. 1 with `host`
// (brackets removed) and `port`, else 0 and both left alone. Whether a name
// resolves is for the caller to find out when it binds.
int SplitListenAddress(const std::string& text, std::string* host, int* port);

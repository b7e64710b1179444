#include <gtest/gtest.h>

#include <string>

#include "text/listen_address.h"

namespace {

// One rule for --listen, --web and the test server: names are taken as
// numbers are (they resolve when the socket is bound), IPv6 only in
// brackets, port 0 for any free one.
TEST(SplitListenAddress, HostAndPortOfEveryForm) {
    struct Row {
        const char* text;
        int ok;
        const char* host;
        int port;
    };
    const Row rows[] = {
        {"127.0.0.1:80", 1, "127.0.0.1", 80},
        {"0.0.0.0:0", 1, "0.0.0.0", 0},
        {"localhost:0", 1, "localhost", 0},
        {"report.example.org:65535", 1, "report.example.org", 65535},
        {"[::]:80", 1, "::", 80},
        {"[::1]:8080", 1, "::1", 8080},
        {"[fe80::1%lo]:1", 1, "fe80::1%lo", 1},
        {"127.0.0.1:00080", 1, "127.0.0.1", 80},
        {"::1:80", 0, "", 0},           // which ':' is the port's?
        {"[127.0.0.1]:80", 0, "", 0},   // brackets are for IPv6
        {"[::1:80", 0, "", 0},
        {"localhost", 0, "", 0},
        {"localhost:", 0, "", 0},
        {":80", 0, "", 0},
        {"[]:80", 0, "", 0},
        {"127.0.0.1:65536", 0, "", 0},
        {"127.0.0.1:000080", 0, "", 0},
        {"127.0.0.1:-1", 0, "", 0},
        {"127.0.0.1:8o", 0, "", 0},
        {"127.0.0.1: 80", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const Row& row : rows) {
        std::string host = "untouched";
        int port = -7;
        EXPECT_EQ(SplitListenAddress(row.text, &host, &port), row.ok) << row.text;
        EXPECT_EQ(host, row.ok ? row.host : "untouched") << row.text;
        EXPECT_EQ(port, row.ok ? row.port : -7) << row.text;
    }
}

}  // namespace

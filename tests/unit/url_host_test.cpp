/*
 * Checks how HostOfUrl picks the host out of a URL, dropping scheme, user part, port, path, query
 * and fragment, and how it limits its output to the given size.
 */
#include <gtest/gtest.h>

#include "text/url_host.h"

namespace {

TEST(HostOfUrl, TakesTheHostPartOfEveryForm) {
    struct Row {
        const char* url;
        const char* host;
    };
    const Row rows[] = {
        {"http://localhost/soft/vestrel/Receiver.php", "localhost"},
        {"http://report.example.org:8080/path", "report.example.org"},
        {"http://user:pw@127.0.0.1:80/x", "127.0.0.1"},
        {"http://[::1]:80/x", "::1"},
        {"http://::1/soft/vestrel/Receiver.php", "::1"},
        {"http://fe80::1:8080/x", "fe80::1:8080"},  // no port can be told apart
        {"http://u:p@2001:db8::5/x", "2001:db8::5"},
        {"report.example.org/x", "report.example.org"},
        {"http://host?query", "host"},
        {"http://host#part", "host"},
        {"http://", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        char host[64];
        HostOfUrl(row.url, host, sizeof host);
        EXPECT_STREQ(host, row.host) << row.url;
    }
}

TEST(HostOfUrl, CutsToTheSpaceGiven) {
    char host[8] = "zzzzzzz";
    // A size of 5 counts the terminating null, so four characters fit. The buffer is larger and
    // filled with 'z', which makes a write to index 5 visible.
    HostOfUrl("http://abcdefgh/x", host, 5);
    EXPECT_STREQ(host, "abcd");
    EXPECT_EQ(host[5], 'z');  // nothing is written behind the space given
}

}  // namespace

// The web front's rules on their own: which address a request is from, how
// a request head is read, how a login body is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/web/client_address.h"
#include "server/web/http_request.h"
#include "server/web/login_body.h"

namespace {

// Turns each text into a range and checks that it parses. A text that fails still adds an entry,
// so the result has as many entries as the input. The check is an EXPECT because gtest's ASSERT
// macros need a function returning void.
std::vector<AddressRange> Ranges(const std::vector<std::string>& texts) {
    std::vector<AddressRange> ranges;
    for (const std::string& text : texts) {
        AddressRange range;
        EXPECT_TRUE(ParseAddressRange(text, &range)) << text;
        ranges.push_back(range);
    }
    return ranges;
}

TEST(ClientAddress, OnlyATrustedPeersForwardedForIsRead) {
    const std::vector<AddressRange> trusted = Ranges({"127.0.0.1", "10.1.0.0/16", "fd00:1::/32"});
    struct Row {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    } rows[] = {
        {"192.0.2.1", "198.51.100.7", "192.0.2.1"},                 // an untrusted peer's header is ignored
        {"127.0.0.1", "", "127.0.0.1"},                             // a proxy without the header
        {"127.0.0.1", "198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", "198.51.100.7, 10.1.2.3", "198.51.100.7"},    // through two proxies of ours
        {"127.0.0.1", "203.0.113.1, 198.51.100.7", "198.51.100.7"}, // the left one is only a claim
        {"127.0.0.1", "10.1.0.9,10.1.0.8", "10.1.0.9"},             // every hop trusted: the first
        {"127.0.0.1", "nonsense, 198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", "198.51.100.7, nonsense", "127.0.0.1"},       // garbage from the proxy's side
        {"127.0.0.1", "::ffff:198.51.100.7", "198.51.100.7"},       // mapped IPv4 is IPv4
        {"10.2.0.1", "198.51.100.7", "10.2.0.1"},                   // outside the /16
        {"fd00:1:ffff::5", "2001:db8::1", "2001:db8::1"},           // an IPv6 network
        {"fd00:2::5", "2001:db8::1", "fd00:2::5"},
        {"::ffff:127.0.0.1", "2001:db8::2", "2001:db8::2"},
    };
    for (const Row& row : rows) {
        // The result is compared as text, so the spelling counts: a mapped address has to come out
        // in dotted form, without its ::ffff: prefix.
        EXPECT_EQ(ClientAddress(trusted, row.peer, row.forwardedFor), row.client)
            << row.peer << " / " << row.forwardedFor;
    }
    // With no ranges given nobody is trusted, not even loopback, so the header is ignored.
    EXPECT_EQ(ClientAddress({}, "127.0.0.1", "198.51.100.7"), "127.0.0.1");
}

TEST(ClientAddress, Ranges) {
    AddressRange range;
    // A prefix may not be longer than the address, 32 bits for IPv4 and 128 for IPv6, and a slash
    // must be followed by a number. Host names are refused, and so is IPv4 with fewer than four
    // parts.
    for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "host.example", "1.2.3"}) {
        EXPECT_FALSE(ParseAddressRange(bad, &range)) << bad;
    }
    EXPECT_TRUE(IsTrustedProxy(Ranges({"::ffff:10.0.0.0/104"}), "10.200.0.1"));
    EXPECT_FALSE(IsTrustedProxy(Ranges({"::ffff:10.0.0.0/104"}), "11.0.0.1"));
    // A zero-length prefix covers its own family only: it takes in an IPv4 address but no IPv6
    // one.
    EXPECT_TRUE(IsTrustedProxy(Ranges({"0.0.0.0/0"}), "203.0.113.5"));
    EXPECT_FALSE(IsTrustedProxy(Ranges({"0.0.0.0/0"}), "2001:db8::1"));
}

TEST(HttpHead, ReadsARequestAndItsFields) {
    const std::string text =
        "POST http://example.org/a%20b/c?x=1&y=%2B HTTP/1.1\r\nHost: example.org\r\n"
        "Content-Length: 4\r\nX-Pad:  padded value \t\r\nCookie: a=1\r\nCookie: b=2\r\n\r\nbody";
    HttpRequestHead head;
    ASSERT_EQ(ParseHttpHead(text.data(), text.size(), 4096, &head), kHeadComplete);
    EXPECT_EQ(head.method, "POST");
    // The scheme and host of the absolute target are dropped and the path is decoded. The query
    // stays encoded, since decoding it before it is split would make an escaped & or = look like a
    // separator.
    EXPECT_EQ(head.path, "/a b/c");
    EXPECT_EQ(head.query, "x=1&y=%2B");
    // The head's length includes the blank line, so the body starts at exactly that offset; here
    // the last 4 bytes are "body".
    EXPECT_EQ(head.headLength, text.size() - 4);
    EXPECT_EQ(head.contentLength, 4u);
    // HTTP/1.1 keeps the connection open unless a Connection field says otherwise.
    EXPECT_EQ(head.keepAlive, 1);
    // The name is found whatever its case in the request, and spaces and tabs around the value are
    // gone. Fields that repeat are joined with a comma in the order they came.
    EXPECT_EQ(HeaderValue(head.headers, "x-pad"), "padded value");
    EXPECT_EQ(HeaderValue(head.headers, "cookie"), "a=1, b=2");
    // Every prefix is incomplete, never bad.
    for (size_t length = 0; length < head.headLength; ++length) {
        EXPECT_EQ(ParseHttpHead(text.data(), length, 4096, &head), kHeadIncomplete) << length;
    }
}

TEST(HttpHead, RefusesWhatIsNotPlainlyOneRequest) {
    struct Row {
        // A std::string, not a char pointer, so that a row can hold a NUL byte. Such rows give
        // their length explicitly, as the 35 bytes here, because a plain literal would be cut at
        // the NUL.
        std::string text;
        // Bad is kept apart from the other refusals: a chunked body asks for a length, and an
        // overlong head is too large. Differing Content-Length values are bad because the body's
        // end would be ambiguous, while equal ones agree and pass. Host is required from HTTP/1.1
        // on, so the 1.0 row passes without it.
        HeadState state;
    } rows[] = {
        {"GET / HTTP/1.0\r\n\r\n", kHeadComplete},
        {"GET / HTTP/1.1\nHost: a\n\n", kHeadComplete},
        {"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", kHeadComplete},
        {std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35), kHeadBad},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", kHeadBad},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r", kHeadIncomplete},  // the CR may yet end the line
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb", kHeadBad},        // seen before the line ends
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", kHeadBad},
        {"GET / HTTP/1.1\r\nHost: a\r\n X: folded\r\n\r\n", kHeadBad},
        {"GET / HTTP/1.1\r\nHost: a\r\n: no name\r\n\r\n", kHeadBad},
        {"GET / HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n", kHeadBad},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", kHeadBad},
        {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", kHeadBad},
        {"GET / HTTP/2\r\n\r\n", kHeadBad},
        {"GET /\r\n\r\n", kHeadBad},
        {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", kHeadBad},
        {"GET /%00 HTTP/1.1\r\nHost: a\r\n\r\n", kHeadBad},
        {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", kHeadBad},
        {"GET ?a=/b HTTP/1.1\r\nHost: a\r\n\r\n", kHeadBad},             // a target that is no path
        {"GET api/positions HTTP/1.1\r\nHost: a\r\n\r\n", kHeadBad},
        {"GET x/y://a/api HTTP/1.1\r\nHost: a\r\n\r\n", kHeadBad},
        {"GET HTTP://a HTTP/1.1\r\nHost: a\r\n\r\n", kHeadComplete},   // the absolute form: path "/"
        {"GET / HTTP/1.1\r\n\r\n", kHeadBad},                               // no Host
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kHeadBad},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", kHeadBad},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", kHeadBad},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", kHeadComplete},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", kHeadLengthRequired},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(200, 'a'), kHeadTooLarge},
        // What lies past the limit is never read: these bytes get 431 however they arrive.
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(200, 'a') + std::string("\0\r\n\r\n", 5), kHeadTooLarge},
    };
    for (const Row& row : rows) {
        HttpRequestHead head;
        // The limit here is 128 bytes. The rows with 200 letters pass it before their head ends
        // and are refused without waiting for the rest; the others are shorter, so their syntax
        // alone decides.
        EXPECT_EQ(ParseHttpHead(row.text.data(), row.text.size(), 128, &head), row.state) << row.text;
    }
    HttpRequestHead head;
    // Connection holds a list, and its words are matched without regard to case: "Close" ends the
    // connection even after "keep-alive".
    const std::string close = "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n";
    ASSERT_EQ(ParseHttpHead(close.data(), close.size(), 4096, &head), kHeadComplete);
    EXPECT_EQ(head.keepAlive, 0);
}

TEST(LoginBody, JsonAndFormsAlike) {
    struct Row {
        // Parameters after the media type do not matter, and an empty type is read as a form.
        const char* type;
        const char* body;
        int ok;
        const char* login;
        const char* password;
    } rows[] = {
        {"application/json", "{\"login\":\"alice\",\"password\":\"pw\"}", 1, "alice", "pw"},
        {"application/json; charset=utf-8", " { \"password\" : \"a\\\"b\\\\c\\u00e9\\ud83d\\ude00\", \"login\":\"x\" } ",
         1, "x", "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80"},
        {"application/json", "{\"login\":\"a\",\"password\":\"b\",\"remember\":[1,{\"x\":null}],\"n\":-1.5e3}", 1,
         "a", "b"},
        {"application/json", "{\"login\":\"a\",\"password\":\"b\",\"login\":\"c\"}", 0, "", ""},
        {"application/json", "{\"login\":\"a\",\"password\":5}", 0, "", ""},
        {"application/json", "{\"login\":\"a\"}", 0, "", ""},
        {"application/json", "{\"login\":\"a\",\"password\":\"b\"", 0, "", ""},
        {"application/json", "{\"login\":\"a\",\"password\":\"b\"} x", 0, "", ""},
        {"application/json", "{\"login\":\"a\",\"password\":\"\\ud83d\"}", 0, "", ""},
        {"application/json", "{\"login\":\"a\",\"password\":\"b\",\"x\":tru}", 0, "", ""},
        {"application/json", "not json", 0, "", ""},
        {"application/x-www-form-urlencoded", "login=alice&password=p%26w+d%3D", 1, "alice", "p&w d="},
        {"", "password=x&login=a%20b", 1, "a b", "x"},
        {"application/x-www-form-urlencoded", "login=a&password=b&password=c", 0, "", ""},
        {"application/x-www-form-urlencoded", "login=a", 0, "", ""},
        // A bad escape is refused as the report path refuses it, in any field.
        {"application/x-www-form-urlencoded", "login=a&password=%zz", 0, "", ""},
        {"application/x-www-form-urlencoded", "login=a%4&password=b", 0, "", ""},
        {"application/x-www-form-urlencoded", "login=a&password=b&remember=%", 0, "", ""},
        {"application/x-www-form-urlencoded", "login=a&password=b&%zz=1", 0, "", ""},
    };
    for (const Row& row : rows) {
        std::string login, password;
        int ok = ReadLoginBody(row.type, row.body, &login, &password);
        EXPECT_EQ(ok, row.ok) << row.body;
        // The outputs are compared only on success, so the empty strings in the refused rows are
        // placeholders and promise nothing about what a refusal leaves behind.
        if (ok) {
            EXPECT_EQ(login, row.login) << row.body;
            EXPECT_EQ(password, row.password) << row.body;
        }
    }
}

}  // namespace

// Reading report requests: the framing in every form a device or a proxy
// sends, the form fields and the numbers.
#include "server/protocol/report_request.h"

#include <gtest/gtest.h>

#include <string>

#include "report/request.h"
#include "tests/server/protocol/server_fixture.h"

namespace {

using namespace std::string_literals;

// Slices the body out with the offsets FrameRequest reports and does not look at the state, so
// pass it a request that is complete.
std::string Body(const std::string& request) {
    RequestFrame frame = FrameRequest(request.data(), request.size());
    return request.substr(frame.headerLength, frame.bodyLength);
}

// What curl or a proxy sends: origin form, CR LF, a Host line.
std::string ProxyRequest(const std::string& body, const std::string& extraHeaders = "") {
    // Each entry in extraHeaders must bring its own CR LF, because the text is joined directly to
    // the Content-Type line. Content-Length is counted from the body, so the framing stays right
    // whatever body is passed.
    return "POST /soft/vestrel/Receiver.php HTTP/1.1\r\nHost: example.org\r\n" + extraHeaders +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// One body is wrapped in five framings. Each is fed to FrameRequest at every shorter length, as if
// it arrived byte by byte, and then whole; a state other than incomplete before the last byte
// would make a server answer a half-received report.
TEST(FrameRequest, DeviceBytesInEveryLineEndingAndFormAreWholeOnlyAtTheirLastByte) {
    std::string device = DeviceRequest("alice", "pw", "48.1173", "11.516667", "6.3000002");
    // These two checks hold up the list of forms below: the device uses the absolute URL and bare
    // LF. If it already sent CR LF, the first form would no longer cover the short line ends.
    ASSERT_NE(device.find("POST http://"), std::string::npos);
    ASSERT_EQ(device.find('\r'), std::string::npos);
    std::string body = Body(device);
    // The last form starts with an empty line. Its two bytes have to be counted in headerLength,
    // since the body is later cut out by an offset from the start of the request.
    const std::string forms[] = {device, WithCrLf(device), ProxyRequest(body),
                                 ProxyRequest(body, "Connection: keep-alive\r\n"),
                                 "\r\n" + ProxyRequest(body)};
    for (const std::string& request : forms) {
        SCOPED_TRACE(request);
        // The cut stops one byte short of the full size. A failed ASSERT leaves the test at once,
        // so one early answer does not print a failure for every later cut.
        for (size_t cut = 0; cut < request.size(); ++cut) {
            ASSERT_EQ(FrameRequest(request.data(), cut).state, kFrameIncomplete) << "cut at " << cut;
        }
        RequestFrame frame = FrameRequest(request.data(), request.size());
        ASSERT_EQ(frame.state, kFrameReport);
        EXPECT_EQ(request.substr(frame.headerLength, frame.bodyLength), body);
        // Bytes after the body (a pipelined or keep-alive request) change nothing.
        std::string more = request + "GET / HTTP/1.1\r\n\r\n";
        EXPECT_EQ(FrameRequest(more.data(), more.size()).state, kFrameReport);
    }
}

TEST(FrameRequest, AnswersFromTheHeaderAlone) {
    struct Row {
        std::string request;  // std::string: some rows hold a NUL
        FrameState state;
    };
    const Row rows[] = {
        {"POST http://h/other.php HTTP/1.0\nContent-Length: 3\n\n", kFrameNotFound},
        {"POST /soft/vestrel/Receiver.phpx HTTP/1.0\r\nContent-Length: 3\r\n\r\n", kFrameNotFound},
        {"POST /soft/vestrel/receiver.php HTTP/1.0\r\nContent-Length: 3\r\n\r\n", kFrameNotFound},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", kFrameNotFound},
        {"GET /soft/vestrel/Receiver.php HTTP/1.1\r\nHost: h\r\n\r\n", kFrameBadMethod},
        {"GET http://h:8080/soft/vestrel/Receiver.php?v=1.1 HTTP/1.0\n\n", kFrameBadMethod},
        {"PUT /soft/vestrel/Receiver.php HTTP/1.1\r\nContent-Length: 3\r\n\r\n", kFrameBadMethod},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\n\n", kFrameBadReport},  // no length
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 4097\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 99999999999\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: -1\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 3x\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 3\nContent-Length: 4\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php\n\n", kFrameMalformed},
        {"POST /soft/vestrel/Receiver.php FTP/1.0\n\n", kFrameMalformed},
        {"POST soft/vestrel/Receiver.php HTTP/1.0\n\n", kFrameMalformed},
        {"\n\n", kFrameIncomplete},  // blank lines before a request line are skipped
        // Faults of the header's lines: 6 on the report path, 400 on any other.
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\r\r\nContent-Length: 3\n\n", kFrameMalformed},  // no request line
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nno colon here\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/2.0\nContent-Length: 3\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.2\nContent-Length: 3\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/0.9\nContent-Length: 3\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.10\nContent-Length: 3\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/\nContent-Length: 3\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 3\rX: y\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 3\r\r\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 3\nX: a\rb\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 3\nX: a\0b\n\n"s, kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length : 3\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length\t: 3\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nX: a\n Content-Length: 3\n\n", kFrameBadReport},
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\n: 3\n\n", kFrameBadReport},
        {"GET /soft/vestrel/Receiver.php HTTP/1.1\r\nHost : h\r\n\r\n", kFrameBadReport},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", kFrameMalformed},
        {"GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", kFrameMalformed},
        {"GET / HTTP/1.1\r\nHost: h\0\r\n\r\n"s, kFrameMalformed},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", kFrameMalformed},
        {"POST /other HTTP/1.0\nno colon here\n\n", kFrameMalformed},
        // White space after the colon and after the value is no fault.
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length:\t3 \nX:\n\nabc", kFrameReport},
    };
    for (const Row& row : rows) {
        const std::string& request = row.request;
        EXPECT_EQ(FrameRequest(request.data(), request.size()).state, row.state) << request;
    }
    // A body at the limit is read; its header waits for all of it.
    std::string atLimit = "POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 4096\n\n";
    EXPECT_EQ(FrameRequest(atLimit.data(), atLimit.size()).state, kFrameIncomplete);
    atLimit += std::string(4096, 'x');
    EXPECT_EQ(FrameRequest(atLimit.data(), atLimit.size()).state, kFrameReport);
    // A header that never ends is cut off at its limit.
    std::string endless = "POST /soft/vestrel/Receiver.php HTTP/1.0\nX: " + std::string(kReportHeaderLimit, 'a');
    EXPECT_EQ(FrameRequest(endless.data(), endless.size()).state, kFrameMalformed);
}

TEST(ReadReportForm, DecodesTheDeviceBodyWithEveryByteOfLoginAndPassword) {
    // The login holds the characters that have a meaning in a form: space, plus, ampersand, equals
    // and percent. The password adds a literal %41, which would turn into A if it were decoded
    // twice, and the two UTF-8 bytes of one accented letter.
    const char* login = "jo hn+&=%";
    const char* password = "p&ss=w0rd +%41\xC3\xA9";
    std::string body = Body(DeviceRequest(login, password, "-33.8688", "151.20929", "1.5e+20"));
    Report report;
    ASSERT_EQ(ReadReportForm(body.data(), body.size(), &report), 0) << body;
    EXPECT_EQ(report.version, "1.1");
    EXPECT_EQ(report.login, login);
    EXPECT_EQ(report.password, password);
    // Compared without a tolerance: the parser must give the same double as the compiler does for
    // the same digits.
    EXPECT_EQ(report.latitude, -33.8688);
    EXPECT_EQ(report.longitude, 151.20929);
    EXPECT_EQ(report.speed, 1.5e20);
    // '+' is a space, in any field; the order of fields and unknown ones do not matter.
    std::string proxy = "s=0&x=1&lon=-0.5&lat=%2B1&p=a+b&l=%7Eme&v=1.1";
    ASSERT_EQ(ReadReportForm(proxy.data(), proxy.size(), &report), 0);
    EXPECT_EQ(report.login, "~me");
    EXPECT_EQ(report.password, "a b");
    // %2B1 decodes to +1 and is read as 1, so a leading plus sign is allowed. A bare +1 decodes to
    // a space and a 1, which the next test expects to be refused.
    EXPECT_EQ(report.latitude, 1.0);
}

TEST(ReadReportForm, EveryBadQueryIsSixAndOnlyThenTheVersionCounts) {
    struct Row {
        const char* body;
        char code;
    };
    // Missing and empty differ by field. Without v the query is bad, but an empty v is just a
    // version other than 1.1; an empty login or password passes, an empty number does not. The
    // version is compared for equality, so 1.0 is refused like 1.2. The speed -0 passes because
    // negative zero is not less than zero.
    const Row rows[] = {
        {"v=1.1&l=a&p=b&lat=1&lon=2", kReplyBadQuery},                 // speed missing
        {"v=1.1&l=a&p=b&lat=1&s=0", kReplyBadQuery},                   // longitude missing
        {"l=a&p=b&lat=1&lon=2&s=0", kReplyBadQuery},                   // version missing
        {"v=1.1&p=b&lat=1&lon=2&s=0", kReplyBadQuery},                 // login missing
        {"v=1.1&l=a&lat=1&lon=2&s=0", kReplyBadQuery},                 // password missing
        {"", kReplyBadQuery},                                          // empty body
        {"v=1.1&l=a&l=a&p=b&lat=1&lon=2&s=0", kReplyBadQuery},         // login twice
        {"v=1.1&l=a&p=b&lat=1&lat=1&lon=2&s=0", kReplyBadQuery},       // latitude twice
        {"v=1.1&l=a&p=b&lat=&lon=2&s=0", kReplyBadQuery},              // empty number
        {"v=1.1&l=a&p=b&lat&lon=2&s=0", kReplyBadQuery},               // no '=' at all
        {"v=1.1&l=a&p=b&lat=12abc&lon=2&s=0", kReplyBadQuery},         // trailing garbage
        {"v=1.1&l=a&p=b&lat=1,5&lon=2&s=0", kReplyBadQuery},           // decimal comma
        {"v=1.1&l=a&p=b&lat=+1&lon=2&s=0", kReplyBadQuery},            // '+' decodes to a space
        {"v=1.1&l=a&p=b&lat=nan&lon=2&s=0", kReplyBadQuery},
        {"v=1.1&l=a&p=b&lat=1&lon=inf&s=0", kReplyBadQuery},
        {"v=1.1&l=a&p=b&lat=1&lon=2&s=1e999", kReplyBadQuery},         // overflows to infinity
        {"v=1.1&l=a&p=b&lat=0x10&lon=2&s=0", kReplyBadQuery},          // hex
        {"v=1.1&l=a&p=b&lat=90.000001&lon=2&s=0", kReplyBadQuery},     // beyond the pole
        {"v=1.1&l=a&p=b&lat=-90.5&lon=2&s=0", kReplyBadQuery},
        {"v=1.1&l=a&p=b&lat=1&lon=180.0001&s=0", kReplyBadQuery},
        {"v=1.1&l=a&p=b&lat=1&lon=-181&s=0", kReplyBadQuery},
        {"v=1.1&l=a&p=b&lat=1&lon=2&s=-0.1", kReplyBadQuery},          // negative speed
        {"v=1.1&l=a%2&p=b&lat=1&lon=2&s=0", kReplyBadQuery},           // broken escape
        {"v=1.1&l=a&p=%zz&lat=1&lon=2&s=0", kReplyBadQuery},
        {"v=1.2&l=a&p=b&lat=1&lon=2&s=1e999", kReplyBadQuery},         // a bad query wins over the version
        {"v=1.2&l=a&p=b&lat=1&lon=2&s=0", kReplyNewVersion},
        {"v=1.0&l=a&p=b&lat=1&lon=2&s=0", kReplyNewVersion},
        {"v=&l=a&p=b&lat=1&lon=2&s=0", kReplyNewVersion},
        {"v=1.1&l=a&p=b&lat=90&lon=-180&s=0", 0},                      // the edges are in range
        {"v=1.1&l=a&p=b&lat=-90&lon=180&s=-0", 0},
        {"v=1.1&l=&p=&lat=1.&lon=.5&s=2E-3", 0},                       // empty login: the login check answers
    };
    for (const Row& row : rows) {
        // A new Report for each row, so a value left from an earlier row cannot stand in for a
        // missing field.
        Report report;
        std::string body = row.body;
        EXPECT_EQ(ReadReportForm(body.data(), body.size(), &report), row.code) << body;
    }
}

// Only the syntax and finiteness are tested here. Ranges belong to ReadReportForm, which is why
// 1.2345678e+20 is fine for this function but would fail there as a latitude.
TEST(ParseReportNumber, ReadsWhatADevicePrintsAndNothingElse) {
    struct Row {
        const char* text;
        int ok;
        double value;
    };
    // A number needs a digit before any exponent, and an exponent needs digits of its own. Leading
    // zeros stay decimal, so 007 is 7, and -1e400 is refused because it overflows to minus
    // infinity.
    const Row rows[] = {
        {"48.1173", 1, 48.1173}, {"-11.516667", 1, -11.516667}, {"6.3000002", 1, 6.3000002},
        {"1.2345678e+20", 1, 1.2345678e20}, {"1e-07", 1, 1e-7}, {"0", 1, 0}, {"007", 1, 7},
        {"", 0, 0}, {"-", 0, 0}, {".", 0, 0}, {"e5", 0, 0}, {"1e", 0, 0}, {"1e+", 0, 0},
        {" 1", 0, 0}, {"1 ", 0, 0}, {"1..2", 0, 0}, {"--1", 0, 0}, {"infinity", 0, 0},
        {"NAN", 0, 0}, {"0x1p3", 0, 0}, {"-1e400", 0, 0},
    };
    for (const Row& row : rows) {
        // No accepted row expects -1, so a parser that returns 1 without storing a value is
        // caught.
        double value = -1;
        EXPECT_EQ(ParseReportNumber(row.text, &value), row.ok) << row.text;
        // What a refused text leaves in value is not checked, so callers should not rely on it.
        if (row.ok) {
            EXPECT_EQ(value, row.value) << row.text;
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <map>
#include <string>

#include "report/request.h"
#include "text/form.h"

namespace {

// The report server as the build names it, worked out here on its own.
std::string Authority() {
    std::string authority = VESTREL_REPORT_HOST;
    // Port 80 is the default for http, so it is left out of the address; another port is appended
    // after a colon.
    if (VESTREL_REPORT_PORT != 80) authority += ":" + std::to_string(VESTREL_REPORT_PORT);
    return authority;
}

std::string Header(size_t bodyLength) {
    return "POST http://" + Authority() + "/soft/vestrel/Receiver.php HTTP/1.0\n"
           "Accept: text/html\n"
           "Content-Type: application/x-www-form-urlencoded\n"
           "Content-Length: " + std::to_string(bodyLength) + "\n\n";
}

std::string Build(const char* login, const char* password, const char* latitude, const char* longitude,
                  const char* speed) {
    char out[kReportRequestCapacity];
    size_t length = BuildReportRequest(out, sizeof out, login, password, latitude, longitude, speed);
    // The returned length must exclude the terminator and match the first zero byte, which also
    // shows that the text is terminated.
    EXPECT_EQ(length, std::char_traits<char>::length(out));
    return std::string(out, length);
}

std::string BodyOf(const std::string& request) {
    size_t end = request.find("\n\n");
    return end == std::string::npos ? std::string() : request.substr(end + 2);
}

// The body as a server reads it: fields split at '&', name and value at
// the first '=', each decoded by the servers' one form rule.
std::map<std::string, std::string> DecodeForm(const std::string& body) {
    auto decode = [](const std::string& text) {
        std::string out;
        EXPECT_TRUE(FormDecode(text.data(), text.size(), &out)) << text;
        return out;
    };
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string field = body.substr(start, end - start);
        size_t equals = field.find('=');
        fields[decode(field.substr(0, equals))] = equals == std::string::npos ? "" : decode(field.substr(equals + 1));
        start = end + 1;
    }
    return fields;
}

void ExpectWellFormed(const std::string& request, const char* speedText) {
    EXPECT_EQ(request.find('\r'), std::string::npos) << "no CR anywhere";
    // ASSERT leaves this helper at once, because the size arithmetic and back() below need a
    // request that is not empty.
    ASSERT_FALSE(request.empty());
    std::string speed = speedText;
    EXPECT_EQ(request.substr(request.size() - speed.size()), speed) << "ends with the speed text";
    EXPECT_EQ(request.back(), speed.back());
    std::string body = BodyOf(request);
    // Building the header from the body's real size means a Content-Length that is off by one
    // fails here, as does any stray byte before the body.
    EXPECT_EQ(request.substr(0, request.size() - body.size()), Header(body.size())) << "Content-Length counts the body";
}

TEST(BuildReportRequest, ExactBytesOfAShortRequest) {
    // Login 4, password 6, number texts 5, 6 and 4: a body of 49 bytes.
    std::string request = Build("user", "secret", "55.75", "37.625", "12.5");
    // The field names, signs and version take 24 bytes and the five values 25, which gives 49.
    EXPECT_EQ(request, Header(49) + "v=1.1&l=user&p=secret&lat=55.75&lon=37.625&s=12.5");
    EXPECT_EQ(BodyOf(request).size(), 49u);
    ExpectWellFormed(request, "12.5");
}

TEST(BuildReportRequest, EmptyLoginAndPasswordAreEmptyFields) {
    std::string request = Build("", "", "55.5", "37.25", "0");
    EXPECT_EQ(request, Header(34) + "v=1.1&l=&p=&lat=55.5&lon=37.25&s=0");
    ExpectWellFormed(request, "0");
    EXPECT_EQ(BodyOf(Build("", "pw", "1", "2", "3")), "v=1.1&l=&p=pw&lat=1&lon=2&s=3");
    EXPECT_EQ(BodyOf(Build("me", "", "1", "2", "3")), "v=1.1&l=me&p=&lat=1&lon=2&s=3");
}

TEST(BuildReportRequest, LoginAndPasswordReachAFormDecoderAsTyped) {
    struct Row {
        const char* login;
        const char* password;
        const char* encodedBody;
    };
    const Row rows[] = {
        {"user", "a&b=c+d%e f", "v=1.1&l=user&p=a%26b%3Dc%2Bd%25e+f&lat=55.5&lon=37.25&s=0"},
        {"&p=x", "&lat=1", "v=1.1&l=%26p%3Dx&p=%26lat%3D1&lat=55.5&lon=37.25&s=0"},
        {"J\xC3\xBCrgen", "-._~AZaz09", "v=1.1&l=J%C3%BCrgen&p=-._~AZaz09&lat=55.5&lon=37.25&s=0"},
        {"a/b?c#d", "\x01\x7F\"'<>", "v=1.1&l=a%2Fb%3Fc%23d&p=%01%7F%22%27%3C%3E&lat=55.5&lon=37.25&s=0"},
    };
    for (const Row& row : rows) {
        std::string request = Build(row.login, row.password, "55.5", "37.25", "0");
        EXPECT_EQ(BodyOf(request), row.encodedBody) << row.password;
        ExpectWellFormed(request, "0");
        std::map<std::string, std::string> fields = DecodeForm(BodyOf(request));
        // Comparing the whole map also catches extra or missing fields: a login of "&p=x" sent raw
        // would leave "l" empty.
        EXPECT_EQ(fields, (std::map<std::string, std::string>{{"v", "1.1"},
                                                               {"l", row.login},
                                                               {"p", row.password},
                                                               {"lat", "55.5"},
                                                               {"lon", "37.25"},
                                                               {"s", "0"}}))
            << row.password;
    }
}

TEST(BuildReportRequest, NumberTextsReachAFormDecoderAsWritten) {
    struct Row {
        const char* latitude;
        const char* longitude;
        const char* speed;
        const char* encodedBody;
    };
    const Row rows[] = {
        // An exponent's '+' sent raw would be decoded as a blank.
        {"1.2345679e+08", "5e-05", "-1e+300", "v=1.1&l=u&p=p&lat=1.2345679e%2B08&lon=5e-05&s=-1e%2B300"},
        {"inf", "-nan", "0", "v=1.1&l=u&p=p&lat=inf&lon=-nan&s=0"},
    };
    for (const Row& row : rows) {
        std::string request = Build("u", "p", row.latitude, row.longitude, row.speed);
        EXPECT_EQ(BodyOf(request), row.encodedBody);
        std::string body = BodyOf(request);
        EXPECT_EQ(request.substr(0, request.size() - body.size()), Header(body.size()));
        EXPECT_EQ(DecodeForm(body), (std::map<std::string, std::string>{{"v", "1.1"},
                                                                         {"l", "u"},
                                                                         {"p", "p"},
                                                                         {"lat", row.latitude},
                                                                         {"lon", row.longitude},
                                                                         {"s", row.speed}}));
    }
}

TEST(BuildReportRequest, TheLongestRequestFitsExactly) {
    const std::string credential(35, '&');  // every byte needs three
    const char* number = "-1.2345678e+100";  // its '+' needs three
    char out[kReportRequestCapacity];
    size_t length =
        BuildReportRequest(out, sizeof out, credential.c_str(), credential.c_str(), number, number, number);
    // Each credential grows from 35 to 105 bytes and each number from 15 to 17, so the body has 24
    // + 210 + 51 = 285 bytes. The header adds 135 plus the server address, and the terminator
    // takes the last byte of the area. A longer field name, path or credential limit needs a
    // larger capacity.
    ASSERT_EQ(length, kReportRequestCapacity - 1);
    std::string request(out, length);
    EXPECT_EQ(BodyOf(request).size(), 24u + 105 + 105 + 51);
    EXPECT_EQ(request.size(), 420u + Authority().size());
    ExpectWellFormed(request, "-1.2345678e%2B100");

    // One byte less and nothing is given, and nothing is written past the area.
    char small[kReportRequestCapacity + 1];
    // This byte lies directly behind the shortened area passed below, so a terminator or a
    // character written one too far would replace the mark.
    small[kReportRequestCapacity - 1] = 'X';
    EXPECT_EQ(BuildReportRequest(small, kReportRequestCapacity - 1, credential.c_str(), credential.c_str(), number,
                                 number, number),
              0u);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(small[kReportRequestCapacity - 1], 'X');
}

TEST(FormatReportNumber, EightSignificantDigits) {
    struct Row {
        double value;
        const char* text;
    };
    // Eight significant digits are kept and trailing zeros dropped, so -179.99999999 rounds to
    // -180. Exponents appear once the eight digits no longer reach the units, as in 123456789, or
    // for values below 0.0001.
    const Row rows[] = {
        {55.5, "55.5"},
        {37.25, "37.25"},
        {0.0, "0"},
        {-12.5, "-12.5"},
        {55.123456789, "55.123457"},
        {-179.99999999, "-180"},
        {12345678.0, "12345678"},
        {123456789.0, "1.2345679e+08"},
        {0.0001, "0.0001"},
        {0.00001234, "1.234e-05"},
        {-1.2345678e-100, "-1.2345678e-100"},
    };
    for (const Row& row : rows) {
        // The longest text, such as "-1.2345678e-100", has 15 characters, so 16 bytes hold it with
        // its terminator.
        char text[16];
        EXPECT_EQ(FormatReportNumber(row.value, text), static_cast<int>(std::char_traits<char>::length(row.text)));
        EXPECT_STREQ(text, row.text);
    }
}

TEST(FormatReportNumber, NeverADecimalComma) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The name is copied before the next setlocale call, which may overwrite the storage the
    // pointer refers to.
    std::string saved = previous != nullptr ? previous : "C";
    // The POSIX name, or the Windows one.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "German_Germany.1252") == nullptr) {
        GTEST_SKIP() << "no German locale installed";
    }
    char text[16];
    FormatReportNumber(55.5, text);
    // The locale belongs to the whole process, so it is put back before the check to keep later
    // tests unaffected.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_STREQ(text, "55.5");
}

}  // namespace

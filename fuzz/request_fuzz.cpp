// BuildReportRequest on arbitrary login, password and numbers, read back by
// a strict parser written for this test: the request line, exactly three
// header lines, a blank line and a body of exactly Content-Length bytes,
// no CR anywhere; the body form-decodes to exactly the inputs. The number
// texts are checked against printf's "%.8g" by value. A request area that
// is too small gives 0 and an empty text and is never overrun.
//
// Input: three doubles (8 bytes each), one byte for the area's size when
// below 255 (the full area otherwise), then login LF password; each is cut
// to 35 bytes and ends at its first NUL, as the settings reader stores it.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/report_server.h"
#include "report/request.h"
#include "text/form.h"

namespace {

// Ends the process, since an abort is what the fuzzer records as a finding. The text is printed
// through c_str(), so output stops at a zero byte. Some callers pass a number text or an empty
// string where no request exists yet.
void Fail(const char* what, const std::string& request) {
    std::fprintf(stderr, "request: %s\n---\n%s\n---\n", what, request.c_str());
    std::abort();
}

// Splits at LF alone, so a CR would stay in the line and make the comparison fail. On success *at
// stands behind the LF; without an LF neither *at nor *line changes, so an unterminated last line
// counts as missing.
bool TakeLine(const std::string& text, size_t* at, std::string* line) {
    size_t end = text.find('\n', *at);
    if (end == std::string::npos) return false;
    *line = text.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

// The client escapes every byte but the unreserved ones (and writes a blank
// as '+'): raw bytes of any other kind are a fault even where a form reader
// would take them.
bool OnlyUnreservedRaw(const std::string& text) {
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-._~%+", c) == nullptr) return false;
    }
    return true;
}

// Assigning from c_str() drops everything from the first NUL, and only then is the length cut. The
// cut counts bytes and may split a UTF-8 character, which is fine here because the request must
// carry any bytes through unchanged.
std::string Credential(const std::string& raw) {
    std::string value = raw.c_str();
    if (value.size() > 35) value.resize(35);
    return value;
}

// Copied instead of cast, because the input has no guaranteed alignment. Any bit pattern may come
// out, including NaN, the infinities, -0 and subnormals.
double DoubleAt(const uint8_t* data) {
    double value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

void CheckNumberText(double value, const char* text, const std::string& request) {
    size_t length = std::strlen(text);
    // 15 characters and the terminator fill the 16-byte number areas. The longest "%.8g" form just
    // fits: "-1.2345678e-308" has 15.
    if (length == 0 || length > 15) Fail("a number text of the wrong length", text);
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::strchr("0123456789.e+-infa", *p) == nullptr) Fail("a number text with a foreign character", text);
    }
    char reference[64];
    std::snprintf(reference, sizeof reference, "%.8g", value);
    // Both texts are parsed back, so a different spelling of the same number passes. The reference
    // is already rounded to eight digits; comparing with the input value itself would fail for
    // most doubles.
    double want = std::strtod(reference, nullptr);
    double got = std::strtod(text, nullptr);
    // NaN never equals itself and its bits may differ, so two NaNs simply match. Everything else
    // is compared bit for bit, which also tells -0 from 0.
    bool same = (std::isnan(want) && std::isnan(got)) || std::memcmp(&want, &got, sizeof want) == 0;
    if (!same) {
        std::fprintf(stderr, "request: %s where printf gives %s\n", text, reference);
        Fail("a number text of another value", request);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 25) return 0;
    const double values[3] = {DoubleAt(data), DoubleAt(data + 8), DoubleAt(data + 16)};
    const size_t areaByte = data[24];
    std::string rest(reinterpret_cast<const char*>(data + 25), size - 25);
    size_t split = rest.find('\n');
    const std::string login = Credential(rest.substr(0, split));
    const std::string password = Credential(split == std::string::npos ? std::string() : rest.substr(split + 1));

    char numbers[3][16];
    for (int i = 0; i < 3; ++i) {
        std::memset(numbers[i], 'X', sizeof numbers[i]);
        int length = FormatReportNumber(values[i], numbers[i]);
        if (length < 0 || static_cast<size_t>(length) != strnlen(numbers[i], sizeof numbers[i])) {
            Fail("FormatReportNumber gives a length other than its text's", "");
        }
    }

    // The full area, exactly as large as promised.
    std::vector<char> area(kReportRequestCapacity);
    size_t length = BuildReportRequest(area.data(), area.size(), login.c_str(), password.c_str(), numbers[0],
                                       numbers[1], numbers[2]);
    if (length == 0 || length >= area.size() || area[length] != '\0' || std::strlen(area.data()) != length) {
        Fail("the longest request does not fit its area", area.data());
    }
    const std::string request(area.data(), length);
    for (int i = 0; i < 3; ++i) CheckNumberText(values[i], numbers[i], request);

    // Read it back.
    size_t at = 0;
    std::string line;
    if (request.find('\r') != std::string::npos) Fail("a CR in the request", request);
    if (!TakeLine(request, &at, &line) ||
        line != std::string("POST http://") + kReportAuthority + "/soft/vestrel/Receiver.php HTTP/1.0") {
        Fail("the request line", request);
    }
    if (!TakeLine(request, &at, &line) || line != "Accept: text/html") Fail("the Accept line", request);
    if (!TakeLine(request, &at, &line) || line != "Content-Type: application/x-www-form-urlencoded") {
        Fail("the Content-Type line", request);
    }
    const std::string lengthName = "Content-Length: ";
    if (!TakeLine(request, &at, &line) || line.compare(0, lengthName.size(), lengthName) != 0) {
        Fail("the Content-Length line", request);
    }
    const std::string digits = line.substr(lengthName.size());
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits[0] == '0')) {
        Fail("the Content-Length value", request);
    }
    if (!TakeLine(request, &at, &line) || !line.empty()) Fail("the blank line", request);
    const std::string body = request.substr(at);
    if (body.size() != std::stoul(digits)) Fail("a body of another length than Content-Length", request);

    const char* names[] = {"v", "l", "p", "lat", "lon", "s"};
    const std::string wanted[] = {"1.1", login, password, numbers[0], numbers[1], numbers[2]};
    size_t from = 0;
    for (int i = 0; i < 6; ++i) {
        size_t end = body.find('&', from);
        if ((end == std::string::npos) != (i == 5)) Fail("the body has another number of fields", request);
        std::string field = body.substr(from, end == std::string::npos ? std::string::npos : end - from);
        size_t equals = field.find('=');
        if (equals == std::string::npos || field.substr(0, equals) != names[i]) Fail("a field name", request);
        std::string value;
        std::string raw = field.substr(equals + 1);
        if (!OnlyUnreservedRaw(raw) || !FormDecode(raw.data(), raw.size(), &value)) {
            Fail("a field that is not form-encoded", request);
        }
        if (value != wanted[i]) {
            std::fprintf(stderr, "request: field %s decodes to \"%s\", not \"%s\"\n", names[i], value.c_str(),
                         wanted[i].c_str());
            Fail("a field that decodes to another value", request);
        }
        from = end + 1;
    }

    // A smaller area: all or nothing, never a byte past its end.
    if (areaByte < 255) {
        size_t capacity = areaByte * (length + 2) / 254;
        std::vector<char> small(capacity);
        size_t smallLength = BuildReportRequest(small.data(), capacity, login.c_str(), password.c_str(), numbers[0],
                                                numbers[1], numbers[2]);
        if (capacity > length) {
            if (smallLength != length || std::memcmp(small.data(), request.c_str(), length + 1) != 0) {
                Fail("a request in an area that fits differs", request);
            }
        } else if (smallLength != 0 || (capacity > 0 && small[0] != '\0')) {
            Fail("a request in an area too small is not empty", request);
        }
    }
    return 0;
}

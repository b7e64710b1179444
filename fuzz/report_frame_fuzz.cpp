// FrameRequest and ReadReportForm on arbitrary bytes. A frame lies inside
// the bytes and the limits; the same bytes arriving in two reads are framed
// the same: a prefix already decided is decided as the whole, and a report
// is not whole before its last body byte. A report body that reads has
// every number finite and in range and version 1.1, reads the same twice,
// and reads back equal when its fields are written again by an encoder of
// our own (every byte %XX, numbers as "%.17g" first) in another order.
//
// Input: two bytes for where to cut, then the request bytes; a request
// that is no report has its bytes read as a form body too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/protocol/report_request.h"

namespace {

void Fail(const char* what, const std::string& data) {
    std::fprintf(stderr, "report frame: %s\n---\n%s\n---\n", what, data.c_str());
    std::abort();
}

std::string Encoded(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    return out;
}

std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

int SameReport(const Report& a, const Report& b) {
    return a.version == b.version && a.login == b.login && a.password == b.password &&
           std::memcmp(&a.latitude, &b.latitude, sizeof a.latitude) == 0 &&
           std::memcmp(&a.longitude, &b.longitude, sizeof a.longitude) == 0 &&
           std::memcmp(&a.speed, &b.speed, sizeof a.speed) == 0;
}

void CheckForm(const std::string& body) {
    Report report;
    char code = ReadReportForm(body.data(), body.size(), &report);
    if (code != 0 && code != kReplyBadQuery && code != kReplyNewVersion) Fail("reply code", body);
    Report again;
    if (ReadReportForm(body.data(), body.size(), &again) != code || (code == 0 && !SameReport(report, again))) {
        Fail("second reading differs", body);
    }
    if (code != 0) return;
    if (report.version != "1.1") Fail("version", body);
    if (!std::isfinite(report.latitude) || std::fabs(report.latitude) > 90 || !std::isfinite(report.longitude) ||
        std::fabs(report.longitude) > 180 || !std::isfinite(report.speed) || report.speed < 0) {
        Fail("number out of range", body);
    }
    std::string written = "s=" + Encoded(Number(report.speed)) + "&x=1&p=" + Encoded(report.password) +
                          "&lon=" + Encoded(Number(report.longitude)) + "&l=" + Encoded(report.login) +
                          "&lat=" + Encoded(Number(report.latitude)) + "&%76=" + Encoded(report.version);
    Report back;
    if (ReadReportForm(written.data(), written.size(), &back) != 0 || !SameReport(report, back)) {
        Fail("written again, reads otherwise", body + "\n---\n" + written);
    }
}

int SameFrame(const RequestFrame& a, const RequestFrame& b) {
    return a.state == b.state && a.headerLength == b.headerLength && a.bodyLength == b.bodyLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) return 0;
    size_t cutChoice = bytes[0] | (bytes[1] << 8);
    std::string data(reinterpret_cast<const char*>(bytes) + 2, size - 2);

    RequestFrame frame = FrameRequest(data.data(), data.size());
    if (!SameFrame(frame, FrameRequest(data.data(), data.size()))) Fail("second framing differs", data);
    if (frame.headerLength > data.size() || frame.headerLength > kReportHeaderLimit) Fail("header length", data);
    if (frame.state == kFrameIncomplete && data.size() > kReportHeaderLimit + kReportBodyLimit) {
        Fail("incomplete past every limit", data);
    }
    if (frame.state == kFrameReport) {
        if (frame.bodyLength > kReportBodyLimit || frame.headerLength + frame.bodyLength > data.size()) {
            Fail("body outside the bytes", data);
        }
        CheckForm(data.substr(frame.headerLength, frame.bodyLength));
    } else {
        CheckForm(data);
    }

    size_t cut = data.empty() ? 0 : cutChoice % data.size();
    RequestFrame early = FrameRequest(data.data(), cut);
    if (early.state == kFrameIncomplete) return 0;
    if (frame.state == kFrameReport && cut < frame.headerLength + frame.bodyLength) {
        Fail("a report whole before its last byte", data);
    }
    if (!SameFrame(early, frame)) Fail("a longer read changed the framing", data);
    return 0;
}

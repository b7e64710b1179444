// A receiver's output over 24 seconds (tests/unit/data/receiver_stream.nmea,
// composed in the form a receiver gives it, checksums and CR LF included:
// cold start, fix, other talkers and proprietary sentences, line noise and
// bytes it changed, a wrong checksum, an overlong and a cut sentence)
// through the framing and the parsers, in reads of several sizes. Each
// framed sentence and the record it updated are written out member by
// member, numbers as their bits, and compared line by line with
// receiver_stream.expected, written by the x86-64 build: the 32-bit ARM and
// Windows builds must give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "gps/sentence_framing.h"

namespace {

// Both files, compiled in (tests/CMakeLists.txt): an emulated build needs
// no path to the source tree.
const unsigned char kStream[] = {
#include "receiver_stream.nmea.inc"
};
const unsigned char kExpected[] = {
#include "receiver_stream.expected.inc"
};

class Dump {
  public:
    void Text(const char* name, const char* text, size_t length) {
        out_ += ' ';
        out_ += name;
        out_ += '=';
        for (size_t i = 0; i < length && text[i] != '\0'; ++i) Byte(text[i]);
    }
    void Char(const char* name, char c) { Text(name, &c, 1); }
    void Number(const char* name, int64_t value) { Format(name, "%lld", static_cast<long long>(value)); }
    void Bits(const char* name, float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        Format(name, "f%08lX", static_cast<unsigned long>(bits));
    }
    void Bits(const char* name, double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        char both[24];
        std::snprintf(both, sizeof both, "d%08lX%08lX", static_cast<unsigned long>(bits >> 32),
                      static_cast<unsigned long>(bits & 0xFFFFFFFFu));
        Format(name, "%s", both);
    }
    void Sentence(const char* sentence) {
        if (!out_.empty()) out_ += '\n';
        for (const char* p = sentence; *p != '\0'; ++p) Byte(*p);
        out_ += " |";
    }
    const std::string& Out() const { return out_; }

  private:
    void Byte(char c) {
        unsigned char u = static_cast<unsigned char>(c);
        char hex[5];
        if (u >= 0x20 && u < 0x7F && u != '\\') {
            out_ += c;
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out_ += hex;
        }
    }
    template <typename T>
    void Format(const char* name, const char* format, T value) {
        char text[40];
        std::snprintf(text, sizeof text, format, value);
        out_ += ' ';
        out_ += name;
        out_ += '=';
        out_ += text;
    }
    std::string out_;
};

void DumpGga(Dump& d, const GgaData& r) {
    d.Text("tag", r.tag, kTagLength);
    d.Number("h", r.hours), d.Number("m", r.minutes), d.Number("s", r.seconds);
    d.Bits("lat", r.latitude), d.Char("ns", r.latitudeHemisphere);
    d.Bits("lon", r.longitude), d.Char("ew", r.longitudeHemisphere);
    d.Char("q", r.fixQuality), d.Number("used", r.satellitesUsed), d.Bits("hdop", r.hdop);
    d.Number("alt", r.altitude), d.Char("altu", r.altitudeUnit);
    d.Bits("geoid", r.geoidSeparation), d.Char("geoidu", r.geoidSeparationUnit);
    d.Bits("age", r.dgpsAge), d.Number("station", r.dgpsStation);
}

void DumpGsa(Dump& d, const GsaData& r) {
    d.Text("tag", r.tag, kTagLength);
    d.Char("mode", r.selectionMode), d.Char("type", r.fixType);
    for (uint8_t satellite : r.satellites) d.Number("sat", satellite);
    d.Bits("pdop", r.pdop), d.Bits("hdop", r.hdop), d.Bits("vdop", r.vdop);
}

void DumpGsv(Dump& d, const GsvData& r) {
    d.Text("tag", r.tag, kTagLength);
    d.Char("n", r.sentenceNumber), d.Char("of", r.sentenceCount), d.Number("seen", r.satellitesInView);
    const uint8_t satellites[] = {r.satellite1, r.satellite2, r.satellite3, r.satellite4};
    const uint8_t elevations[] = {r.elevation1, r.elevation2, r.elevation3, r.elevation4};
    const int32_t azimuths[] = {r.azimuth1, r.azimuth2, r.azimuth3, r.azimuth4};
    const uint8_t snrs[] = {r.snr1, r.snr2, r.snr3, r.snr4};
    for (int i = 0; i < 4; ++i) {
        d.Number("sat", satellites[i]), d.Number("el", elevations[i]);
        d.Number("az", azimuths[i]), d.Number("snr", snrs[i]);
    }
}

void DumpRmc(Dump& d, const RmcData& r) {
    d.Text("tag", r.tag, kTagLength);
    d.Number("h", r.hours), d.Number("m", r.minutes), d.Number("s", r.seconds), d.Char("status", r.status);
    d.Bits("lat", r.latitude), d.Char("ns", r.latitudeHemisphere);
    d.Bits("lon", r.longitude), d.Char("ew", r.longitudeHemisphere);
    d.Bits("speed", r.speed), d.Bits("course", r.course);
    d.Number("day", r.day), d.Number("month", r.month), d.Number("year", r.year);
    d.Bits("var", r.magneticVariation), d.Char("vardir", r.variationDirection);
}

void DumpGll(Dump& d, const GllData& r) {
    d.Text("tag", r.tag, kTagLength);
    d.Bits("lat", r.latitude), d.Char("ns", r.latitudeHemisphere);
    d.Bits("lon", r.longitude), d.Char("ew", r.longitudeHemisphere);
    d.Number("h", r.hours), d.Number("m", r.minutes), d.Number("s", r.seconds), d.Char("status", r.status);
}

void DumpVtg(Dump& d, const VtgData& r) {
    d.Text("tag", r.tag, kTagLength);
    for (float number : r.numbers) d.Bits("n", number);
}

void DumpZda(Dump& d, const ZdaData& r) {
    d.Text("tag", r.tag, kTagLength);
    d.Number("h", r.hours), d.Number("m", r.minutes), d.Number("s", r.seconds);
    d.Number("day", r.day), d.Number("month", r.month), d.Number("year", r.year);
    d.Number("zh", r.zoneHours), d.Number("zm", r.zoneMinutes);
}

Dump* dump = nullptr;

// Dispatches the sentence, then writes it and the record its name picks,
// and the fix that the report thread would take.
void DispatchAndDump(const char* sentence) {
    DispatchSentence(sentence);
    Dump& d = *dump;
    d.Sentence(sentence);
    const void* end = std::memchr(sentence, '\0', kTagLength);
    const std::string tag(sentence, end != nullptr ? static_cast<const char*>(end) - sentence : kTagLength);
    if (tag == "$GPGGA") {
        DumpGga(d, gpsState.gga);
    } else if (tag == "$GPGSA") {
        DumpGsa(d, gpsState.gsa);
    } else if (tag == "$GPGSV") {
        DumpGsv(d, gpsState.gsv);
    } else if (tag == "$GPRMC") {
        DumpRmc(d, gpsState.rmc);
    } else if (tag == "$GPGLL") {
        DumpGll(d, gpsState.gll);
    } else if (tag == "$GPVTG") {
        DumpVtg(d, gpsState.vtg);
    } else if (tag == "$GPZDA") {
        DumpZda(d, gpsState.zda);
    } else {
        d.Text("other", gpsState.other.sentenceText, sizeof gpsState.other.sentenceText);
    }
    GpsFix fix;
    GetGpsFix(&fix.latitude, &fix.longitude, &fix.speed, &fix.valid);
    d.Bits("fixlat", fix.latitude), d.Bits("fixlon", fix.longitude), d.Bits("fixspeed", fix.speed);
    d.Number("valid", fix.valid);
}

// The stream in reads of `readSize` bytes, as the reader loop delivers
// them, from a zeroed record.
std::string Replay(size_t readSize) {
    gpsState = GpsState();
    Dump d;
    dump = &d;
    ReaderState state;
    state.carried = 0;
    state.sink = DispatchAndDump;
    for (size_t at = 0; at < sizeof kStream; at += readSize) {
        size_t length = std::min(readSize, sizeof kStream - at);
        std::memset(state.readArea, 0, sizeof state.readArea);
        std::memcpy(state.readArea, kStream + at, length);
        FrameBlock(&state);
    }
    dump = nullptr;
    return d.Out() + '\n';
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ReceiverStream, EveryReadSizeGivesTheBitsOfTheExpectedDump) {
    // VESTREL_STREAM_ACTUAL names a file for the dump of full reads, to
    // write the expected one anew after a change that is meant.
    if (const char* keep = std::getenv("VESTREL_STREAM_ACTUAL")) {
        const std::string actual = Replay(kBlockLimit);
        if (FILE* file = std::fopen(keep, "wb")) {
            std::fwrite(actual.data(), 1, actual.size(), file);
            std::fclose(file);
        }
    }
    const std::vector<std::string> expected =
        Lines(std::string(reinterpret_cast<const char*>(kExpected), sizeof kExpected));
    ASSERT_GT(expected.size(), 150u) << "the expected dump is cut short";
    for (size_t readSize : {kBlockLimit, size_t(64), size_t(7), size_t(1)}) {
        const std::string actual = Replay(readSize);
        const std::vector<std::string> lines = Lines(actual);
        EXPECT_EQ(lines.size(), expected.size()) << "sentences in reads of " << readSize;
        size_t differing = 0;
        for (size_t i = 0; i < lines.size() && i < expected.size() && differing < 5; ++i) {
            if (lines[i] != expected[i]) {
                ++differing;
                ADD_FAILURE() << "reads of " << readSize << ", sentence " << i + 1 << ":\n  got      " << lines[i]
                              << "\n  expected " << expected[i];
            }
        }
    }
}

}  // namespace

// Bytes 0x80 to 0xFF wherever outside text enters: in the receiver's
// sentences, in settings.ini's values and in the login the request carries.
// char is signed on x86 and unsigned on ARM; every build must give the
// results written here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "gps/sentence_framing.h"
#include "report/request.h"
#include "shell/settings.h"
#include "tests/fake_platform.h"

namespace {

std::string Byte(unsigned value) { return std::string(1, static_cast<char>(value)); }

std::string Hex(const std::string& text) {
    std::string out;
    char part[5];
    for (unsigned char c : text) {
        std::snprintf(part, sizeof part, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
        out += part;
    }
    return out;
}

std::vector<std::string> framed;
void Capture(const char* sentence) { framed.push_back(sentence); }

std::vector<std::string> Frame(const std::string& block) {
    framed.clear();
    ReaderState state;
    std::memset(state.readArea, 0, sizeof state.readArea);
    std::memcpy(state.readArea, block.data(), block.size());
    state.carried = 0;
    state.sink = Capture;
    FrameBlock(&state);
    return framed;
}

// 0xA4 and 0xAA are '$' and '*' with the high bit set: neither may start or
// end a sentence, and no other high byte may either. The noise between two
// sentences is dropped whole.
TEST(EightBitInput, HighBytesNeitherStartNorEndASentenceAndPassThroughWhole) {
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        const std::string x = Byte(b);
        const std::string block =
            "$GPGGA,1" + x + "*47\r\n" + x + "GPGLL," + x + "$GPZDA," + x + "1" + x + "*47\r\n" + x + "$GPRMC" + x;
        const std::vector<std::string> expected = {"$GPGGA,1" + x + "*", "$GPZDA," + x + "1" + x + "*"};
        EXPECT_EQ(Frame(block), expected) << Hex(block);
    }
}

class EightBitSentences : public ::testing::Test {
  protected:
    void SetUp() override { gpsState = GpsState(); }
};

TEST_F(EightBitSentences, AHighByteInTheTagMakesAnOtherSentence) {
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        for (int at = 1; at < kTagLength; ++at) {
            SetUp();
            std::string sentence = "$GPGGA,12,4807.038,N*";
            sentence[static_cast<size_t>(at)] = static_cast<char>(b);
            DispatchSentence(sentence.c_str());
            EXPECT_EQ(std::string(gpsState.other.sentenceText), sentence) << Hex(sentence);
            EXPECT_EQ(gpsState.gga.hours, 0) << Hex(sentence);
        }
    }
}

TEST_F(EightBitSentences, HighBytesEndNumbersAndAreKeptWholeAsCharacters) {
    struct Row {
        const char* what;
        const char* sentence;
        int32_t hours, minutes, seconds;
        double latitude;
        unsigned hemisphere;  // the byte, as unsigned
        unsigned quality;
        unsigned satellites;
        float hdop;
        int32_t altitude;
    };
    const Row rows[] = {
        {"plain", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,*", 12, 35, 19, 48.1173, 'N', '1', 8,
         0.9f, 545},
        {"a high byte inside each number",
         "$GPGGA,12\xB0" "519,48\xFF" "07.038,\xCE,01131.000,E,\xB1,0\xB8,0.\xB9,54\xB5.4,M,,,,*", 12, 0, 19,
         48.0 + 7.038 / 60.0, 0xCE, 0xB1, 0, 0.0f, 54},
        {"a high byte before each number",
         "$GPGGA,\xA0" "123519,\xAD" "4807.038,N,01131.000,E,1,\x88" "08,\xA0" "0.9,\xAD" "545.4,M,,,,*", 0, 23, 51,
         7.038 / 60.0, 'N', '1', 0, 0.0f, 0},
        {"high bytes behind each number",
         "$GPGGA,123519\xC3\xBC,4807.038\xC2\xB0,N\xC2\xB0,01131.000,E,1\xFF,08\xFF,0.9\xFF,545.4\xFF,M,,,,*", 12, 35,
         19, 48.1173, 'N', '1', 8, 0.9f, 545},
    };
    for (const Row& row : rows) {
        SetUp();
        DispatchSentence(row.sentence);
        const GgaData& gga = gpsState.gga;
        EXPECT_EQ(gga.hours, row.hours) << row.what;
        EXPECT_EQ(gga.minutes, row.minutes) << row.what;
        EXPECT_EQ(gga.seconds, row.seconds) << row.what;
        EXPECT_NEAR(gga.latitude, row.latitude, 1e-12) << row.what;
        EXPECT_EQ(static_cast<unsigned char>(gga.latitudeHemisphere), row.hemisphere) << row.what;
        EXPECT_EQ(static_cast<unsigned char>(gga.fixQuality), row.quality) << row.what;
        EXPECT_EQ(gga.satellitesUsed, row.satellites) << row.what;
        EXPECT_FLOAT_EQ(gga.hdop, row.hdop) << row.what;
        EXPECT_EQ(gga.altitude, row.altitude) << row.what;
    }
}

// Only the letter A makes a fix valid: not 0xC1, which is 'A' with the high
// bit set, nor any other byte.
TEST_F(EightBitSentences, OnlyTheStatusLetterAIsValid) {
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        SetUp();
        const std::string sentence = "$GPRMC,123519," + Byte(b) + ",4807.038,N,01131.000,E,022.4,084.4,230394,,*";
        DispatchSentence(sentence.c_str());
        GpsFix fix;
        GetGpsFix(&fix.latitude, &fix.longitude, &fix.speed, &fix.valid);
        EXPECT_EQ(fix.valid, 0) << Hex(sentence);
        EXPECT_EQ(static_cast<unsigned char>(gpsState.rmc.status), b);
    }
    DispatchSentence("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,,*");
    EXPECT_EQ(gpsState.rmc.status, 'A');
}

TEST(EightBitLogin, EveryHighByteIsEncodedAsTwoUpperCaseHexDigits) {
    const char* digits = "0123456789ABCDEF";
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        const std::string text = "a" + Byte(b) + "b";
        char out[8] = {};
        ASSERT_EQ(FormEncode(text.c_str(), out, sizeof out), 5u) << Hex(text);
        EXPECT_EQ(std::string(out, 5), std::string("a%") + digits[b >> 4] + digits[b & 0xF] + "b") << Hex(text);
    }
}

TEST(EightBitLogin, ALoginAndPasswordOfHighBytesFitTheRequest) {
    const std::string login(kCredentialLimit, '\xFF');
    const std::string password(kCredentialLimit, '\x80');
    char request[kReportRequestCapacity];
    size_t length = BuildReportRequest(request, sizeof request, login.c_str(), password.c_str(), "55.5", "37.25", "0");
    ASSERT_GT(length, 0u);
    std::string text(request, length);
    std::string encodedLogin, encodedPassword;
    for (int i = 0; i < kCredentialLimit; ++i) encodedLogin += "%FF", encodedPassword += "%80";
    EXPECT_NE(text.find("l=" + encodedLogin + "&p=" + encodedPassword + "&lat="), std::string::npos) << text;
}

class EightBitSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeReset();
        settings = Settings();
    }
    void Load(const std::string& contents) {
        fake.files[fake.exeDirectory + L"settings.ini"] = contents;
        LoadSettings();
    }
};

// U+0080 to U+00FF, each as its two UTF-8 bytes, in the port name and the
// login; the password a lone high byte, which is no UTF-8 character.
TEST_F(EightBitSettings, EveryLatinOneCharacterAndEveryLoneHighByte) {
    for (unsigned c = 0x80; c <= 0xFF; ++c) {
        SetUp();
        const std::string utf8 = Byte(0xC0 | (c >> 6)) + Byte(0x80 | (c & 0x3F));
        Load("COM" + utf8 + ":\n9600" + utf8 + "\nu" + utf8 + "\n" + Byte(c) + "\n12" + utf8 + "0\n");
        EXPECT_EQ(std::wstring(settings.portName), std::wstring(L"COM") + static_cast<wchar_t>(c) + L":") << c;
        EXPECT_EQ(settings.baudRate, 9600) << c;
        EXPECT_EQ(std::string(settings.login), "u" + utf8) << c;
        EXPECT_EQ(std::string(settings.password), "\xEF\xBF\xBD") << c;
        EXPECT_EQ(settings.reportInterval, 30) << c;  // 12, raised to the least
    }
}

}  // namespace

/*
 * Feeds literal NMEA sentences to DispatchSentence and compares what lands in the global gpsState.
 * A sentence writes the members whose fields it reaches and leaves the later ones alone, so the
 * fixture clears the state between tests, while a few tests send several sentences in a row to see
 * what carries over. The last tests call NmeaToDegrees directly on coordinate texts and repeat one
 * conversion under a locale with a decimal comma.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gps/gps_parsers.h"
#include "gps/gps_state.h"
#include "gps/nmea_fields.h"

namespace {

// Takes exactly kTagLength characters, so the comparison does not depend on a terminating NUL
// behind the stored tag.
std::string Tag(const char* tag) { return std::string(tag, kTagLength); }

class Parsers : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, and is also called by hand where one test loops over
    // independent rows.
    void SetUp() override { gpsState = GpsState(); }
};

TEST_F(Parsers, GgaFillsEveryMember) {
    DispatchSentence("$GPGGA,123519.45,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,2.5,0031*");
    const GgaData& gga = gpsState.gga;
    EXPECT_EQ(Tag(gga.tag), "$GPGGA");
    EXPECT_EQ(gga.hours, 12);
    EXPECT_EQ(gga.minutes, 35);
    // The fraction .45 of the time field is dropped, not rounded into the seconds.
    EXPECT_EQ(gga.seconds, 19);
    // 4807.038 means 48 degrees and 7.038 minutes: 48 + 7.038 / 60 = 48.1173.
    EXPECT_NEAR(gga.latitude, 48.1173, 1e-12);
    EXPECT_EQ(gga.latitudeHemisphere, 'N');
    EXPECT_NEAR(gga.longitude, 11.0 + 31.0 / 60.0, 1e-12);
    EXPECT_EQ(gga.longitudeHemisphere, 'E');
    EXPECT_EQ(gga.fixQuality, '1');  // the character, not the number
    EXPECT_EQ(gga.satellitesUsed, 8);
    EXPECT_FLOAT_EQ(gga.hdop, 0.9f);
    // Altitude is a whole number, so 545.4 loses its fraction, while the geoid separation next to
    // it stays a float.
    EXPECT_EQ(gga.altitude, 545);
    EXPECT_EQ(gga.altitudeUnit, 'M');
    EXPECT_FLOAT_EQ(gga.geoidSeparation, 46.9f);
    EXPECT_EQ(gga.geoidSeparationUnit, 'M');
    EXPECT_FLOAT_EQ(gga.dgpsAge, 2.5f);
    // The leading zeros of 0031 do not make it octal, which would give 25.
    EXPECT_EQ(gga.dgpsStation, 31);
}

TEST_F(Parsers, GgaTimeAltitudeAndStationFields) {
    struct Row {
        const char* time;
        int32_t hours, minutes, seconds;
        const char* altitude;
        int32_t altitudeValue;
        const char* station;
        int32_t stationValue;
    };
    // The time is cut into pairs by position, so "12351" has 1 as its seconds and the letters in
    // "ab3519" spoil only the hours. Altitude and station are truncated toward zero (-12.7 gives
    // -12), held at INT32_MAX when too large, and 0 when the text is no number, "nan" included.
    const Row rows[] = {
        {"123519.45", 12, 35, 19, "545.4", 545, "0000", 0},
        {"12", 12, 0, 0, "-12.7", -12, "", 0},
        {"", 0, 0, 0, "", 0, "12.9", 12},
        {"1", 1, 0, 0, "abc", 0, "-3.7", -3},
        {"12351", 12, 35, 1, "99999999999", INT32_MAX, "1e20", INT32_MAX},
        {"ab3519", 0, 35, 19, "+7", 7, "nan", 0},
    };
    for (const Row& row : rows) {
        // Without this reset a row could pass on values left by the row before it.
        SetUp();
        // The commas place the values: with the tag as field 0, the time is field 1, the altitude
        // field 9 and the station field 14.
        std::string sentence = std::string("$GPGGA,") + row.time + ",,,,,,,," + row.altitude + ",M,,,," +
                               row.station + "*";
        DispatchSentence(sentence.c_str());
        EXPECT_EQ(gpsState.gga.hours, row.hours) << sentence;
        EXPECT_EQ(gpsState.gga.minutes, row.minutes) << sentence;
        EXPECT_EQ(gpsState.gga.seconds, row.seconds) << sentence;
        EXPECT_EQ(gpsState.gga.altitude, row.altitudeValue) << sentence;
        EXPECT_EQ(gpsState.gga.dgpsStation, row.stationValue) << sentence;
    }
}

TEST_F(Parsers, ASentenceThatEndsEarlyLeavesLaterMembersAsTheyWere) {
    DispatchSentence("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*");
    // This sentence stops after field 3, the latitude hemisphere, so everything from the longitude
    // on has to come from the sentence before.
    DispatchSentence("$GPGGA,000001,3345.000,S*");
    EXPECT_EQ(gpsState.gga.hours, 0);
    EXPECT_EQ(gpsState.gga.seconds, 1);
    EXPECT_DOUBLE_EQ(gpsState.gga.latitude, 33.75);
    EXPECT_EQ(gpsState.gga.latitudeHemisphere, 'S');
    EXPECT_NEAR(gpsState.gga.longitude, 11.0 + 31.0 / 60.0, 1e-12);  // from the first
    EXPECT_EQ(gpsState.gga.fixQuality, '1');
    EXPECT_EQ(gpsState.gga.altitude, 545);
    // Empty fields are reached, so they do write: 0 and the character 0.
    DispatchSentence("$GPGGA,,,,,*");
    // Five commas open fields 1 to 5, all empty, and the sentence ends just short of the fix
    // quality.
    EXPECT_EQ(gpsState.gga.latitude, 0.0);
    EXPECT_EQ(gpsState.gga.longitude, 0.0);
    EXPECT_EQ(gpsState.gga.latitudeHemisphere, '\0');
    EXPECT_EQ(gpsState.gga.fixQuality, '1');  // field 6 was not reached
}

TEST_F(Parsers, GllKeepsItsCoordinatesAsWritten) {
    DispatchSentence("$GPGLL,4916.45,N,12311.12,W,225444.5,A,D*");
    const GllData& gll = gpsState.gll;
    EXPECT_EQ(Tag(gll.tag), "$GPGLL");
    // Unlike GGA and RMC, GLL is stored in the raw degrees-and-minutes form. 4916.45 stays as it
    // is instead of becoming 49 + 16.45 / 60, so code that mixes the two sources must convert
    // first.
    EXPECT_DOUBLE_EQ(gll.latitude, 4916.45);
    EXPECT_EQ(gll.latitudeHemisphere, 'N');
    EXPECT_DOUBLE_EQ(gll.longitude, 12311.12);
    EXPECT_EQ(gll.longitudeHemisphere, 'W');
    EXPECT_EQ(gll.hours, 22);
    EXPECT_EQ(gll.minutes, 54);
    EXPECT_EQ(gll.seconds, 44);
    EXPECT_EQ(gll.status, 'A');
}

TEST_F(Parsers, GsaFillsItsTwelveSlotsInFieldOrder) {
    // The filler makes the zeros below meaningful: an empty satellite field has to overwrite its
    // slot, not merely find it cleared by SetUp.
    std::memset(gpsState.gsa.satellites, 0x77, sizeof gpsState.gsa.satellites);
    DispatchSentence("$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*");
    const GsaData& gsa = gpsState.gsa;
    EXPECT_EQ(Tag(gsa.tag), "$GPGSA");
    EXPECT_EQ(gsa.selectionMode, 'A');
    EXPECT_EQ(gsa.fixType, '3');
    // An empty field keeps its place. The gap after 05 becomes slot 2, and 09 lands in slot 3
    // instead of moving up.
    const uint8_t slots[12] = {4, 5, 0, 9, 12, 0, 0, 24, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(gsa.satellites[i], slots[i]) << "slot " << i;
    EXPECT_FLOAT_EQ(gsa.pdop, 2.5f);
    EXPECT_FLOAT_EQ(gsa.hdop, 1.3f);
    EXPECT_FLOAT_EQ(gsa.vdop, 2.1f);
}

TEST_F(Parsers, GsvRunsThatAShortSentenceDoesNotReachKeepTheirSatellites) {
    DispatchSentence("$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45,99*");
    // A reference into the global state, so the checks after the second sentence see the updated
    // members without fetching them again.
    const GsvData& gsv = gpsState.gsv;
    EXPECT_EQ(Tag(gsv.tag), "$GPGSV");
    // The sentence count and number are kept as characters, while the satellites in view are a
    // number.
    EXPECT_EQ(gsv.sentenceCount, '2');
    EXPECT_EQ(gsv.sentenceNumber, '1');
    EXPECT_EQ(gsv.satellitesInView, 8);
    // Satellites come in runs of four fields (number, elevation, azimuth, snr) from field 4 on, so
    // the fourth run ends at field 19.
    EXPECT_EQ(gsv.satellite1, 1);
    EXPECT_EQ(gsv.elevation1, 40);
    EXPECT_EQ(gsv.azimuth1, 83);
    EXPECT_EQ(gsv.snr1, 46);
    EXPECT_EQ(gsv.azimuth2, 308);
    EXPECT_EQ(gsv.satellite3, 12);
    EXPECT_EQ(gsv.satellite4, 14);
    EXPECT_EQ(gsv.elevation4, 22);
    EXPECT_EQ(gsv.azimuth4, 228);
    EXPECT_EQ(gsv.snr4, 45);  // field 20 ("99") is beyond the limit
    DispatchSentence("$GPGSV,2,2,08,15,30,050,47*");
    EXPECT_EQ(gsv.sentenceNumber, '2');
    EXPECT_EQ(gsv.satellite1, 15);
    EXPECT_EQ(gsv.azimuth1, 50);
    EXPECT_EQ(gsv.snr1, 47);
    // The second sentence ends at field 7, after one run. Members 2 to 4 therefore mix with the
    // new satellite 1, and a reader of this struct cannot take all four as belonging to one
    // sentence.
    EXPECT_EQ(gsv.satellite2, 2);  // still from the first sentence
    EXPECT_EQ(gsv.snr4, 45);
}

TEST_F(Parsers, RmcFillsEveryMember) {
    DispatchSentence("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W,A*");
    const RmcData& rmc = gpsState.rmc;
    EXPECT_EQ(Tag(rmc.tag), "$GPRMC");
    EXPECT_EQ(rmc.hours, 12);
    EXPECT_EQ(rmc.minutes, 35);
    EXPECT_EQ(rmc.seconds, 19);
    EXPECT_EQ(rmc.status, 'A');
    EXPECT_NEAR(rmc.latitude, 48.1173, 1e-12);
    EXPECT_EQ(rmc.latitudeHemisphere, 'N');
    EXPECT_NEAR(rmc.longitude, 11.0 + 31.0 / 60.0, 1e-12);
    EXPECT_EQ(rmc.longitudeHemisphere, 'E');
    EXPECT_FLOAT_EQ(rmc.speed, 22.4f);
    EXPECT_FLOAT_EQ(rmc.course, 84.4f);
    EXPECT_EQ(rmc.day, 23);
    EXPECT_EQ(rmc.month, 3);
    // The year is the two digits as sent, with no century added; ZDA below gives four digits.
    EXPECT_EQ(rmc.year, 94);
    EXPECT_FLOAT_EQ(rmc.magneticVariation, 3.1f);
    EXPECT_EQ(rmc.variationDirection, 'W');  // the mode letter behind it is not looked at
}

TEST_F(Parsers, RmcDateField) {
    struct Row {
        const char* date;
        uint8_t day, month, year;
    };
    // The date is read in pairs like the time: a missing pair gives 0, as the year of "0101" does,
    // and text after the sixth digit is ignored.
    const Row rows[] = {{"140810", 14, 8, 10}, {"", 0, 0, 0}, {"0101", 1, 1, 0}, {"311299extra", 31, 12, 99}};
    for (const Row& row : rows) {
        // With 0x55 in place first, the zeros expected for an empty date can only come from the
        // parser.
        gpsState.rmc.day = gpsState.rmc.month = gpsState.rmc.year = 0x55;
        std::string sentence = std::string("$GPRMC,,,,,,,,,") + row.date + ",,*";
        DispatchSentence(sentence.c_str());
        EXPECT_EQ(gpsState.rmc.day, row.day) << row.date;
        EXPECT_EQ(gpsState.rmc.month, row.month) << row.date;
        EXPECT_EQ(gpsState.rmc.year, row.year) << row.date;
    }
}

TEST_F(Parsers, VtgUnitLettersReadAsZero) {
    DispatchSentence("$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*");
    EXPECT_EQ(Tag(gpsState.vtg.tag), "$GPVTG");
    // The array follows the field order, letters included: T and M take indexes 1 and 3 as 0, so
    // the second course is at index 2, not 1.
    const float numbers[4] = {54.7f, 0.0f, 34.4f, 0.0f};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(gpsState.vtg.numbers[i], numbers[i]) << i;
}

TEST_F(Parsers, ZdaKeepsANegativeZone) {
    DispatchSentence("$GPZDA,201530.00,04,07,2010,-05,-30*");
    const ZdaData& zda = gpsState.zda;
    EXPECT_EQ(Tag(zda.tag), "$GPZDA");
    EXPECT_EQ(zda.hours, 20);
    EXPECT_EQ(zda.minutes, 15);
    EXPECT_EQ(zda.seconds, 30);
    EXPECT_EQ(zda.day, 4);
    EXPECT_EQ(zda.month, 7);
    EXPECT_EQ(zda.year, 2010);
    // Hours and minutes of the zone each carry their own sign, here -5 and -30, and a leading plus
    // is accepted further down.
    EXPECT_EQ(zda.zoneHours, -5);
    EXPECT_EQ(zda.zoneMinutes, -30);
    DispatchSentence("$GPZDA,,,,,+13,45*");
    EXPECT_EQ(zda.zoneHours, 13);
    EXPECT_EQ(zda.zoneMinutes, 45);
}

TEST_F(Parsers, EightBitNumbersKeepTheirLowBits) {
    DispatchSentence("$GPGGA,,,,,,,300*");
    // An 8-bit member wraps instead of stopping at its limit as the 32-bit altitude does: 300 -
    // 256 = 44, and -1 becomes 255.
    EXPECT_EQ(gpsState.gga.satellitesUsed, 300 % 256);
    DispatchSentence("$GPGGA,,,,,,,-1*");
    EXPECT_EQ(gpsState.gga.satellitesUsed, 255);
}

TEST_F(Parsers, ASouthernLatitudeKeepsItsLetterApart) {
    DispatchSentence("$GPGGA,123519,3345.000,S,07030.000,W,1,08,0.9,545.4,M,46.9,M,,*");
    EXPECT_DOUBLE_EQ(gpsState.gga.latitude, 33.75);
    EXPECT_EQ(gpsState.gga.latitudeHemisphere, 'S');
    EXPECT_DOUBLE_EQ(gpsState.gga.longitude, 70.5);
    EXPECT_EQ(gpsState.gga.longitudeHemisphere, 'W');
    double latitude = 0.0;
    double longitude = 0.0;
    // The fix comes out as positive numbers for a position in the south and west too, so a caller
    // has to take the direction from the hemisphere letters. The last two arguments may be null.
    GetGpsFix(&latitude, &longitude, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(latitude, 33.75);
    EXPECT_DOUBLE_EQ(longitude, 70.5);
}

TEST(NmeaToDegrees, ConvertsDegreesAndMinutes) {
    struct Row {
        const char* text;
        double degrees;
    };
    // The last two digits before the point, and what follows them, are minutes; anything in front
    // is degrees. That rule serves latitude and longitude alike: "0530.1234" and "00530.1234" are
    // both 5 degrees and 30.1234 minutes.
    const Row rows[] = {
        {"4807.038", 48.1173},
        {"01131.000", 11.0 + 31.0 / 60.0},
        {"0530.1234", 5.0 + 30.1234 / 60.0},
        {"00530.1234", 5.0 + 30.1234 / 60.0},
        {"12030.5000", 120.5 + 0.5 / 60.0},
        {"4807", 48.0 + 7.0 / 60.0},
        {"3345.000", 33.75},
        {"", 0.0},
        {"30.5", 30.5 / 60.0},  // two digits before the point: all minutes
        {"7", 7.0 / 60.0},
        {".5", 0.5 / 60.0},
        {"abc", 0.0},
    };
    for (const Row& row : rows) EXPECT_NEAR(NmeaToDegrees(row.text), row.degrees, 1e-12) << row.text;
    EXPECT_EQ(NmeaToDegrees(nullptr), 0.0);
    // The result carries no sign of its own: a zero is never -0.
    for (const char* zero : {"-0", "-0.0", "-.0", "-00.000", "-0000.0"}) {
        // EXPECT_EQ holds for -0.0 as well, since the two zeros compare equal, so only the signbit
        // check below can tell them apart.
        EXPECT_EQ(NmeaToDegrees(zero), 0.0) << zero;
        EXPECT_FALSE(std::signbit(NmeaToDegrees(zero))) << zero;
    }
}

// Where a locale with a decimal comma is installed, it changes nothing.
TEST(NmeaToDegrees, IgnoresTheProcessLocale) {
    // The POSIX name, or the Windows one.
    if ((std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "German_Germany.1252") == nullptr) ||
        std::localeconv()->decimal_point[0] != ',') {
        // One of the setlocale calls may have succeeded with a point as its separator, so the
        // process goes back to "C" before skipping.
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no German locale installed";
    }
    // Under a decimal comma strtod stops at the point and returns 4807, the result a conversion
    // that follows the locale would give.
    EXPECT_EQ(std::strtod("4807.038", nullptr), 4807.0);  // the locale is really in force
    EXPECT_NEAR(NmeaToDegrees("4807.038"), 48.1173, 1e-12);
    // This test has no fixture, so it clears the shared state itself.
    gpsState = GpsState();
    DispatchSentence("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*");
    // The speed is a plain number, not a coordinate, so this covers the float fields too.
    EXPECT_FLOAT_EQ(gpsState.rmc.speed, 22.4f);
    // The locale belongs to the whole process and would otherwise reach the tests that run later.
    std::setlocale(LC_ALL, "C");
}

}  // namespace

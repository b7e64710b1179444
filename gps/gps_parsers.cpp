/*
 * Parses NMEA sentences into the records of the shared gpsState, driven by tables instead of a
 * hand-written parser for each type. Each rule list says which field goes to which byte offset of
 * a record and how it is converted; the lists are indexed at build time and handed to
 * ParseWithLayout as template arguments. Storing GGA or RMC also sets a bit in gpsUnstamped. The
 * functions at the end convert degrees and minutes written as one number into plain degrees. A
 * rule knows its member only by offset and kind, so changing a member's type means changing its
 * kind too.
 */
#include "gps/gps_parsers.h"

#include <cstddef>
#include <cstring>

#include "gps/gps_state.h"
#include "gps/sentence_layout.h"
#include "text/decimal.h"

namespace {

// {field, member, kind, piece of a time or date field}

constexpr FieldRule kGgaRules[] = {
    {0, offsetof(GgaData, tag), kTag},
    {1, offsetof(GgaData, hours), kInteger32, 0},
    {1, offsetof(GgaData, minutes), kInteger32, 2},
    {1, offsetof(GgaData, seconds), kInteger32, 4},
    {2, offsetof(GgaData, latitude), kDegrees},
    {3, offsetof(GgaData, latitudeHemisphere), kCharacter},
    {4, offsetof(GgaData, longitude), kDegrees},
    {5, offsetof(GgaData, longitudeHemisphere), kCharacter},
    {6, offsetof(GgaData, fixQuality), kCharacter},
    {7, offsetof(GgaData, satellitesUsed), kNumber8},
    {8, offsetof(GgaData, hdop), kSingle},
    {9, offsetof(GgaData, altitude), kInteger32},
    {10, offsetof(GgaData, altitudeUnit), kCharacter},
    {11, offsetof(GgaData, geoidSeparation), kSingle},
    {12, offsetof(GgaData, geoidSeparationUnit), kCharacter},
    {13, offsetof(GgaData, dgpsAge), kSingle},
    {14, offsetof(GgaData, dgpsStation), kTruncated32},
};

// Latitude and longitude are kDouble here but kDegrees in the GGA and RMC lists, so do not treat
// these members as interchangeable with theirs. The time pieces are kNumber8, where GGA keeps them
// as kInteger32.
constexpr FieldRule kGllRules[] = {
    {0, offsetof(GllData, tag), kTag},
    {1, offsetof(GllData, latitude), kDouble},
    {2, offsetof(GllData, latitudeHemisphere), kCharacter},
    {3, offsetof(GllData, longitude), kDouble},
    {4, offsetof(GllData, longitudeHemisphere), kCharacter},
    {5, offsetof(GllData, hours), kNumber8, 0},
    {5, offsetof(GllData, minutes), kNumber8, 2},
    {5, offsetof(GllData, seconds), kNumber8, 4},
    {6, offsetof(GllData, status), kCharacter},
};

// Fields 3 to 14 fill the twelve entries of satellites, entry = field - 3, so field 14 goes to
// entry 11. The index is added to the offset unscaled, which holds only while an entry is one
// byte; compare the sizeof(float) factors in the VTG list.
constexpr FieldRule kGsaRules[] = {
    {0, offsetof(GsaData, tag), kTag},
    {1, offsetof(GsaData, selectionMode), kCharacter},
    {2, offsetof(GsaData, fixType), kCharacter},
    {3, offsetof(GsaData, satellites) + 0, kNumber8},
    {4, offsetof(GsaData, satellites) + 1, kNumber8},
    {5, offsetof(GsaData, satellites) + 2, kNumber8},
    {6, offsetof(GsaData, satellites) + 3, kNumber8},
    {7, offsetof(GsaData, satellites) + 4, kNumber8},
    {8, offsetof(GsaData, satellites) + 5, kNumber8},
    {9, offsetof(GsaData, satellites) + 6, kNumber8},
    {10, offsetof(GsaData, satellites) + 7, kNumber8},
    {11, offsetof(GsaData, satellites) + 8, kNumber8},
    {12, offsetof(GsaData, satellites) + 9, kNumber8},
    {13, offsetof(GsaData, satellites) + 10, kNumber8},
    {14, offsetof(GsaData, satellites) + 11, kNumber8},
    {15, offsetof(GsaData, pdop), kSingle},
    {16, offsetof(GsaData, hdop), kSingle},
    {17, offsetof(GsaData, vdop), kSingle},
};

// The counters sit in the record as number, then count: the reverse of
// their fields.
constexpr FieldRule kGsvRules[] = {
    {0, offsetof(GsvData, tag), kTag},
    {2, offsetof(GsvData, sentenceNumber), kCharacter},
    {1, offsetof(GsvData, sentenceCount), kCharacter},
    {3, offsetof(GsvData, satellitesInView), kNumber8},
    {4, offsetof(GsvData, satellite1), kNumber8},
    {5, offsetof(GsvData, elevation1), kNumber8},
    {6, offsetof(GsvData, azimuth1), kInteger32},
    {7, offsetof(GsvData, snr1), kNumber8},
    {8, offsetof(GsvData, satellite2), kNumber8},
    {9, offsetof(GsvData, elevation2), kNumber8},
    {10, offsetof(GsvData, azimuth2), kInteger32},
    {11, offsetof(GsvData, snr2), kNumber8},
    {12, offsetof(GsvData, satellite3), kNumber8},
    {13, offsetof(GsvData, elevation3), kNumber8},
    {14, offsetof(GsvData, azimuth3), kInteger32},
    {15, offsetof(GsvData, snr3), kNumber8},
    {16, offsetof(GsvData, satellite4), kNumber8},
    {17, offsetof(GsvData, elevation4), kNumber8},
    {18, offsetof(GsvData, azimuth4), kInteger32},
    {19, offsetof(GsvData, snr4), kNumber8},
};

// Two fields are split into pieces here, the time in field 1 and the date in field 9. A date of
// "230394" holds the day 23 at position 0, the month 03 at 2 and the year 94 at 4. The year
// therefore has no century, unlike the kInteger32 year of ZDA.
constexpr FieldRule kRmcRules[] = {
    {0, offsetof(RmcData, tag), kTag},
    {1, offsetof(RmcData, hours), kNumber8, 0},
    {1, offsetof(RmcData, minutes), kNumber8, 2},
    {1, offsetof(RmcData, seconds), kNumber8, 4},
    {2, offsetof(RmcData, status), kCharacter},
    {3, offsetof(RmcData, latitude), kDegrees},
    {4, offsetof(RmcData, latitudeHemisphere), kCharacter},
    {5, offsetof(RmcData, longitude), kDegrees},
    {6, offsetof(RmcData, longitudeHemisphere), kCharacter},
    {7, offsetof(RmcData, speed), kSingle},
    {8, offsetof(RmcData, course), kSingle},
    {9, offsetof(RmcData, day), kNumber8, 0},
    {9, offsetof(RmcData, month), kNumber8, 2},
    {9, offsetof(RmcData, year), kNumber8, 4},
    {10, offsetof(RmcData, magneticVariation), kSingle},
    {11, offsetof(RmcData, variationDirection), kCharacter},
};

// Fields 5 and 6 (speed in km/h and its unit) are visited but not kept.
constexpr FieldRule kVtgRules[] = {
    {0, offsetof(VtgData, tag), kTag},
    {1, offsetof(VtgData, numbers) + 0 * sizeof(float), kSingle},
    {2, offsetof(VtgData, numbers) + 1 * sizeof(float), kSingle},
    {3, offsetof(VtgData, numbers) + 2 * sizeof(float), kSingle},
    {4, offsetof(VtgData, numbers) + 3 * sizeof(float), kSingle},
};

// Fields 7 to 11 are visited but not kept.
constexpr FieldRule kZdaRules[] = {
    {0, offsetof(ZdaData, tag), kTag},
    {1, offsetof(ZdaData, hours), kNumber8, 0},
    {1, offsetof(ZdaData, minutes), kNumber8, 2},
    {1, offsetof(ZdaData, seconds), kNumber8, 4},
    {2, offsetof(ZdaData, day), kNumber8},
    {3, offsetof(ZdaData, month), kNumber8},
    {4, offsetof(ZdaData, year), kInteger32},
    {5, offsetof(ZdaData, zoneHours), kSignedNumber8},
    {6, offsetof(ZdaData, zoneMinutes), kSignedNumber8},
};

// Each rule list indexed by field when the program is built; a list past
// the limits does not build.
#define VESTREL_LAYOUT(name, limit, rules)                                   \
    static_assert(RulesPerField(rules) <= kMostRulesPerField, "too many rules for one field"); \
    static_assert((limit) <= kMostFields, "too many fields");                  \
    constexpr SentenceLayout name = IndexLayout(limit, rules)

// The field limit is given separately from the rules because a sentence may have fields that no
// rule keeps. When adding a rule for a later field, check the limit as well.
VESTREL_LAYOUT(kGgaLayout, kGgaFieldLimit, kGgaRules);
VESTREL_LAYOUT(kGllLayout, kGllFieldLimit, kGllRules);
VESTREL_LAYOUT(kGsaLayout, kGsaFieldLimit, kGsaRules);
VESTREL_LAYOUT(kGsvLayout, kGsvFieldLimit, kGsvRules);
VESTREL_LAYOUT(kRmcLayout, kRmcFieldLimit, kRmcRules);
VESTREL_LAYOUT(kVtgLayout, kVtgFieldLimit, kVtgRules);
VESTREL_LAYOUT(kZdaLayout, kZdaFieldLimit, kZdaRules);
#undef VESTREL_LAYOUT

// The longest degrees part read: as long as the longest framed sentence.
const size_t kDegreesTextLimit = 255;

}  // namespace

// The fix comes from GGA and RMC: the reader stamps them when they are stored.
void ParseGga(const char* sentence) {
    ParseWithLayout<kGgaLayout>(sentence, &gpsState.gga);
    // Set after the record is written, and with |= so that a mark still pending for RMC is kept.
    gpsUnstamped |= kGgaUnstamped;
}
// The mark is set whatever the sentence held; the status field is stored but not examined here, so
// a user of the fix has to look at it.
void ParseRmc(const char* sentence) {
    ParseWithLayout<kRmcLayout>(sentence, &gpsState.rmc);
    gpsUnstamped |= kRmcUnstamped;
}
// This and the four parsers below leave gpsUnstamped alone. Each type has a single record, so the
// next sentence of that type is written over the last one; for GSV that includes the further
// sentences of one group.
void ParseGll(const char* sentence) { ParseWithLayout<kGllLayout>(sentence, &gpsState.gll); }
void ParseGsa(const char* sentence) { ParseWithLayout<kGsaLayout>(sentence, &gpsState.gsa); }
void ParseGsv(const char* sentence) { ParseWithLayout<kGsvLayout>(sentence, &gpsState.gsv); }
void ParseVtg(const char* sentence) { ParseWithLayout<kVtgLayout>(sentence, &gpsState.vtg); }
void ParseZda(const char* sentence) { ParseWithLayout<kZdaLayout>(sentence, &gpsState.zda); }

// Reads a field such as "4807.038", degrees followed by two-digit minutes: 48 + 7.038 / 60 =
// 48.1173. The number of degree digits is not fixed, so "01131.000" gives 11 + 31 / 60, about
// 11.5167. Exactly length characters belong to the field and no terminator is needed. The
// hemisphere is a field of its own and is not applied here.
double FieldToDegrees(const char* field, size_t length) {
    // An empty field gives the same 0.0 as a true zero position, so the result alone does not show
    // whether a position was sent.
    if (length == 0) return 0.0;
    // The search is bounded by length, so a point in a following field is not found. Without a
    // point the whole field counts as the integer part: "4807" is 48 degrees and 7 minutes.
    const void* point = std::memchr(field, '.', length);
    size_t integerLength = point != nullptr ? static_cast<size_t>(static_cast<const char*>(point) - field) : length;
    // No degrees: 0 plus the minutes, so "-0" gives 0, not -0.
    if (integerLength <= 2) return 0.0 + ParseDecimalNumber(field, length) * (1.0 / 60.0);
    // The minutes are the last two digits before the point and the fraction.
    size_t degreesLength = integerLength - 2;
    // Only the degrees text is shortened. The minutes below are still located from integerLength:
    // with 300 digits before the point, degreesLength drops from 298 to 255 while the minutes
    // start at 298.
    if (degreesLength > kDegreesTextLimit) degreesLength = kDegreesTextLimit;
    double degrees = ParseDecimalNumber(field, degreesLength);
    // Takes the two minute digits, the point and the fraction: for "4807.038" that is 8 - 2 = 6
    // characters, "07.038". integerLength is above 2 here, so neither subtraction can wrap.
    double minutes = ParseDecimalNumber(field + integerLength - 2, length - (integerLength - 2));
    // Multiplying by the rounded 1.0 / 60.0 can differ from a division by 60 in the last bit, so
    // replacing it may change results slightly. The short form above uses the same factor.
    return degrees + minutes * (1.0 / 60.0);
}

// The text must be the one field alone: strlen runs to the terminator, so a comma and whatever
// follows it would be taken as part of the number. Null gives 0.0, just as an empty text does.
double NmeaToDegrees(const char* text) {
    if (text == nullptr) return 0.0;
    return FieldToDegrees(text, std::strlen(text));
}

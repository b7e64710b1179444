// DispatchSentence and the parsers on arbitrary texts, against a model
// written from the sentence layouts with the C library's strtol and strtod
// (the C locale: nothing here calls setlocale). After every sentence the
// whole GPS record must equal the model's record byte for byte (so only the
// sentence's own record changes, and every value is the one strtol or
// strtod gives), and the guard bytes around the record must be untouched.
// NmeaToDegrees is also checked on the whole input text.
//
// Input: texts separated by LF; each goes to DispatchSentence as it is (up
// to 300 bytes, ending at its first NUL).
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "gps/gps_parsers.h"
#include "gps/gps_state.h"
#include "gps/nmea_fields.h"

// The record the parsers write lies between two guard areas: `gpsState` is
// given the address of the middle of one block (gps_state.cpp is not linked).
extern "C" {
struct GuardedState {
    unsigned char before[256];
    GpsState state;
    unsigned char after[256];
};
alignas(64) GuardedState vestrelGuardedState;
}
static_assert(offsetof(GuardedState, state) == 256, "the alias below names this offset");
asm(".globl gpsState\n"
    ".set gpsState, vestrelGuardedState + 256\n");

// The freshness marks: the parsers of GGA and RMC mark what they stored,
// every other sentence leaves the marks.
GpsFreshness gpsFreshness = {{kNeverStored}, {kNeverStored}};
uint8_t gpsUnstamped = 0;

namespace {

const unsigned char kGuard = 0x5A;
const size_t kFieldLimit = 20;

void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "dispatch: %s\n  text: \"%s\"\n", what, text.c_str());
    std::abort();
}

// ---- Fields, as the field loop cuts them -----------------------------------

std::vector<std::string> SplitFields(const std::string& text, size_t fieldCount) {
    std::vector<std::string> fields;
    size_t position = 0;
    while (fields.size() < fieldCount) {
        size_t length = 0;
        while (length < kFieldLimit && position + length < text.size() && text[position + length] != ',' &&
               text[position + length] != '*') {
            ++length;
        }
        fields.push_back(text.substr(position, length));
        // The field that ends at '*' (or at the end of the text) is the last.
        if (position + length >= text.size() || text[position + length] == '*') break;
        position += length + 1;
    }
    return fields;
}

// ---- Conversions of the C library ----------------------------------------

int32_t Integer(const std::string& field) {
    long value = std::strtol(field.c_str(), nullptr, 10);
    // A 32-bit long saturates at its own limits.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

double Decimal(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

float Single(const std::string& field) {
    // The C conversion from double to float: rounding, infinity beyond.
    volatile double value = Decimal(field);
    return static_cast<float>(value);
}

int32_t Truncated(const std::string& field) {
    double value = Decimal(field);
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(std::trunc(value));
}

char Character(const std::string& field) { return field.empty() ? '\0' : field[0]; }

int32_t Piece(const std::string& field, size_t at) {
    return field.size() <= at ? 0 : Integer(field.substr(at, 2));
}

double Degrees(const std::string& field) {
    if (field.empty()) return 0.0;
    size_t integerLength = field.find('.');
    if (integerLength == std::string::npos) integerLength = field.size();
    double degrees = 0.0;
    std::string minutes = field;
    if (integerLength > 2) {
        degrees = Decimal(field.substr(0, integerLength - 2));
        minutes = field.substr(integerLength - 2);
    }
    return degrees + Decimal(minutes) * (1.0 / 60.0);
}

// ---- The model's record ----------------------------------------------------

GpsState* expected;

// Stores `value` into the member of the expected record. NaN equals NaN
// whatever its sign and payload: the actual bits are taken over then.
template <typename T>
void Put(T* member, T value) {
    const char* base = reinterpret_cast<const char*>(expected);
    size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(member) - base);
    T actual;
    std::memcpy(&actual, reinterpret_cast<const char*>(&gpsState) + offset, sizeof actual);
    if constexpr (std::is_floating_point<T>::value) {
        if (std::isnan(value) && std::isnan(actual)) value = actual;
    }
    *member = value;
}

void PutTag(char (&tag)[kTagLength], const std::string& field) {
    for (int i = 0; i < kTagLength; ++i) tag[i] = i < static_cast<int>(field.size()) ? field[i] : '\0';
}

template <typename T>
void PutNumber(T* member, int32_t value) {
    Put(member, static_cast<T>(static_cast<uint8_t>(value)));
}

void ModelGga(GgaData* r, const std::vector<std::string>& f) {
    size_t n = f.size();
    PutTag(r->tag, f[0]);
    if (n > 1) {
        Put(&r->hours, Piece(f[1], 0));
        Put(&r->minutes, Piece(f[1], 2));
        Put(&r->seconds, Piece(f[1], 4));
    }
    if (n > 2) Put(&r->latitude, Degrees(f[2]));
    if (n > 3) Put(&r->latitudeHemisphere, Character(f[3]));
    if (n > 4) Put(&r->longitude, Degrees(f[4]));
    if (n > 5) Put(&r->longitudeHemisphere, Character(f[5]));
    if (n > 6) Put(&r->fixQuality, Character(f[6]));
    if (n > 7) PutNumber(&r->satellitesUsed, Integer(f[7]));
    if (n > 8) Put(&r->hdop, Single(f[8]));
    if (n > 9) Put(&r->altitude, Integer(f[9]));
    if (n > 10) Put(&r->altitudeUnit, Character(f[10]));
    if (n > 11) Put(&r->geoidSeparation, Single(f[11]));
    if (n > 12) Put(&r->geoidSeparationUnit, Character(f[12]));
    if (n > 13) Put(&r->dgpsAge, Single(f[13]));
    if (n > 14) Put(&r->dgpsStation, Truncated(f[14]));
}

void ModelGll(GllData* r, const std::vector<std::string>& f) {
    size_t n = f.size();
    PutTag(r->tag, f[0]);
    if (n > 1) Put(&r->latitude, Decimal(f[1]));
    if (n > 2) Put(&r->latitudeHemisphere, Character(f[2]));
    if (n > 3) Put(&r->longitude, Decimal(f[3]));
    if (n > 4) Put(&r->longitudeHemisphere, Character(f[4]));
    if (n > 5) {
        PutNumber(&r->hours, Piece(f[5], 0));
        PutNumber(&r->minutes, Piece(f[5], 2));
        PutNumber(&r->seconds, Piece(f[5], 4));
    }
    if (n > 6) Put(&r->status, Character(f[6]));
}

void ModelGsa(GsaData* r, const std::vector<std::string>& f) {
    size_t n = f.size();
    PutTag(r->tag, f[0]);
    if (n > 1) Put(&r->selectionMode, Character(f[1]));
    if (n > 2) Put(&r->fixType, Character(f[2]));
    for (size_t slot = 0; slot < 12; ++slot) {
        if (n > 3 + slot) PutNumber(&r->satellites[slot], Integer(f[3 + slot]));
    }
    if (n > 15) Put(&r->pdop, Single(f[15]));
    if (n > 16) Put(&r->hdop, Single(f[16]));
    if (n > 17) Put(&r->vdop, Single(f[17]));
}

void ModelSatellite(uint8_t* number, uint8_t* elevation, int32_t* azimuth, uint8_t* snr,
                    const std::vector<std::string>& f, size_t first) {
    size_t n = f.size();
    if (n > first) PutNumber(number, Integer(f[first]));
    if (n > first + 1) PutNumber(elevation, Integer(f[first + 1]));
    if (n > first + 2) Put(azimuth, Integer(f[first + 2]));
    if (n > first + 3) PutNumber(snr, Integer(f[first + 3]));
}

void ModelGsv(GsvData* r, const std::vector<std::string>& f) {
    size_t n = f.size();
    PutTag(r->tag, f[0]);
    if (n > 1) Put(&r->sentenceCount, Character(f[1]));
    if (n > 2) Put(&r->sentenceNumber, Character(f[2]));
    if (n > 3) PutNumber(&r->satellitesInView, Integer(f[3]));
    ModelSatellite(&r->satellite1, &r->elevation1, &r->azimuth1, &r->snr1, f, 4);
    ModelSatellite(&r->satellite2, &r->elevation2, &r->azimuth2, &r->snr2, f, 8);
    ModelSatellite(&r->satellite3, &r->elevation3, &r->azimuth3, &r->snr3, f, 12);
    ModelSatellite(&r->satellite4, &r->elevation4, &r->azimuth4, &r->snr4, f, 16);
}

void ModelRmc(RmcData* r, const std::vector<std::string>& f) {
    size_t n = f.size();
    PutTag(r->tag, f[0]);
    if (n > 1) {
        PutNumber(&r->hours, Piece(f[1], 0));
        PutNumber(&r->minutes, Piece(f[1], 2));
        PutNumber(&r->seconds, Piece(f[1], 4));
    }
    if (n > 2) Put(&r->status, Character(f[2]));
    if (n > 3) Put(&r->latitude, Degrees(f[3]));
    if (n > 4) Put(&r->latitudeHemisphere, Character(f[4]));
    if (n > 5) Put(&r->longitude, Degrees(f[5]));
    if (n > 6) Put(&r->longitudeHemisphere, Character(f[6]));
    if (n > 7) Put(&r->speed, Single(f[7]));
    if (n > 8) Put(&r->course, Single(f[8]));
    if (n > 9) {
        PutNumber(&r->day, Piece(f[9], 0));
        PutNumber(&r->month, Piece(f[9], 2));
        PutNumber(&r->year, Piece(f[9], 4));
    }
    if (n > 10) Put(&r->magneticVariation, Single(f[10]));
    if (n > 11) Put(&r->variationDirection, Character(f[11]));
}

void ModelVtg(VtgData* r, const std::vector<std::string>& f) {
    PutTag(r->tag, f[0]);
    for (size_t i = 0; i < 4; ++i) {
        if (f.size() > 1 + i) Put(&r->numbers[i], Single(f[1 + i]));
    }
}

void ModelZda(ZdaData* r, const std::vector<std::string>& f) {
    size_t n = f.size();
    PutTag(r->tag, f[0]);
    if (n > 1) {
        PutNumber(&r->hours, Piece(f[1], 0));
        PutNumber(&r->minutes, Piece(f[1], 2));
        PutNumber(&r->seconds, Piece(f[1], 4));
    }
    if (n > 2) PutNumber(&r->day, Integer(f[2]));
    if (n > 3) PutNumber(&r->month, Integer(f[3]));
    if (n > 4) Put(&r->year, Integer(f[4]));
    if (n > 5) PutNumber(&r->zoneHours, Integer(f[5]));
    if (n > 6) PutNumber(&r->zoneMinutes, Integer(f[6]));
}

// The other sentence: its first 261 characters, terminated; what lies
// behind the terminator stays as it was.
void ModelOther(OtherSentence* r, const std::string& text) {
    size_t n = text.size() < static_cast<size_t>(kOtherSentenceLimit) ? text.size() : kOtherSentenceLimit;
    std::memcpy(r->sentenceText, text.data(), n);
    r->sentenceText[n] = '\0';
}

void Model(const std::string& text) {
    const std::string tag = text.substr(0, 6);
    if (tag == "$GPGGA") {
        ModelGga(&expected->gga, SplitFields(text, 15));
    } else if (tag == "$GPGLL") {
        ModelGll(&expected->gll, SplitFields(text, 7));
    } else if (tag == "$GPGSA") {
        ModelGsa(&expected->gsa, SplitFields(text, 18));
    } else if (tag == "$GPGSV") {
        ModelGsv(&expected->gsv, SplitFields(text, 20));
    } else if (tag == "$GPRMC") {
        ModelRmc(&expected->rmc, SplitFields(text, 12));
    } else if (tag == "$GPVTG") {
        ModelVtg(&expected->vtg, SplitFields(text, 7));
    } else if (tag == "$GPZDA") {
        ModelZda(&expected->zda, SplitFields(text, 12));
    } else {
        ModelOther(&expected->other, text);
    }
}

void CheckGuards(const std::string& text) {
    for (unsigned char b : vestrelGuardedState.before) {
        if (b != kGuard) Fail("a write before the GPS record", text);
    }
    for (unsigned char b : vestrelGuardedState.after) {
        if (b != kGuard) Fail("a write behind the GPS record", text);
    }
}

void CheckSentence(const std::string& text) {
    gpsUnstamped = 0;
    DispatchSentence(text.c_str());
    Model(text);
    const std::string tag = text.substr(0, 6);
    uint8_t marks = tag == "$GPGGA" ? kGgaUnstamped : tag == "$GPRMC" ? kRmcUnstamped : 0;
    if (gpsUnstamped != marks) Fail("the GGA and RMC marks are wrong", text);
    if (gpsFreshness.ggaStoredMs.load() != kNeverStored || gpsFreshness.rmcStoredMs.load() != kNeverStored) {
        Fail("a parser stamped the time itself", text);
    }
    CheckGuards(text);
    const unsigned char* want = reinterpret_cast<const unsigned char*>(expected);
    const unsigned char* got = reinterpret_cast<const unsigned char*>(&gpsState);
    for (size_t i = 0; i < sizeof(GpsState); ++i) {
        if (want[i] != got[i]) {
            std::fprintf(stderr, "dispatch: byte %zu of the record: model 0x%02x, parsers 0x%02x\n", i, want[i],
                         got[i]);
            Fail("the record differs from the model", text);
        }
    }
}

void CheckDegrees(const std::string& text) {
    // The degrees part is read up to its 255th character: longer texts
    // are beyond what the conversion promises.
    if (text.size() > 255) return;
    double want = Degrees(text);
    double got = NmeaToDegrees(text.c_str());
    bool same = (std::isnan(want) && std::isnan(got)) || std::memcmp(&want, &got, sizeof want) == 0;
    if (!same) {
        std::fprintf(stderr, "dispatch: NmeaToDegrees %.17g, model %.17g\n", got, want);
        Fail("NmeaToDegrees differs from the model", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::memset(&vestrelGuardedState, kGuard, sizeof vestrelGuardedState);
    std::memset(&gpsState, 0, sizeof gpsState);
    gpsFreshness.ggaStoredMs.store(kNeverStored);
    gpsFreshness.rmcStoredMs.store(kNeverStored);
    GpsState model;
    std::memcpy(&model, &gpsState, sizeof model);
    expected = &model;

    const char* text = reinterpret_cast<const char*>(data);
    size_t at = 0;
    while (at < size) {
        const void* lineEnd = std::memchr(text + at, '\n', size - at);
        size_t end = lineEnd != nullptr ? static_cast<size_t>(static_cast<const char*>(lineEnd) - text) : size;
        std::string line(text + at, end - at < 300 ? end - at : 300);
        line = line.c_str();  // the text ends at its first NUL
        CheckSentence(line);
        at = end + 1;
    }
    std::string whole(text, size);
    CheckDegrees(whole.c_str());
    return 0;
}

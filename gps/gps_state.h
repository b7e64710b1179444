// The latest data of every recognised sentence type, and the fix that the
// reporting cycle takes from it.
#pragma once

#include <atomic>
#include <cstdint>

// A tag is the sentence name ("$GPGGA"), six characters without terminator.
const int kTagLength = 6;
// An unrecognised sentence keeps at most this many characters.
const int kOtherSentenceLimit = 261;

struct GsvData {
    char tag[kTagLength];
    char sentenceNumber;
    char sentenceCount;
    uint8_t satellitesInView;
    uint8_t satellite1;
    uint8_t elevation1;
    int32_t azimuth1;
    uint8_t snr1;
    uint8_t satellite2;
    uint8_t elevation2;
    int32_t azimuth2;
    uint8_t snr2;
    uint8_t satellite3;
    uint8_t elevation3;
    int32_t azimuth3;
    uint8_t snr3;
    uint8_t satellite4;
    uint8_t elevation4;
    int32_t azimuth4;
    uint8_t snr4;
};

struct GgaData {
    char tag[kTagLength];
    int32_t hours;
    int32_t minutes;
    int32_t seconds;
    double latitude;  // decimal degrees, without sign
    char latitudeHemisphere;
    double longitude;  // decimal degrees, without sign
    char longitudeHemisphere;
    char fixQuality;  // the digit as a character
    uint8_t satellitesUsed;
    float hdop;
    int32_t altitude;  // whole units, fraction dropped
    char altitudeUnit;
    float geoidSeparation;
    char geoidSeparationUnit;
    float dgpsAge;
    int32_t dgpsStation;
};

struct GsaData {
    char tag[kTagLength];
    char selectionMode;
    char fixType;  // the digit as a character
    uint8_t satellites[12];
    float pdop;
    float hdop;
    float vdop;
};

struct GllData {
    char tag[kTagLength];
    double latitude;  // as written: ddmm.mmmm, not converted
    char latitudeHemisphere;
    double longitude;  // as written: dddmm.mmmm, not converted
    char longitudeHemisphere;
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    char status;
};

struct VtgData {
    char tag[kTagLength];
    float numbers[4];  // fields 1 to 4; a unit letter reads as 0
};

struct ZdaData {
    char tag[kTagLength];
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    uint8_t day;
    uint8_t month;
    int32_t year;
    int8_t zoneHours;    // negative west of Greenwich
    int8_t zoneMinutes;  // with the sign of the zone hours
};

struct OtherSentence {
    char sentenceText[kOtherSentenceLimit + 1];
};

struct RmcData {
    char tag[kTagLength];
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    char status;  // A valid, V warning
    double latitude;  // decimal degrees, without sign
    char latitudeHemisphere;
    double longitude;  // decimal degrees, without sign
    char longitudeHemisphere;
    float speed;  // knots
    float course;
    uint8_t day;
    uint8_t month;
    uint8_t year;  // within the century
    float magneticVariation;
    char variationDirection;
};

struct GpsState {
    GsvData gsv;
    GgaData gga;
    GsaData gsa;
    GllData gll;
    VtgData vtg;
    ZdaData zda;
    OtherSentence other;
    RmcData rmc;
};

// Written only by the reader thread, read by the report thread through
// GetGpsFix. Zero-filled at start.
extern GpsState gpsState;

// What GetGpsFix hands out.
struct GpsFix {
    double latitude;   // gga.latitude
    double longitude;  // gga.longitude
    double speed;      // rmc.speed, knots
    uint8_t valid;     // 1 when rmc.status is 'A'
};

// Each destination that is not null receives its value. The values need not
// come from one sentence, but each is one that a parser stored whole.
void GetGpsFix(double* latitude, double* longitude, double* speed, uint8_t* valid);

// How long a stored GGA or RMC stays good for a report.
const uint64_t kFixFreshnessMs = 10000;
// A stamp before the first sentence of its type.
const uint64_t kNeverStored = UINT64_MAX;

// When the reader last stored the sentences a fix comes from, by
// PlatformNowMs. Beside gpsState, written on the reader thread right after
// the block that stored them, read by the report thread.
struct GpsFreshness {
    std::atomic<uint64_t> ggaStoredMs;
    std::atomic<uint64_t> rmcStoredMs;
};
extern GpsFreshness gpsFreshness;

// The fix's sentences stored since they were last stamped: parsing needs
// no clock; the reader loop stamps them once per block that stored one.
// Reader thread only.
const uint8_t kGgaUnstamped = 1;
const uint8_t kRmcUnstamped = 2;
extern uint8_t gpsUnstamped;

// Gives the sentences stored since the last call the stamp `nowMs`.
void StampStoredSentences(uint64_t nowMs);

// 1 when the GGA and the RMC were both stored within kFixFreshnessMs
// before `nowMs`, so a receiver that stopped talking sends no old position.
int GpsFixIsFresh(uint64_t nowMs);

#include "bench/baseline/gps_state.h"

#include "bench/baseline/atomic_member.h"

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

GpsState gpsState;

void GetGpsFix(double* latitude, double* longitude, double* speed, uint8_t* valid) {
    if (latitude != nullptr) *latitude = LoadWhole(&gpsState.gga.latitude);
    if (longitude != nullptr) *longitude = LoadWhole(&gpsState.gga.longitude);
    if (speed != nullptr) *speed = static_cast<double>(LoadWhole(&gpsState.rmc.speed));
    if (valid != nullptr) *valid = LoadWhole(&gpsState.rmc.status) == 'A' ? 1 : 0;
}

}  // namespace baseline

/*
 * Checks a baud rate for an exact match in a fixed table.
 */
#include "platform/win32/serial_rates.h"

namespace {

const int32_t kStandardRates[] = {
    50,      75,      110,     134,     150,     200,     300,     600,     1200,    1800,    2400,
    4800,    9600,    14400,   19200,   38400,   56000,   57600,   115200,  128000,  230400,  256000,
    460800,  500000,  576000,  921600,  1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000,
    4000000,
};

}  // namespace

bool IsStandardRate(int32_t rate) {
    // Zero, a negative rate or one between two entries, such as 10000, matches nothing and gives
    // false.
    for (int32_t standard : kStandardRates) {
        if (standard == rate) return true;
    }
    return false;
}

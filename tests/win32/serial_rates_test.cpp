// The rates the Win32 serial port takes: every Windows standard rate (the
// system's own CBR_ list), and nothing a driver could not make.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/serial_rates.h"

namespace {

TEST(Win32SerialRates, EveryWindowsStandardRateIsTaken) {
    for (DWORD rate : {CBR_110, CBR_300, CBR_600, CBR_1200, CBR_2400, CBR_4800, CBR_9600, CBR_14400, CBR_19200,
                       CBR_38400, CBR_56000, CBR_57600, CBR_115200, CBR_128000, CBR_256000}) {
        EXPECT_TRUE(IsStandardRate(static_cast<int32_t>(rate))) << rate;
    }
    // And the higher ones that USB receivers use.
    for (int32_t rate : {230400, 460800, 921600}) EXPECT_TRUE(IsStandardRate(rate)) << rate;
    for (int32_t rate : {0, -1, -4800, 1234, 4801, 14401, 2147483647}) EXPECT_FALSE(IsStandardRate(rate)) << rate;
}

}  // namespace

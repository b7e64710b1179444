// The baud rates the Win32 serial port takes.
#pragma once

#include <cstdint>

// The rates a Linux port can make, and the Windows standard rates (the
// CBR_ values) that no Linux speed matches. A Windows driver refuses the
// rates it cannot make, but Wine takes any number (and 0 hangs the line
// up), so the layer checks the rate itself before the line is touched.
bool IsStandardRate(int32_t rate);

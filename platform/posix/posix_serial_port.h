// What the Linux serial port offers beyond platform.h: giving the ports back
// when the process ends in a way that skips the normal exit, and why the
// GPS port could not be opened.
#pragma once

#include <cstddef>

// Puts every port this process holds back to the line settings and the
// exclusive flag it had before the first open, and stops reopening ports
// that come back. Normal exits do this by themselves (it is registered with
// atexit at the first open); a fatal-signal handler may call it, since it
// makes only async-signal-safe calls. Calling it twice does no harm.
void PosixRestoreSerialPorts();

// Why the last port asked for could not be opened or configured (the
// device path tried, the system's reason, and a port line of settings.ini
// that was cut short), one fact a line, for standard error when the
// program ends; the dialog shows only its short message. Gives 0 and an
// empty text when nothing failed, or the port opened and took its settings
// since.
int PosixPortFailure(char* text, size_t capacity);

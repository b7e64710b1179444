// What the Linux serial port offers beyond platform.h: giving the ports back
// when the process ends in a way that skips the normal exit.
#pragma once

// Puts every port this process holds back to the line settings and the
// exclusive flag it had before the first open, and stops reopening ports
// that come back. Normal exits do this by themselves (it is registered with
// atexit at the first open); a fatal-signal handler may call it, since it
// makes only async-signal-safe calls. Calling it twice does no harm.
void PosixRestoreSerialPorts();

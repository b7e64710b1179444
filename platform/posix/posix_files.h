// File helpers that other parts of the Linux platform share.
#pragma once

#include <cstddef>

// The running executable's directory in UTF-8, with its trailing '/',
// terminated; fails when it cannot be found or does not fit.
int PosixExecutableDirectoryUtf8(char* path, size_t capacity);

// Where settings.ini lies, and what a relative port path starts from, in
// UTF-8 with a trailing '/': the executable's directory, except for the
// program that the Debian package installs as /usr/bin/vestrel, whose
// directory a user may not write: for it, the user's own
// $XDG_CONFIG_HOME/vestrel/ (~/.config/vestrel/).
int PosixSettingsDirectoryUtf8(char* path, size_t capacity);
// For /usr/bin/vestrel only: when the user has no settings.ini yet, makes
// one (mode 600, its folder 700) from the commented example the package
// ships in /usr/share/vestrel/. Gives 1 and the new file's path when it
// made one; 0, having changed nothing, otherwise.
int PosixPrepareSettings(char* made, size_t capacity);

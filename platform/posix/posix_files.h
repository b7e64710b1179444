// File helpers that other parts of the Linux platform share.
#pragma once

#include <cstddef>

// The running executable's directory in UTF-8, with its trailing '/',
// terminated; fails when it cannot be found or does not fit.
int PosixExecutableDirectoryUtf8(char* path, size_t capacity);

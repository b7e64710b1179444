// Preloaded into vestrel by the signal tests: holds the open of settings.ini
// for a minute, so that a test can send a signal while the dialog is being
// set up, and leaves "settings.ini.held" beside it once it holds.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

const char kName[] = "/settings.ini";

void HoldIfSettings(const char* path) {
    size_t length = strlen(path);
    size_t nameLength = sizeof kName - 1;
    if (length < nameLength || strcmp(path + length - nameLength, kName) != 0) return;
    char marker[4096];
    if (length + 6 >= sizeof marker) return;
    memcpy(marker, path, length);
    memcpy(marker + length, ".held", 6);
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (fd >= 0) close(fd);
    // A signal's handler may run meanwhile; the hold goes on after it.
    timespec remaining = {60, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
    HoldIfSettings(path);
    return Next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
    HoldIfSettings(path);
    return Next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
    HoldIfSettings(path);
    return Next<int (*)(int, const char*, int, ...)>("openat")(directory, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    HoldIfSettings(path);
    return Next<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

}  // extern "C"

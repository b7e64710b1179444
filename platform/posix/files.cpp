// The executable's directory and reading whole files (settings.ini).
#include <cerrno>
#include <climits>
#include <cstring>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_text.h"

int PosixExecutableDirectoryUtf8(char* path, size_t capacity) {
    if (capacity == 0) return 0;
    path[0] = 0;
    char target[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", target, PATH_MAX);
    if (length <= 0) return 0;
    target[length] = 0;  // readlink does not terminate; PATH_MAX + 1 leaves room
    char* slash = strrchr(target, '/');
    if (slash == nullptr) return 0;
    size_t directoryLength = static_cast<size_t>(slash - target) + 1;
    if (directoryLength + 1 > capacity) return 0;
    memcpy(path, target, directoryLength);
    path[directoryLength] = 0;
    return 1;
}

namespace {

// Where the Debian package puts the program; nobody but root may write
// there, so its settings cannot lie beside it.
const char kPackagedDirectory[] = "/usr/bin/";

int Fits(char* out, size_t capacity, const char* text) {
    int length = snprintf(out, capacity, "%s", text);
    if (length < 0 || static_cast<size_t>(length) >= capacity) {
        if (capacity > 0) out[0] = 0;
        return 0;
    }
    return 1;
}

// The user's configuration directory: $XDG_CONFIG_HOME, else ~/.config
// ($HOME, else the password database's home).
int ConfigHome(char* out, size_t capacity) {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return Fits(out, capacity, config);
    const char* home = getenv("HOME");
    char buffer[4096];
    passwd entry;
    passwd* found = nullptr;
    if ((home == nullptr || home[0] != '/') && getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr) {
        home = found->pw_dir;
    }
    if (home == nullptr || home[0] != '/') return 0;
    char path[PATH_MAX];
    int length = snprintf(path, sizeof path, "%s/.config", home);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return 0;
    return Fits(out, capacity, path);
}

int MakeDirectory(const char* path) {
    return mkdir(path, 0700) == 0 || errno == EEXIST;
}

}  // namespace

int PosixSettingsDirectoryUtf8(char* path, size_t capacity) {
    char directory[PATH_MAX + 1];
    if (!PosixExecutableDirectoryUtf8(directory, sizeof directory)) {
        if (capacity > 0) path[0] = 0;
        return 0;
    }
    if (strcmp(directory, kPackagedDirectory) != 0) return Fits(path, capacity, directory);
    char config[PATH_MAX];
    if (!ConfigHome(config, sizeof config)) {
        if (capacity > 0) path[0] = 0;
        return 0;
    }
    char settings[PATH_MAX + 16];
    snprintf(settings, sizeof settings, "%s/vestrel/", config);
    return Fits(path, capacity, settings);
}

int PosixPrepareSettings(char* made, size_t capacity) {
    if (capacity > 0) made[0] = 0;
    char directory[PATH_MAX + 1];
    if (!PosixExecutableDirectoryUtf8(directory, sizeof directory) || strcmp(directory, kPackagedDirectory) != 0) {
        return 0;
    }
    char config[PATH_MAX];
    if (!ConfigHome(config, sizeof config)) return 0;
    char folder[PATH_MAX + 16];
    char settings[PATH_MAX + 32];
    snprintf(folder, sizeof folder, "%s/vestrel", config);
    snprintf(settings, sizeof settings, "%s/settings.ini", folder);
    struct stat existing;
    if (lstat(settings, &existing) == 0 || errno != ENOENT) return 0;  // the user's, whatever it is
    // The example the package ships, relative to the program as installed.
    char example[PATH_MAX + 64];
    snprintf(example, sizeof example, "%s../share/vestrel/settings.ini", directory);
    int from = open(example, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (from < 0) return 0;
    struct stat source;
    if (fstat(from, &source) != 0 || !S_ISREG(source.st_mode) || source.st_size > 65536 ||
        !MakeDirectory(config) || !MakeDirectory(folder)) {
        close(from);
        return 0;
    }
    // Mode 600 from the start: the file is meant to hold a password. Never
    // through a link, never over a file that came meanwhile.
    int to = open(settings, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) {
        close(from);
        return 0;
    }
    char block[4096];
    bool copied = true;
    for (;;) {
        ssize_t n = read(from, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) copied = false;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t written = write(to, block + done, static_cast<size_t>(n - done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                copied = false;
                break;
            }
            done += written;
        }
        if (!copied) break;
    }
    close(from);
    if (fchmod(to, 0600) != 0 || close(to) != 0) copied = false;
    if (!copied) {
        unlink(settings);
        return 0;
    }
    return Fits(made, capacity, settings);
}

int PlatformExecutableDirectory(wchar_t* path, size_t capacity) {
    // What the logic takes for the executable's directory is where the
    // settings lie: beside the program, or for the packaged one the
    // user's own folder.
    char directory[PATH_MAX + 1];
    if (!PosixSettingsDirectoryUtf8(directory, sizeof directory)) {
        if (capacity > 0) path[0] = 0;
        return 0;
    }
    return PosixWideFromUtf8(directory, path, capacity);
}

FileHandle PlatformOpenFile(const wchar_t* path) {
    char name[PATH_MAX + 1];
    if (!PosixUtf8FromWide(path, name, sizeof name)) return kNoFile;
    // Not blocking, so a FIFO without a writer cannot hold the open up; and
    // only a regular file is read: a FIFO, a device (a link to /dev/zero,
    // say) or a directory would never end or never begin, and counts as
    // no file.
    // A device is not even opened: opening a serial line raises its
    // control lines. The check after the open is the one that holds.
    struct stat named;
    if (stat(name, &named) == 0 && !S_ISREG(named.st_mode)) return kNoFile;
    int fd;
    do {
        fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return kNoFile;
    }
    return static_cast<FileHandle>(fd);
}

long PlatformReadFile(FileHandle file, void* area, size_t capacity) {
    if (file == kNoFile) return -1;
    ssize_t count;
    do {
        count = read(static_cast<int>(file), area, capacity);
    } while (count < 0 && errno == EINTR);
    return count < 0 ? -1 : static_cast<long>(count);
}

void PlatformCloseFile(FileHandle file) {
    if (file == kNoFile) return;
    // Closing a file that was only read loses nothing, even on EINTR.
    close(static_cast<int>(file));
}

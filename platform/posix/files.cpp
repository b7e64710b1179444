// The executable's directory and reading whole files (settings.ini).
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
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

int PlatformExecutableDirectory(wchar_t* path, size_t capacity) {
    char directory[PATH_MAX + 1];
    if (!PosixExecutableDirectoryUtf8(directory, sizeof directory)) {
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

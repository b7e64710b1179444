// The GPS receiver's serial port on termios: raw 8N1, used by this process
// alone, read with reads that wait for the first byte and give a burst.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_text.h"

namespace {

struct Speed {
    int32_t rate;
    speed_t code;
};

// B0 is left out on purpose: it hangs the line up.
const Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

int SpeedCode(int32_t rate, speed_t* code) {
    for (const Speed& speed : kSpeeds) {
        if (speed.rate == rate) {
            *code = speed.code;
            return 1;
        }
    }
    return 0;
}

int32_t SpeedRate(speed_t code) {
    for (const Speed& speed : kSpeeds) {
        if (speed.code == code) return speed.rate;
    }
    return 0;
}

// What a settings read keeps in `reserved`, so that a write hands the port
// back everything it reported except the rate.
struct KeptLine {
    uint32_t mark;  // kKeptMark when the rest was filled by a settings read
    uint32_t inputFlags;
    uint32_t outputFlags;
    uint32_t controlFlags;
    uint32_t localFlags;
    unsigned char lineDiscipline;
    unsigned char controlCharacters[NCCS];
};
static_assert(sizeof(KeptLine) <= sizeof(PortSettings::reserved), "the kept line settings must fit");
const uint32_t kKeptMark = 0x56534C31;

int Fd(PortHandle port) { return static_cast<int>(port); }

int ReadLine(int fd, termios* line) {
    int result;
    do {
        result = tcgetattr(fd, line);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

int WriteLine(int fd, const termios* line) {
    int result;
    do {
        result = tcsetattr(fd, TCSANOW, line);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// True for "COMn" or "COMn:" in any case; places n.
bool IsComName(const char* name, unsigned long* number) {
    if (strncasecmp(name, "COM", 3) != 0) return false;
    const char* p = name + 3;
    if (*p < '0' || *p > '9') return false;
    unsigned long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<unsigned long>(*p - '0');
        if (n > 1000000) return false;
        ++p;
    }
    if (*p == ':') ++p;
    if (*p != 0) return false;
    *number = n;
    return true;
}

int Append(char* out, size_t capacity, size_t* used, const char* text) {
    size_t length = strlen(text);
    if (*used + length + 1 > capacity) return 0;
    memcpy(out + *used, text, length + 1);
    *used += length;
    return 1;
}

// The device path that a port name stands for.
int DevicePath(const wchar_t* name, char* path, size_t capacity) {
    char utf8[PATH_MAX];
    if (!PosixUtf8FromWide(name, utf8, sizeof utf8) || utf8[0] == 0) return 0;
    size_t used = 0;
    path[0] = 0;
    unsigned long number;
    if (IsComName(utf8, &number)) {
        if (number == 0) return 0;  // COM1 is the first port; there is no COM0
        char device[32];
        snprintf(device, sizeof device, "/dev/ttyS%lu", number - 1);
        return Append(path, capacity, &used, device);
    }
    if (strchr(utf8, '/') == nullptr) {
        return Append(path, capacity, &used, "/dev/") && Append(path, capacity, &used, utf8);
    }
    if (utf8[0] != '/') {
        // Relative to the executable's directory, as settings.ini is.
        char directory[PATH_MAX];
        if (!PosixExecutableDirectoryUtf8(directory, sizeof directory)) return 0;
        if (!Append(path, capacity, &used, directory)) return 0;
    }
    return Append(path, capacity, &used, utf8);
}

void CloseFd(int fd) {
    // The exclusive mark outlives this descriptor on a pseudo-terminal
    // whose other side stays open, so it is taken off first.
    ioctl(fd, TIOCNXCL);
    close(fd);
}

// Raw 8N1 without flow control; reads wait for the first byte and give a
// burst. The rate stays as it is until the settings are written.
int MakeRaw(int fd) {
    termios line;
    if (!ReadLine(fd, &line)) return 0;
    speed_t input = cfgetispeed(&line);
    speed_t output = cfgetospeed(&line);
    cfmakeraw(&line);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A read waits for the first byte, then gathers until 255 bytes have
    // come or the line has been quiet for 0.1 s. At line speed a receiver's
    // bytes come a few at a time; a read of each trickle would cut one
    // sentence over many blocks, and a block with neither '$' nor '*' gives
    // the sentence's beginning up.
    line.c_cc[VMIN] = 255;
    line.c_cc[VTIME] = 1;
    cfsetispeed(&line, input);
    cfsetospeed(&line, output);
    return WriteLine(fd, &line);
}

}  // namespace

PortHandle PlatformOpenPort(const wchar_t* name) {
    if (name == nullptr) return kNoPort;
    char path[PATH_MAX];
    if (!DevicePath(name, path, sizeof path)) return kNoPort;

    // Not blocking while opening, so a line without carrier cannot hold
    // the open up; reads block again afterwards.
    int fd;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoPort;

    // Used by nobody else: a port that another opener holds exclusively
    // is busy (the kernel lets privileged openers in, this test does not).
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        close(fd);
        return kNoPort;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        close(fd);
        return kNoPort;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !MakeRaw(fd)) {
        CloseFd(fd);
        return kNoPort;
    }
    return static_cast<PortHandle>(fd);
}

int PlatformGetPortSettings(PortHandle port, PortSettings* settings) {
    if (port == kNoPort || settings == nullptr) return 0;
    termios line;
    if (!ReadLine(Fd(port), &line)) return 0;
    memset(settings, 0, sizeof *settings);
    settings->length = sizeof *settings;
    settings->baudRate = SpeedRate(cfgetospeed(&line));
    KeptLine kept;
    memset(&kept, 0, sizeof kept);
    kept.mark = kKeptMark;
    kept.inputFlags = line.c_iflag;
    kept.outputFlags = line.c_oflag;
    kept.controlFlags = line.c_cflag;
    kept.localFlags = line.c_lflag;
    kept.lineDiscipline = line.c_line;
    memcpy(kept.controlCharacters, line.c_cc, sizeof kept.controlCharacters);
    memcpy(settings->reserved, &kept, sizeof kept);
    return 1;
}

int PlatformSetPortSettings(PortHandle port, const PortSettings* settings) {
    if (port == kNoPort || settings == nullptr) return 0;
    speed_t speed;
    // An unknown rate is refused before anything reaches the line.
    if (!SpeedCode(settings->baudRate, &speed)) return 0;
    int fd = Fd(port);
    termios before;
    if (!ReadLine(fd, &before)) return 0;
    termios line = before;
    KeptLine kept;
    memcpy(&kept, settings->reserved, sizeof kept);
    if (kept.mark == kKeptMark) {
        line.c_iflag = kept.inputFlags;
        line.c_oflag = kept.outputFlags;
        line.c_cflag = kept.controlFlags;
        line.c_lflag = kept.localFlags;
        line.c_line = kept.lineDiscipline;
        memcpy(line.c_cc, kept.controlCharacters, sizeof line.c_cc);
    }
    if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0) return 0;
    if (!WriteLine(fd, &line)) return 0;
    // tcsetattr succeeds when any part was taken; the rate must have been.
    termios after;
    if (!ReadLine(fd, &after) || cfgetospeed(&after) != speed) {
        WriteLine(fd, &before);
        return 0;
    }
    return 1;
}

long PlatformReadPort(PortHandle port, void* area, size_t capacity) {
    if (port == kNoPort) return -1;
    if (capacity == 0) return 0;
    ssize_t count;
    do {
        count = read(Fd(port), area, capacity);
    } while (count < 0 && errno == EINTR);
    // With at least one byte awaited, 0 is the end of the line (a hang-up,
    // the other side of a pseudo-terminal gone): a failed read.
    if (count <= 0) return -1;
    return static_cast<long>(count);
}

void PlatformClosePort(PortHandle port) {
    if (port == kNoPort) return;
    CloseFd(Fd(port));
}

// The GPS receiver's serial port on termios: raw 8N1, used by this process
// alone, and only when it is a serial line that nothing else relies on (not
// our own terminal, not a system console).
//
// A read waits for the first byte, lets the line time of a block pass and
// then takes everything that came in one go: a receiver costs about one
// wake-up a burst, an idle line none. A port that hangs up or vanishes is
// reopened by name about once a second behind the same handle, with the
// same line settings. Closing the port, or the process ending, gives the
// line its own settings and exclusive flag back.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_serial_port.h"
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

// ---- Time ------------------------------------------------------------------

uint64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void SleepUs(uint64_t microseconds) {
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(microseconds / 1000000);
    remaining.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// ---- Line settings -----------------------------------------------------------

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

// Raw 8N1 without flow control, the rate left as it is until the settings
// are written. A read that waits is woken by every byte that arrives when
// it asks for more than one, so the wait is for one byte and the rest is
// gathered by time (see Gather).
int MakeRaw(int fd, termios* made) {
    termios line;
    if (!ReadLine(fd, &line)) return 0;
    speed_t input = cfgetispeed(&line);
    speed_t output = cfgetospeed(&line);
    cfmakeraw(&line);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    cfsetispeed(&line, input);
    cfsetospeed(&line, output);
    if (!WriteLine(fd, &line)) return 0;
    return ReadLine(fd, made);
}

// The line time of one byte in microseconds: start bit, data, parity and
// stop bits at the configured rate (4800 when the rate is none we know).
uint32_t ByteUs(const termios& line) {
    int32_t rate = SpeedRate(cfgetospeed(&line));
    if (rate <= 0) rate = 4800;
    uint32_t bits = 1 + (line.c_cflag & CSTOPB ? 2 : 1) + (line.c_cflag & PARENB ? 1 : 0);
    switch (line.c_cflag & CSIZE) {
        case CS5: bits += 5; break;
        case CS6: bits += 6; break;
        case CS7: bits += 7; break;
        default: bits += 8; break;
    }
    uint32_t us = static_cast<uint32_t>(bits * 1000000u / static_cast<uint32_t>(rate));
    return us > 0 ? us : 1;
}

// ---- Which devices are serial ports --------------------------------------------

const char kConsoleList[] = "/sys/class/tty/console/active";
const char kTtyClass[] = "/sys/class/tty/";

// A small system file's text, terminated; its length, or -1.
long ReadSmallFile(const char* path, char* text, size_t capacity) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    size_t used = 0;
    while (used + 1 < capacity) {
        ssize_t n = read(fd, text + used, capacity - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    text[used] = 0;
    return static_cast<long>(used);
}

// Reads a decimal number at *p and moves past it.
bool Number(const char** p, unsigned long* value) {
    const char* q = *p;
    if (*q < '0' || *q > '9') return false;
    unsigned long n = 0;
    while (*q >= '0' && *q <= '9') {
        if (n > 100000000) return false;
        n = n * 10 + static_cast<unsigned long>(*q - '0');
        ++q;
    }
    *p = q;
    *value = n;
    return true;
}

// A tty's device number by its kernel name ("ttyS0"): its class entry's
// "dev" (major:minor), else the node of that name in /dev.
bool TtyDevice(const char* name, size_t length, dev_t* device) {
    if (length == 0 || length > 64) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;  // never a path of its own
    }
    char path[128];
    snprintf(path, sizeof path, "%s%.*s/dev", kTtyClass, static_cast<int>(length), name);
    char text[64];
    if (ReadSmallFile(path, text, sizeof text) > 0) {
        const char* p = text;
        unsigned long high = 0;
        unsigned long low = 0;
        if (Number(&p, &high) && *p++ == ':' && Number(&p, &low)) {
            *device = makedev(high, low);
            return true;
        }
    }
    snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(length), name);
    struct stat node;
    if (stat(path, &node) == 0 && S_ISCHR(node.st_mode)) {
        *device = node.st_rdev;
        return true;
    }
    return false;
}

// The consoles that the kernel writes its messages to, as it lists them
// ("tty0 ttyS0"); tty0 stands for the virtual terminal in front, which is
// looked up as well.
bool IsActiveConsole(dev_t device) {
    char list[512];
    if (ReadSmallFile(kConsoleList, list, sizeof list) <= 0) return false;
    const char* p = list;
    while (*p != 0) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        const char* name = p;
        while (*p != 0 && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        size_t length = static_cast<size_t>(p - name);
        if (length == 0) continue;
        dev_t console;
        if (TtyDevice(name, length, &console) && console == device) return true;
        if (length == 4 && strncmp(name, "tty0", 4) == 0) {
            char path[128];
            snprintf(path, sizeof path, "%stty0/active", kTtyClass);
            char front[64];
            if (ReadSmallFile(path, front, sizeof front) > 0) {
                size_t frontLength = strcspn(front, " \t\n");
                if (TtyDevice(front, frontLength, &console) && console == device) return true;
            }
        }
    }
    return false;
}

// This process's controlling terminal, from the seventh field of
// /proc/self/stat; false when it has none.
bool ControllingTerminal(dev_t* device) {
    char stat[1024];
    if (ReadSmallFile("/proc/self/stat", stat, sizeof stat) <= 0) return false;
    const char* p = strrchr(stat, ')');  // the name before it may hold anything
    if (p == nullptr) return false;
    ++p;
    // state, ppid, pgrp, session, tty_nr
    while (*p == ' ') ++p;
    if (*p == 0) return false;
    ++p;
    unsigned long value = 0;
    for (int field = 0; field < 4; ++field) {
        while (*p == ' ') ++p;
        if (*p == '-') ++p;  // a pid field is never negative, but skip a sign all the same
        if (!Number(&p, &value)) return false;
    }
    if (value == 0) return false;
    unsigned long high = (value >> 8) & 0xfff;
    unsigned long low = (value & 0xff) | ((value >> 12) & 0xfff00);
    *device = makedev(high, low);
    return true;
}

// Terminals that are someone's screen and keyboard, not a receiver's line:
// ours (by /dev/tty, as our controlling terminal, or as our standard input
// or output) and the system consoles.
bool IsRefusedTerminal(dev_t device) {
    if (device == makedev(5, 0) || device == makedev(5, 1)) return true;  // /dev/tty, /dev/console
    dev_t own;
    if (ControllingTerminal(&own) && own == device) return true;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat standard;
        if (fstat(fd, &standard) == 0 && S_ISCHR(standard.st_mode) && standard.st_rdev == device) return true;
    }
    return IsActiveConsole(device);
}

// Pseudo-terminal slaves: Unix 98 (majors 136 to 143) and the old BSD kind.
bool IsPseudoTerminal(dev_t device) {
    unsigned int kind = major(device);
    return (kind >= 136 && kind <= 143) || kind == 3;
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
        if (!PosixSettingsDirectoryUtf8(directory, sizeof directory)) return 0;
        if (!Append(path, capacity, &used, directory)) return 0;
    }
    return Append(path, capacity, &used, utf8);
}

// ---- Open ports --------------------------------------------------------------

const int kPortSlots = 8;
// How often a port that has gone is looked for again.
const uint64_t kReopenEveryMs = 1000;
// A read gathers for at most this long after the first byte, so that what
// it hands on is never older than about a second.
const uint64_t kLongestGatherUs = 1000000;

struct OpenPort {
    // The handle's descriptor, -1 while the slot is free. It stays the same
    // number when the port is reopened.
    std::atomic<int> fd{-1};
    // Set while the device is gone: the descriptor then holds a stand-in.
    std::atomic<int> lost{0};
    // The line time of one byte at the configured rate.
    std::atomic<uint32_t> byteUs{0};
    // As the line was before the first open; fixed until the close, so the
    // exit path may read them at any time.
    termios original;
    int originalExclusive;
    // The device path the name stood for, to open it again, and the name
    // (empty when it was too long to keep), to say which port failed.
    char path[PATH_MAX];
    wchar_t name[256];
    // Guarded by portsLock: the settings to apply again after a reopen,
    // and what says whether a pseudo-terminal can have come back.
    termios wanted;
    bool pseudoTerminal;
    bool viaLink;
    struct stat link;
    // The reader's own: the last read brought bytes; when to look again.
    int lineBusy;
    uint64_t nextAttemptMs;
};

OpenPort ports[kPortSlots];
pthread_mutex_t portsLock = PTHREAD_MUTEX_INITIALIZER;
// Set by PosixRestoreSerialPorts: the ports are given back and stay so.
std::atomic<int> portsReleased{0};
bool restoreRegistered = false;

// Why the last port asked for could not be opened or configured, as lines
// for standard error; empty once a port has been opened and configured.
// Guarded by portsLock.
char portFailure[2 * PATH_MAX + 1024];

// The first value line of settings.ini (the port
// line), its line end and trailing blanks taken off, the way the settings
// are read: a byte-order mark, comments and empty lines skipped. Only a
// regular file, and only its head, is read; false when there is none.
bool SettingsPortLine(char* line, size_t capacity) {
    char path[PATH_MAX];
    if (!PosixSettingsDirectoryUtf8(path, sizeof path - 16)) return false;
    strcat(path, "settings.ini");
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat file;
    char head[4096];
    size_t used = 0;
    if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
        while (used < sizeof head) {
            ssize_t n = read(fd, head + used, sizeof head - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<size_t>(n);
        }
    }
    close(fd);
    size_t at = used >= 3 && memcmp(head, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    while (at < used) {
        size_t end = at;
        while (end < used && head[end] != '\n') ++end;
        if (head[at] != '#' && head[at] != '\n' && head[at] != '\r') {
            while (end > at && (head[end - 1] == ' ' || head[end - 1] == '\r')) --end;
            size_t length = end - at;
            if (length + 1 > capacity || memchr(head + at, 0, length) != nullptr) return false;
            memcpy(line, head + at, length);
            line[length] = 0;
            return true;
        }
        at = end + 1;
    }
    return false;
}

// Keeps why the port named `name` (device `path`, when one was formed)
// failed; `step` is what failed ("opened", "configured"). When the port
// line of settings.ini is longer than the name, the name was cut short
// there, and that is said too: the cut name is the likeliest cause.
void KeepPortFailure(const wchar_t* name, const char* path, const char* step, const char* why) {
    char utf8[PATH_MAX];
    if (!PosixUtf8FromWide(name, utf8, sizeof utf8)) strcpy(utf8, "?");
    int length;
    if (path != nullptr && path[0] != 0) {
        length = snprintf(portFailure, sizeof portFailure, "the GPS port \"%s\" (%s) could not be %s: %s", utf8,
                          path, step, why);
    } else {
        length = snprintf(portFailure, sizeof portFailure, "the GPS port \"%s\" could not be %s: %s", utf8, step,
                          why);
    }
    if (length < 0 || static_cast<size_t>(length) >= sizeof portFailure) return;
    char line[1024];
    size_t nameLength = strlen(utf8);
    if (!SettingsPortLine(line, sizeof line) || strlen(line) <= nameLength || memcmp(line, utf8, nameLength) != 0)
        return;
    const char* device = strncmp(line, "/dev/", 5) == 0 && strchr(line + 5, '/') == nullptr ? line + 5 : nullptr;
    char* more = portFailure + length;
    size_t room = sizeof portFailure - static_cast<size_t>(length);
    if (device != nullptr && strlen(device) <= nameLength) {
        snprintf(more, room,
                 "\nsettings.ini names the port \"%s\", longer than a port name holds, so only \"%s\" was tried;"
                 " write \"%s\" there instead",
                 line, utf8, device);
    } else {
        snprintf(more, room,
                 "\nsettings.ini names the port \"%s\", longer than a port name holds, so only \"%s\" was tried;"
                 " make a short link beside vestrel (ln -s %s gps0) and write \"./gps0\" there instead",
                 line, utf8, line);
    }
}

OpenPort* FindPort(PortHandle port) {
    if (port < 0 || port > INT_MAX) return nullptr;
    for (OpenPort& open : ports) {
        if (open.fd.load(std::memory_order_acquire) == Fd(port)) return &open;
    }
    return nullptr;
}

// Only async-signal-safe calls.
void GiveBack(int fd, const termios& line, int exclusive) {
    WriteLine(fd, &line);
    ioctl(fd, exclusive != 0 ? TIOCEXCL : TIOCNXCL);
}

void RememberLink(OpenPort* open) {
    struct stat link;
    open->viaLink = lstat(open->path, &link) == 0 && S_ISLNK(link.st_mode);
    if (open->viaLink) open->link = link;
}

// A pseudo-terminal that has gone never comes back, and its number is soon
// given to another terminal: it is opened again only through a link that
// has been made anew since (a simulated receiver that started again).
bool LinkMadeAnew(const OpenPort* open) {
    struct stat link;
    if (!open->viaLink || lstat(open->path, &link) != 0 || !S_ISLNK(link.st_mode)) return false;
    return link.st_ino != open->link.st_ino || link.st_dev != open->link.st_dev ||
           link.st_ctim.tv_sec != open->link.st_ctim.tv_sec || link.st_ctim.tv_nsec != open->link.st_ctim.tv_nsec;
}

// Formats why an open failed into `why` (which may be null: nobody asks).
void Why(char* why, size_t capacity, const char* format, ...) {
    if (why == nullptr || capacity == 0) return;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(why, capacity, format, arguments);
    va_end(arguments);
}

const char* KindOfFile(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "no device";
}

// Why an open was refused for want of rights: the system's words and the
// group that may open the device (serial lines belong to "dialout").
void WhyNoAccess(char* why, size_t capacity, int error, const struct stat& named) {
    char buffer[1024];
    group entry;
    group* found = nullptr;
    if (getgrgid_r(named.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        Why(why, capacity, "%s (it may be opened by the members of group \"%s\")", strerror(error), found->gr_name);
    } else {
        Why(why, capacity, "%s", strerror(error));
    }
}

// Opens a serial device for this process alone, without blocking and
// without making it our controlling terminal; its line settings and
// exclusive flag as they were go to `before`. Whatever is no serial port,
// or is a terminal someone works at, is refused before it is opened. On
// failure the reason goes to `why` when one is given.
int OpenDevice(const char* path, termios* before, int* exclusiveBefore, dev_t* device, char* why,
               size_t whyCapacity) {
    struct stat named;
    if (stat(path, &named) != 0) {
        Why(why, whyCapacity, "%s", strerror(errno));
        return -1;
    }
    if (!S_ISCHR(named.st_mode)) {
        Why(why, whyCapacity, "it is %s, not a serial device", KindOfFile(named.st_mode));
        return -1;
    }
    if (IsRefusedTerminal(named.st_rdev)) {
        Why(why, whyCapacity,
            "it is a terminal in use (this program's own or a system console), not a receiver's line");
        return -1;
    }
    int fd;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES || error == EPERM) {
            WhyNoAccess(why, whyCapacity, error, named);
        } else {
            Why(why, whyCapacity, "%s", strerror(error));
        }
        return -1;
    }
    struct stat opened;
    // The name may have been pointed elsewhere since it was looked at.
    if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != named.st_rdev) {
        Why(why, whyCapacity, "it was replaced by another file while it was being opened");
        close(fd);
        return -1;
    }
    if (!ReadLine(fd, before)) {
        Why(why, whyCapacity, "it is no serial line (%s)", strerror(errno));
        close(fd);
        return -1;
    }
    // Used by nobody else: a port that another opener holds exclusively
    // is busy (the kernel lets privileged openers in, this test does not).
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        Why(why, whyCapacity, "another program holds it for its use alone (fuser -v %s shows which)", path);
        close(fd);
        return -1;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        Why(why, whyCapacity, "it cannot be taken for this program alone (%s)", strerror(errno));
        close(fd);
        return -1;
    }
    *exclusiveBefore = exclusive;
    *device = opened.st_rdev;
    return fd;
}

void RestoreAtExit() { PosixRestoreSerialPorts(); }

// The device is gone (hung up, unplugged, the other side of a pseudo-
// terminal closed): it is let go, so that it can come back under its name,
// and a stand-in keeps the handle's number from being given to anything
// else until it does.
void LosePort(OpenPort* open) {
    pthread_mutex_lock(&portsLock);
    int fd = open->fd.load();
    GiveBack(fd, open->original, open->originalExclusive);  // where the device still listens
    int standIn = eventfd(0, EFD_CLOEXEC);
    if (standIn >= 0) {
        dup3(standIn, fd, O_CLOEXEC);
        close(standIn);
    }
    open->lost.store(1);
    open->lineBusy = 0;
    open->nextAttemptMs = NowMs() + kReopenEveryMs;
    pthread_mutex_unlock(&portsLock);
}

// Looks for the port again, at most once a second (the wait is spent here,
// so a reader that keeps asking costs nothing). On success the handle
// reads the device again with the settings it had.
bool ReopenPort(OpenPort* open) {
    uint64_t now = NowMs();
    if (now < open->nextAttemptMs) SleepUs((open->nextAttemptMs - now) * 1000);
    open->nextAttemptMs = NowMs() + kReopenEveryMs;
    if (portsReleased.load() != 0) return false;

    pthread_mutex_lock(&portsLock);
    bool reopened = false;
    termios fresh;
    int freshExclusive = 0;
    dev_t device = 0;
    int fd = -1;
    if (!open->pseudoTerminal || LinkMadeAnew(open)) {
        fd = OpenDevice(open->path, &fresh, &freshExclusive, &device, nullptr, 0);
    }
    if (fd >= 0) {
        termios applied;
        speed_t wantedSpeed = cfgetospeed(&open->wanted);
        if (WriteLine(fd, &open->wanted) && ReadLine(fd, &applied) && cfgetospeed(&applied) == wantedSpeed &&
            dup3(fd, open->fd.load(), O_CLOEXEC) >= 0) {
            reopened = true;
            open->pseudoTerminal = IsPseudoTerminal(device);
            RememberLink(open);
            open->lineBusy = 0;
            open->lost.store(0);
        } else {
            GiveBack(fd, fresh, freshExclusive);
        }
        close(fd);
    }
    pthread_mutex_unlock(&portsLock);
    // The exit path may have run while the device was being set up; it
    // skipped the port while it was lost, so the port is given back here.
    if (reopened && portsReleased.load() != 0) GiveBack(open->fd.load(), open->original, open->originalExclusive);
    return reopened;
}

size_t Pending(int fd) {
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<size_t>(count);
}

uint64_t GatherUs(size_t bytes, uint32_t byteUs) {
    uint64_t us = static_cast<uint64_t>(bytes) * byteUs;
    return us < kLongestGatherUs ? us : kLongestGatherUs;
}

bool HungUp(int fd) {
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// One read of the port: waits for the first byte (none wakes the reader
// while the line is idle), sleeps for about the line time of what is still
// missing from a full area, then takes everything that has come with
// non-blocking reads (a tty read gives 64 bytes at most). While bytes keep
// coming the wait for the first byte is left out: the sleep alone paces the
// reader, one wake-up a block. `failed` is set when the device is gone.
long Gather(int fd, char* area, size_t capacity, uint32_t byteUs, int lineBusy, int* failed) {
    size_t pending = Pending(fd);
    bool slept = false;
    if (pending == 0 && lineBusy) {
        SleepUs(GatherUs(capacity, byteUs));
        slept = true;
        pending = Pending(fd);
    }
    bool dying = false;
    if (pending == 0) {
        slept = false;
        for (int attempt = 0;; ++attempt) {
            pollfd entry = {fd, POLLIN, 0};
            int ready = poll(&entry, 1, -1);
            if (ready < 0 && errno == EINTR) {
                if (attempt < 1000) continue;
                return 0;  // a storm of signals: no bytes this time
            }
            if (ready <= 0) {
                *failed = 1;
                return 0;
            }
            if ((entry.revents & POLLIN) == 0) {
                *failed = 1;  // a hang-up or an error with nothing left to read
                return 0;
            }
            dying = (entry.revents & (POLLHUP | POLLERR)) != 0;
            break;
        }
        pending = Pending(fd);
    }
    // Nothing more comes from a line that has hung up.
    if (!slept && !dying && pending < capacity) SleepUs(GatherUs(capacity - pending, byteUs));

    size_t total = 0;
    while (total < capacity) {
        ssize_t n = read(fd, area + total, capacity - total);
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // 0 from a line that waits for a byte is a hang-up; EIO, ENXIO and
        // ENODEV a device that has gone. (Settings that ask for no byte give 0
        // when empty: that is no failure.)
        if (n < 0 || HungUp(fd)) *failed = 1;
        break;
    }
    return static_cast<long>(total);
}

}  // namespace

void PosixRestoreSerialPorts() {
    portsReleased.store(1);
    for (OpenPort& open : ports) {
        int fd = open.fd.load(std::memory_order_acquire);
        if (fd < 0 || open.lost.load() != 0) continue;
        GiveBack(fd, open.original, open.originalExclusive);
    }
}

int PosixPortFailure(char* text, size_t capacity) {
    if (capacity == 0) return 0;
    pthread_mutex_lock(&portsLock);
    snprintf(text, capacity, "%s", portFailure);
    pthread_mutex_unlock(&portsLock);
    return text[0] != 0;
}

PortHandle PlatformOpenPort(const wchar_t* name) {
    if (name == nullptr) return kNoPort;
    char path[PATH_MAX];
    if (!DevicePath(name, path, sizeof path)) {
        pthread_mutex_lock(&portsLock);
        KeepPortFailure(name, nullptr, "opened",
                        name[0] == L'\0' ? "the port name is empty"
                                          : "the name stands for no device path (COM0, or too long)");
        pthread_mutex_unlock(&portsLock);
        return kNoPort;
    }

    pthread_mutex_lock(&portsLock);
    OpenPort* open = nullptr;
    for (OpenPort& slot : ports) {
        if (slot.fd.load() < 0) {
            open = &slot;
            break;
        }
    }
    int fd = -1;
    termios original;
    int exclusive = 0;
    dev_t device = 0;
    termios raw;
    char why[PATH_MAX + 256] = "";
    if (open != nullptr) {
        fd = OpenDevice(path, &original, &exclusive, &device, why, sizeof why);
    } else {
        snprintf(why, sizeof why, "this program has %d ports open already", kPortSlots);
    }
    if (fd >= 0 && !MakeRaw(fd, &raw)) {
        snprintf(why, sizeof why, "it does not take raw 8N1 (%s)", strerror(errno));
        GiveBack(fd, original, exclusive);
        close(fd);
        fd = -1;
    }
    if (fd < 0) KeepPortFailure(name, path, "opened", why);
    if (fd >= 0) {
        open->original = original;
        open->originalExclusive = exclusive;
        memcpy(open->path, path, sizeof open->path);
        if (wcslen(name) < sizeof open->name / sizeof open->name[0]) {
            wcscpy(open->name, name);
        } else {
            open->name[0] = L'\0';
        }
        open->wanted = raw;
        open->byteUs.store(ByteUs(raw));
        open->pseudoTerminal = IsPseudoTerminal(device);
        RememberLink(open);
        open->lineBusy = 0;
        open->nextAttemptMs = 0;
        open->lost.store(0);
        open->fd.store(fd, std::memory_order_release);
        if (!restoreRegistered) {
            restoreRegistered = true;
            std::atexit(RestoreAtExit);
        }
    }
    pthread_mutex_unlock(&portsLock);
    return fd >= 0 ? static_cast<PortHandle>(fd) : kNoPort;
}

namespace {

// Keeps why an open port's settings could not be read ("opened") or
// written ("configured").
void KeepSettingsFailure(PortHandle port, const char* step, const char* format, ...) {
    char why[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(why, sizeof why, format, arguments);
    va_end(arguments);
    pthread_mutex_lock(&portsLock);
    OpenPort* open = FindPort(port);
    if (open != nullptr) KeepPortFailure(open->name, open->path, step, why);
    pthread_mutex_unlock(&portsLock);
}

}  // namespace

int PlatformGetPortSettings(PortHandle port, PortSettings* settings) {
    if (port == kNoPort || settings == nullptr) return 0;
    termios line;
    if (!ReadLine(Fd(port), &line)) {
        KeepSettingsFailure(port, "opened", "its line settings cannot be read (%s)", strerror(errno));
        return 0;
    }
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
    if (!SpeedCode(settings->baudRate, &speed)) {
        KeepSettingsFailure(port, "configured",
                            "%ld is no baud rate a serial line takes here (4800, 9600, 19200, 38400, 57600, 115200, ...)",
                            static_cast<long>(settings->baudRate));
        return 0;
    }
    int fd = Fd(port);
    termios before;
    if (!ReadLine(fd, &before)) {
        KeepSettingsFailure(port, "configured", "its line settings cannot be read (%s)", strerror(errno));
        return 0;
    }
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
    if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0 || !WriteLine(fd, &line)) {
        KeepSettingsFailure(port, "configured", "the line refused %ld baud (%s)", static_cast<long>(settings->baudRate),
                             strerror(errno));
        return 0;
    }
    // tcsetattr succeeds when any part was taken; the rate must have been.
    termios after;
    if (!ReadLine(fd, &after) || cfgetospeed(&after) != speed) {
        WriteLine(fd, &before);
        KeepSettingsFailure(port, "configured", "the line did not take %ld baud",
                            static_cast<long>(settings->baudRate));
        return 0;
    }
    pthread_mutex_lock(&portsLock);
    OpenPort* open = FindPort(port);
    if (open != nullptr) {
        // What a reopened port gets again, and the pace of the reads.
        open->wanted = after;
        open->byteUs.store(ByteUs(after));
    }
    // The port asked for works: an earlier failure is history.
    portFailure[0] = 0;
    pthread_mutex_unlock(&portsLock);
    return 1;
}

long PlatformReadPort(PortHandle port, void* area, size_t capacity) {
    if (port == kNoPort) return -1;
    if (capacity == 0) return 0;
    OpenPort* open = FindPort(port);
    if (open != nullptr && open->lost.load() != 0 && !ReopenPort(open)) return -1;
    int fd = Fd(port);
    uint32_t byteUs;
    if (open != nullptr) {
        byteUs = open->byteUs.load();
    } else {
        termios line;
        byteUs = ReadLine(fd, &line) ? ByteUs(line) : ByteUs(termios{});
    }
    int failed = 0;
    long count = Gather(fd, static_cast<char*>(area), capacity, byteUs, open != nullptr && open->lineBusy, &failed);
    if (open != nullptr) {
        open->lineBusy = count > 0;
        if (failed) LosePort(open);
    }
    if (count > 0) return count;
    return failed ? -1 : 0;
}

void PlatformClosePort(PortHandle port) {
    if (port == kNoPort) return;
    int fd = Fd(port);
    pthread_mutex_lock(&portsLock);
    OpenPort* open = FindPort(port);
    if (open != nullptr) {
        if (open->lost.load() == 0) GiveBack(fd, open->original, open->originalExclusive);
        open->fd.store(-1, std::memory_order_release);
    } else {
        // The exclusive mark outlives this descriptor on a pseudo-terminal
        // whose other side stays open, so it is taken off first.
        ioctl(fd, TIOCNXCL);
    }
    close(fd);
    pthread_mutex_unlock(&portsLock);
}

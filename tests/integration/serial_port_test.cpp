// The serial port on pseudo-terminals: names, exclusive use, line settings,
// reads, a line that hangs up and comes back, the devices refused, and the
// line given back on close and at exit. Real serial devices (ttyS*) and the
// machine's consoles are never opened: where a COM name or a console must
// be met, a private /dev or a private console list leads to pseudo-terminals.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gps/gps_port.h"
#include "gps/gps_state.h"
#include "integration_helpers.h"
#include "platform/platform.h"
#include "platform/posix/posix_serial_port.h"
#include "shell/status_log.h"

namespace {

struct Pty {
    int master = -1;
    std::string slave;
};

Pty OpenPty() {
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) return pty;
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) == 0) pty.slave = name;
    return pty;
}

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

int SetRate(PortHandle port, int32_t rate) {
    PortSettings settings;
    if (!PlatformGetPortSettings(port, &settings)) return 0;
    settings.length = 28;
    settings.baudRate = rate;
    return PlatformSetPortSettings(port, &settings);
}

bool SameLine(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetospeed(&a) == cfgetospeed(&b) &&
           cfgetispeed(&a) == cfgetispeed(&b);
}

int Exclusive(int fd) {
    int exclusive = -1;
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) return -1;
    return exclusive;
}

// A thread's voluntary context switches: how often it has gone to sleep.
long VoluntarySwitches(long tid) {
    std::string status = ReadWholeFile("/proc/self/task/" + std::to_string(tid) + "/status");
    size_t at = status.find("voluntary_ctxt_switches:");
    if (at == std::string::npos) return -1;
    return atol(status.c_str() + at + strlen("voluntary_ctxt_switches:"));
}

// Points the link at `target` in one step, as a receiver's tool does.
bool Relink(const std::string& link, const std::string& target) {
    std::string temporary = link + ".new";
    unlink(temporary.c_str());
    return symlink(target.c_str(), temporary.c_str()) == 0 && rename(temporary.c_str(), link.c_str()) == 0;
}

// Waits until the port holds `count` bytes unread.
bool WaitPending(int fd, int count) {
    for (uint64_t deadline = TestNowMs() + 5000; TestNowMs() < deadline; usleep(5000)) {
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) == 0 && pending >= count) return true;
    }
    return false;
}

std::string ExecutableDirectory() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = 0;
    std::string directory(exe);
    return directory.substr(0, directory.rfind('/') + 1);
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        pty = OpenPty();
        ASSERT_GE(pty.master, 0);
        ASSERT_FALSE(pty.slave.empty());
    }
    void TearDown() override {
        if (port != kNoPort) PlatformClosePort(port);
        if (pty.master >= 0) close(pty.master);
    }
    void OpenByPath() {
        port = PlatformOpenPort(Wide(pty.slave).c_str());
        ASSERT_NE(port, kNoPort);
    }
    termios Line() {
        termios line{};
        EXPECT_EQ(tcgetattr(static_cast<int>(port), &line), 0);
        return line;
    }
    Pty pty;
    PortHandle port = kNoPort;
};

TEST_F(SerialPortTest, OpensRawByPathAndRelativeName) {
    OpenByPath();
    termios line = Line();
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    // A wait is for one byte: one that asks for more is woken by every byte.
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 0);
    EXPECT_NE(fcntl(static_cast<int>(port), F_GETFD) & FD_CLOEXEC, 0);
    PlatformClosePort(port);
    port = kNoPort;

    // A name with '/' that is relative is taken from the executable's
    // directory, as settings.ini is, wherever the process stands: here a
    // path from that directory up to the root and down to a link in a
    // scratch directory, which is also the working directory.
    ScratchDirectory scratch = MakeScratch();
    ASSERT_FALSE(scratch.path.empty());
    ASSERT_EQ(symlink(pty.slave.c_str(), (scratch.path + "/gps").c_str()), 0);
    std::string up = ".";
    std::string directory = ExecutableDirectory();
    for (size_t i = 1; i + 1 < directory.size(); ++i) {
        if (directory[i] == '/') up += "/..";
    }
    up += "/..";
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(scratch.path.c_str()), 0);
    port = PlatformOpenPort(Wide(up + scratch.path + "/gps").c_str());
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_NE(port, kNoPort) << up + scratch.path + "/gps";
    RemoveScratch(scratch);
    EXPECT_EQ(PlatformOpenPort(L"/dev/vestrel-no-such-port"), kNoPort);
    EXPECT_EQ(PlatformOpenPort(L""), kNoPort);
}

// A second opener fails as the no-sharing open does, whether or not it is
// privileged; a port that was closed can be opened again even though the
// pseudo-terminal's other side stayed open all along.
TEST_F(SerialPortTest, SecondOpenFailsUntilTheFirstCloses) {
    OpenByPath();
    EXPECT_EQ(PlatformOpenPort(Wide(pty.slave).c_str()), kNoPort);
    PlatformClosePort(port);
    port = kNoPort;
    OpenByPath();
}

TEST_F(SerialPortTest, SettingsRoundTripChangesOnlyTheRate) {
    OpenByPath();
    PortSettings settings;
    memset(&settings, 0xA5, sizeof settings);
    ASSERT_EQ(PlatformGetPortSettings(port, &settings), 1);
    termios before = Line();

    settings.length = 28;
    settings.baudRate = 4800;
    ASSERT_EQ(PlatformSetPortSettings(port, &settings), 1);
    termios after = Line();
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B4800));
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B4800));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX), before.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX));
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);

    PortSettings reread;
    ASSERT_EQ(PlatformGetPortSettings(port, &reread), 1);
    EXPECT_EQ(reread.baudRate, 4800);

    // Other standard rates are taken too.
    for (int32_t rate : {9600, 38400, 115200, 4000000}) {
        settings.baudRate = rate;
        EXPECT_EQ(PlatformSetPortSettings(port, &settings), 1) << rate;
        ASSERT_EQ(PlatformGetPortSettings(port, &reread), 1);
        EXPECT_EQ(reread.baudRate, rate);
    }
}

// An unsupported rate fails the write and leaves the line as it was: never
// B0, which would hang it up; bytes still come through.
TEST_F(SerialPortTest, UnsupportedRateFailsAndKeepsTheLine) {
    OpenByPath();
    PortSettings settings;
    ASSERT_EQ(PlatformGetPortSettings(port, &settings), 1);
    settings.length = 28;
    settings.baudRate = 4800;
    ASSERT_EQ(PlatformSetPortSettings(port, &settings), 1);
    for (int32_t rate : {0, -4800, 1234, 4801, INT32_MAX}) {
        settings.baudRate = rate;
        EXPECT_EQ(PlatformSetPortSettings(port, &settings), 0) << rate;
        termios line = Line();
        EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B4800)) << rate;
    }
    ASSERT_EQ(write(pty.master, "$GPRMC*", 7), 7);
    char area[16];
    EXPECT_EQ(PlatformReadPort(port, area, sizeof area), 7);
}

TEST(SerialPortNoPortTest, SettingsFailWithoutAPort) {
    PortSettings settings{};
    EXPECT_EQ(PlatformGetPortSettings(kNoPort, &settings), 0);
    settings.baudRate = 4800;
    EXPECT_EQ(PlatformSetPortSettings(kNoPort, &settings), 0);
    char area[4];
    EXPECT_EQ(PlatformReadPort(kNoPort, area, sizeof area), -1);
}

// A read waits for the first byte and then gives what has arrived, without
// waiting for the area to fill.
TEST_F(SerialPortTest, ReadWaitsForBytesAndGivesWhatCame) {
    OpenByPath();
    const char sentence[] = "$GPGGA,123519,4807.038,N*47\r\n";
    std::atomic<long> count{-2};
    char area[512];
    std::thread reader([&] { count.store(PlatformReadPort(port, area, sizeof area)); });
    usleep(100000);
    EXPECT_EQ(count.load(), -2) << "the read did not wait for bytes";
    ASSERT_EQ(write(pty.master, sentence, sizeof sentence - 1), static_cast<ssize_t>(sizeof sentence - 1));
    reader.join();
    ASSERT_EQ(count.load(), static_cast<long>(sizeof sentence - 1));
    EXPECT_EQ(std::string(area, sizeof sentence - 1), sentence);
}

// The port opener on the real port: a rate the line refuses and a name
// that names nothing each end with their message and give Start back; the
// refused port is closed again.
TEST_F(SerialPortTest, TheOpenerReportsEachFailureAndGivesStartBack) {
    struct Case {
        std::wstring name;
        int32_t rate;
        const wchar_t* message;
    };
    const Case cases[] = {
        {Wide(pty.slave), 1234, L"Can't configure GPS-port!"},
        {L"/dev/vestrel-no-such-port", 4800, L"Can't open GPS-port!"},
    };
    for (const Case& c : cases) {
        PlatformReplaceLog(mainDialog, L"");
        startEnabled = 0;
        EXPECT_EQ(OpenGpsPort(c.name.c_str(), c.rate), kNoPort);
        wchar_t log[128];
        PlatformReadLog(mainDialog, log, 128);
        EXPECT_EQ(std::wstring(log), c.message);
        EXPECT_EQ(startEnabled.load(), 1);
    }
    OpenByPath();  // the refused port was closed: it opens again
}

// A receiver's bytes come a few at a time at 4800 baud (about 2 ms each);
// the reader must still see each sentence whole.
TEST_F(SerialPortTest, AStreamAtLineSpeedReachesTheReaderWhole) {
    ASSERT_EQ(StartGpsReader(Wide(pty.slave).c_str(), 4800), 1);
    const std::string stream =
        "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
        "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
    for (char c : stream) {
        ASSERT_EQ(write(pty.master, &c, 1), 1);
        usleep(2000);
    }
    double latitude = 0;
    double longitude = 0;
    double speed = 0;
    uint8_t valid = 0;
    for (uint64_t deadline = TestNowMs() + 3000; TestNowMs() < deadline;) {
        GetGpsFix(&latitude, &longitude, &speed, &valid);
        if (valid != 0 && latitude != 0.0) break;
        usleep(20000);
    }
    EXPECT_EQ(valid, 1);
    EXPECT_NEAR(latitude, 48.1173, 1e-9);
    EXPECT_NEAR(longitude, 11.5166666667, 1e-9);
    EXPECT_NEAR(speed, 22.4, 1e-5);
}

// One read takes everything that has come, up to the area's size; the
// rest is left for the next read.
TEST_F(SerialPortTest, AReadTakesAllThatCameUpToTheAreasSize) {
    OpenByPath();
    std::string stream;
    for (int i = 0; stream.size() < 700; ++i) stream += "$GPGSV,3,1,10,02,62,048,44," + std::to_string(i) + "*70\r\n";
    stream.resize(700);
    ASSERT_EQ(write(pty.master, stream.data(), stream.size()), 700);
    ASSERT_TRUE(WaitPending(static_cast<int>(port), 700));
    char area[512];
    ASSERT_EQ(PlatformReadPort(port, area, sizeof area), 512);
    EXPECT_EQ(std::string(area, 512), stream.substr(0, 512));
    ASSERT_EQ(PlatformReadPort(port, area, sizeof area), 188);
    EXPECT_EQ(std::string(area, 188), stream.substr(512));
}

// Bytes that come at a line's pace are gathered into few reads: after the
// first byte a read lets about the line time of a full area pass, instead
// of returning every 64 bytes (400 bytes would take 7 reads).
TEST_F(SerialPortTest, ALinesTrickleIsGatheredIntoFewReads) {
    OpenByPath();
    ASSERT_EQ(SetRate(port, 4800), 1);
    std::string stream;
    for (int i = 0; stream.size() < 400; ++i) stream += "$GPGGA,123519," + std::to_string(i) + ",N*47\r\n";
    stream.resize(400);
    std::thread writer([&] {
        for (size_t at = 0; at < stream.size(); at += 8) {
            if (write(pty.master, stream.data() + at, 8) != 8) return;
            usleep(16000);  // 8 bytes in about their line time at 4800 baud
        }
    });
    std::string received;
    int reads = 0;
    char area[512];
    while (received.size() < stream.size() && reads < 50) {
        long n = PlatformReadPort(port, area, sizeof area);
        if (n <= 0) break;
        received.append(area, static_cast<size_t>(n));
        ++reads;
    }
    writer.join();
    EXPECT_EQ(received, stream);
    EXPECT_LE(reads, 3);
}

// A read on a silent line sleeps until a byte comes: nothing wakes it in
// the meantime, so an idle receiver costs nothing.
TEST_F(SerialPortTest, ASilentLineNeverWakesTheReader) {
    OpenByPath();
    ASSERT_EQ(SetRate(port, 4800), 1);
    std::atomic<long> tid{0};
    std::atomic<long> count{-2};
    std::thread reader([&] {
        tid.store(syscall(SYS_gettid));
        char area[512];
        count.store(PlatformReadPort(port, area, sizeof area));
    });
    for (int i = 0; i < 500 && tid.load() == 0; ++i) usleep(10000);
    usleep(300000);  // well into its wait
    long before = VoluntarySwitches(tid.load());
    usleep(2000000);
    long after = VoluntarySwitches(tid.load());
    EXPECT_EQ(count.load(), -2) << "the read ended without bytes";
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, 1) << "the reader was woken while the line was silent";
    ASSERT_EQ(write(pty.master, "$*", 2), 2);
    reader.join();
    EXPECT_EQ(count.load(), 2);
}

// The line is given back its own settings and exclusive flag when the port
// is closed, when the process ends while a read waits on it, and by the
// restore call that a fatal-signal handler makes.
TEST_F(SerialPortTest, TheLineIsGivenBackOnCloseAndAtExit) {
    int watch = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    termios own;
    ASSERT_EQ(tcgetattr(watch, &own), 0);
    own.c_lflag |= ICANON | ECHO;
    own.c_cc[VMIN] = 3;
    cfsetispeed(&own, B9600);
    cfsetospeed(&own, B9600);
    ASSERT_EQ(tcsetattr(watch, TCSANOW, &own), 0);
    ASSERT_EQ(tcgetattr(watch, &own), 0);

    enum Ending { kClose, kExitWhileReading, kRestoreCall };
    for (Ending ending : {kClose, kExitWhileReading, kRestoreCall}) {
        int code = RunInChild([&]() -> int {
            PortHandle opened = PlatformOpenPort(Wide(pty.slave).c_str());
            if (opened == kNoPort) return 1;
            if (!SetRate(opened, 4800)) return 2;
            termios changed;
            if (tcgetattr(watch, &changed) != 0 || SameLine(changed, own)) return 3;
            if (Exclusive(watch) != 1) return 4;
            switch (ending) {
                case kClose:
                    PlatformClosePort(opened);
                    return 0;
                case kExitWhileReading:
                    std::thread([opened] {
                        char area[64];
                        PlatformReadPort(opened, area, sizeof area);
                    }).detach();
                    usleep(200000);
                    exit(0);
                case kRestoreCall:
                    PosixRestoreSerialPorts();
                    return 0;  // and leaves without the exit handlers
            }
            return 5;
        });
        EXPECT_EQ(code, 0) << "ending " << ending;
        termios after;
        ASSERT_EQ(tcgetattr(watch, &after), 0);
        EXPECT_TRUE(SameLine(after, own)) << "ending " << ending;
        EXPECT_EQ(Exclusive(watch), 0) << "ending " << ending;
    }
    close(watch);
}

// A line that hangs up (a receiver unplugged, the other side of a
// pseudo-terminal closed) is let go and looked for again by name about
// once a second; once it is back, the same handle reads it with the same
// settings, for this process alone. Meanwhile reads fail without keeping a
// processor busy. Closed, the line gets the settings back that it had
// before the first open.
TEST(SerialPortReopenTest, AHungUpLineIsOpenedAgainByName) {
    ScratchDirectory scratch = MakeScratch();
    ASSERT_FALSE(scratch.path.empty());
    const std::string link = scratch.path + "/gps";
    Pty first = OpenPty();
    ASSERT_FALSE(first.slave.empty());
    termios original;
    {
        int look = open(first.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(look, 0);
        ASSERT_EQ(tcgetattr(look, &original), 0);
        close(look);
    }
    ASSERT_TRUE(Relink(link, first.slave));
    PortHandle port = PlatformOpenPort(Wide(link).c_str());
    ASSERT_NE(port, kNoPort);
    ASSERT_EQ(SetRate(port, 4800), 1);
    const int fd = static_cast<int>(port);
    termios configured;
    ASSERT_EQ(tcgetattr(fd, &configured), 0);
    char area[512];
    ASSERT_EQ(write(first.master, "$GPRMC*\r\n", 9), 9);
    ASSERT_EQ(PlatformReadPort(port, area, sizeof area), 9);

    close(first.master);
    timespec cpuBefore;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    uint64_t lostAt = TestNowMs();
    EXPECT_EQ(PlatformReadPort(port, area, sizeof area), -1);
    EXPECT_EQ(isatty(fd), 0) << "the line that went is still held";
    EXPECT_EQ(PlatformReadPort(port, area, sizeof area), -1);

    // The receiver comes back under the same name.
    Pty second = OpenPty();
    ASSERT_FALSE(second.slave.empty());
    int watch = open(second.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    termios raw;
    ASSERT_EQ(tcgetattr(watch, &raw), 0);
    cfmakeraw(&raw);  // so that what it sends before it is opened stays as sent
    ASSERT_EQ(tcsetattr(watch, TCSANOW, &raw), 0);
    fcntl(second.master, F_SETFL, fcntl(second.master, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(Relink(link, second.slave));
    const std::string sentence = "$GPGGA,1*\r\n";
    long n = -1;
    int failed = 0;
    for (uint64_t deadline = TestNowMs() + 15000; TestNowMs() < deadline && n <= 0;) {
        if (write(second.master, sentence.data(), sentence.size()) < 0) break;
        n = PlatformReadPort(port, area, sizeof area);
        if (n < 0) ++failed;
    }
    uint64_t outageMs = TestNowMs() - lostAt;
    timespec cpuAfter;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    ASSERT_GT(n, 0) << "the line was not opened again";
    EXPECT_EQ(std::string(area, sentence.size()), sentence);
    EXPECT_LE(failed, static_cast<int>(outageMs / 500) + 2) << "the reads came back at once while the line was gone";
    double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1000.0 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 200.0) << "over " << outageMs << " ms";

    termios line;
    ASSERT_EQ(tcgetattr(fd, &line), 0);
    EXPECT_TRUE(SameLine(line, configured));
    EXPECT_EQ(Exclusive(watch), 1);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    PlatformClosePort(port);
    termios after;
    ASSERT_EQ(tcgetattr(watch, &after), 0);
    EXPECT_TRUE(SameLine(after, original));
    EXPECT_EQ(Exclusive(watch), 0);
    close(watch);
    close(second.master);
    RemoveScratch(scratch);
}

// Unplugged: once the other side is gone, every read fails. A pseudo-terminal
// named by its own node never comes back (its number goes to the next
// terminal made), so it is not opened again.
TEST_F(SerialPortTest, ReadsFailAfterTheOtherSideCloses) {
    OpenByPath();
    close(pty.master);
    pty.master = -1;
    int code = RunInChild([&] {
        char area[64];
        for (int i = 0; i < 3; ++i) {
            if (PlatformReadPort(port, area, sizeof area) != -1) return 1;
        }
        return 0;
    }, 5000);
    EXPECT_EQ(code, 0) << "-1 means the reads hung";
}

// COM names and bare device names, in a private /dev whose entries lead to
// pseudo-terminals, so no real serial device is touched.
TEST(SerialPortNamesTest, ComAndDeviceNamesMapIntoDev) {
    struct Case {
        const wchar_t* name;
        const char* device;  // the entry under /dev it must open
    };
    const Case cases[] = {
        {L"COM1:", "ttyS0"}, {L"com3", "ttyS2"}, {L"Com12:", "ttyS11"}, {L"ttyUSB0", "ttyUSB0"}, {L"ttyACM0", "ttyACM0"},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    Pty ptys[count];
    for (Pty& pty : ptys) {
        pty = OpenPty();
        ASSERT_FALSE(pty.slave.empty());
    }
    int code = RunInChild([&]() -> int {
        if (unshare(CLONE_NEWNS) != 0) return 10;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        // Each slave stays reachable through a descriptor kept open here.
        int slaves[count];
        for (size_t i = 0; i < count; ++i) {
            slaves[i] = open(ptys[i].slave.c_str(), O_RDWR | O_NOCTTY);
            if (slaves[i] < 0) return 12;
        }
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return 13;
        for (size_t i = 0; i < count; ++i) {
            std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(slaves[i]);
            if (symlink(target.c_str(), (std::string("/dev/") + cases[i].device).c_str()) != 0) return 14;
        }
        for (size_t i = 0; i < count; ++i) {
            PortHandle port = PlatformOpenPort(cases[i].name);
            if (port == kNoPort) return 20 + static_cast<int>(i);
            struct stat opened;
            struct stat expected;
            if (fstat(static_cast<int>(port), &opened) != 0 || fstat(slaves[i], &expected) != 0 ||
                opened.st_rdev != expected.st_rdev) {
                return 40 + static_cast<int>(i);
            }
            PlatformClosePort(port);
        }
        // There is no COM0, and a COM name with more behind it is a device name.
        if (PlatformOpenPort(L"COM0:") != kNoPort) return 60;
        if (PlatformOpenPort(L"COM1:x") != kNoPort) return 61;
        return 0;
    });
    EXPECT_EQ(code, 0) << "10-14: the private /dev could not be set up; 20+i: case i did not open; "
                          "40+i: case i opened the wrong device";
    for (Pty& pty : ptys) close(pty.master);
}

bool WriteText(const std::string& path, const std::string& text) {
    std::string directory = path.substr(0, path.rfind('/'));
    mkdir(directory.c_str(), 0755);
    return WriteFile(path, text);
}

std::string DeviceNumbers(const std::string& path) {
    struct stat node;
    if (stat(path.c_str(), &node) != 0) return "";
    return std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev)) + "\n";
}

// The opener takes only a line that no one works at. Refused, before they
// are opened (their lines stay as they were): this process's terminal (as
// "tty", as the controlling terminal, as standard input), the system
// consoles of the kernel's list (a private one here: a console by its class
// entry, tty0 standing for the terminal in front, a COM name that leads to a
// listed console), and whatever is no terminal. A pseudo-terminal of no
// one's is taken.
TEST(SerialPortRefusalTest, OnlyALineNoOneWorksAtIsTaken) {
    enum { kOwn, kStdin, kConsole, kFront, kComConsole, kFree, kPtyCount };
    Pty ptys[kPtyCount];
    for (Pty& pty : ptys) {
        pty = OpenPty();
        ASSERT_FALSE(pty.slave.empty());
    }
    ScratchDirectory scratch = MakeScratch();
    ASSERT_FALSE(scratch.path.empty());
    ASSERT_TRUE(WriteFile(scratch.path + "/plain", "$GPGGA*\r\n"));
    ASSERT_EQ(mkfifo((scratch.path + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((scratch.path + "/directory").c_str(), 0700), 0);
    struct Row {
        std::wstring name;
        int pty;  // the pseudo-terminal it leads to, or -1
        bool taken;
    };
    const Row rows[] = {
        {L"tty", kOwn, false},
        {Wide(ptys[kOwn].slave), kOwn, false},
        {Wide(ptys[kStdin].slave), kStdin, false},
        {Wide(ptys[kConsole].slave), kConsole, false},
        {Wide(ptys[kFront].slave), kFront, false},
        {L"/dev/console", -1, false},
        {L"/dev/null", -1, false},
        {Wide(scratch.path + "/plain"), -1, false},
        {Wide(scratch.path + "/fifo"), -1, false},
        {Wide(scratch.path + "/directory"), -1, false},
        {Wide(ptys[kFree].slave), kFree, true},
    };
    const int rowCount = sizeof rows / sizeof rows[0];
    int code = RunInChild([&]() -> int {
        if (unshare(CLONE_NEWNS) != 0) return 1;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
        // A new session takes the first terminal it opens as its own.
        if (setsid() < 0) return 3;
        int own = open(ptys[kOwn].slave.c_str(), O_RDWR);
        if (own < 0 || tcgetsid(own) != getpid()) return 4;
        int watch[kPtyCount];
        termios before[kPtyCount];
        for (int i = 0; i < kPtyCount; ++i) {
            watch[i] = open(ptys[i].slave.c_str(), O_RDWR | O_NOCTTY);
            if (watch[i] < 0 || tcgetattr(watch[i], &before[i]) != 0) return 5;
        }
        if (dup2(watch[kStdin], 0) != 0) return 6;
        if (mount("tmpfs", "/sys/class/tty", "tmpfs", 0, "mode=755") != 0) return 7;
        const std::string sys = "/sys/class/tty/";
        if (!WriteText(sys + "console/active", "ttyVC0 tty0 ttyS0\n") ||
            !WriteText(sys + "ttyVC0/dev", DeviceNumbers(ptys[kConsole].slave)) ||
            !WriteText(sys + "tty0/active", "ttyVC7\n") || !WriteText(sys + "ttyVC7/dev", DeviceNumbers(ptys[kFront].slave))) {
            return 8;
        }
        auto untouched = [&](int pty) {
            termios now;
            return pty < 0 || (tcgetattr(watch[pty], &now) == 0 && SameLine(now, before[pty]) && Exclusive(watch[pty]) == 0);
        };
        for (int r = 0; r < rowCount; ++r) {
            PortHandle port = PlatformOpenPort(rows[r].name.c_str());
            if ((port != kNoPort) != rows[r].taken) return 20 + r;
            if (port != kNoPort) PlatformClosePort(port);
            if (!untouched(rows[r].pty)) return 50 + r;
        }
        // The console list names ttyS0, which has no class entry here: the
        // node of that name counts, and COM1 leads to it.
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return 9;
        std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(watch[kComConsole]);
        if (symlink(target.c_str(), "/dev/ttyS0") != 0) return 10;
        if (PlatformOpenPort(L"COM1:") != kNoPort) return 80;
        if (!untouched(kComConsole)) return 81;
        return 0;
    });
    EXPECT_EQ(code, 0) << "1-10: the child's setting could not be made; 20+r: row r taken or refused wrongly; "
                          "50+r: row r's line was touched; 80, 81: COM1 to a console";
    for (Pty& pty : ptys) close(pty.master);
    RemoveScratch(scratch);
}

}  // namespace

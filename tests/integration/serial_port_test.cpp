// The serial port on pseudo-terminals: names, exclusive use, line settings,
// reads. Real serial devices (ttyS*) are never opened: where a COM name
// must open something, a private /dev holds links to pseudo-terminals.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gps/gps_port.h"
#include "gps/gps_state.h"
#include "integration_helpers.h"
#include "platform/platform.h"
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
    EXPECT_EQ(line.c_cc[VMIN], 255);  // a burst, or what came before 0.1 s of quiet
    EXPECT_EQ(line.c_cc[VTIME], 1);
    // Reads block again after the open.
    EXPECT_EQ(fcntl(static_cast<int>(port), F_GETFL) & O_NONBLOCK, 0);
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

    // A regular file is no port.
    ASSERT_TRUE(WriteFile(scratch.path + "/plain", "$GPGGA*\r\n"));
    EXPECT_EQ(PlatformOpenPort(Wide(scratch.path + "/plain").c_str()), kNoPort);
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

// Unplugged: once the other side is gone, every read fails at once.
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

}  // namespace

// The serial port of the Win32 layer on COM1, which the harness maps to a
// pseudo-terminal that it feeds from 127.0.0.1 (VESTREL_PTY_FEED_PORT).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tests/win32/peer_connection.h"

namespace {

// Asks the harness to end the pseudo-terminal ("drop") or to make it
// again at the same link ("restore"); gives its answer.
std::string PtyControl(const char* word) {
    SOCKET control = ConnectToPeer(PeerPort("VESTREL_PTY_CONTROL_PORT"));
    if (control == INVALID_SOCKET) return "no control";
    DWORD limit = 30000;
    setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    std::string line = std::string(word) + "\n";
    std::string answer;
    if (SendAll(control, line.data(), static_cast<int>(line.size()))) {
        char c;
        while (answer.size() < 32 && recv(control, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
    closesocket(control);
    return answer;
}

class Win32SerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(PeerPort("VESTREL_PTY_FEED_PORT"), 0) << "run through with_com1_pty.sh";
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override {
        if (feed != INVALID_SOCKET) closesocket(feed);
        if (port != kNoPort) PlatformClosePort(port);
        WSACleanup();
    }
    // Opens COM1 at 4800 and connects to the pseudo-terminal's feed.
    void OpenFed() {
        port = PlatformOpenPort(L"COM1:");
        ASSERT_NE(port, kNoPort);
        PortSettings line;
        ASSERT_EQ(PlatformGetPortSettings(port, &line), 1);
        line.baudRate = 4800;
        ASSERT_EQ(PlatformSetPortSettings(port, &line), 1);
        feed = ConnectToPeer(PeerPort("VESTREL_PTY_FEED_PORT"));
        ASSERT_NE(feed, INVALID_SOCKET);
    }
    // Reads until `wanted` bytes have come, at most `reads` reads.
    std::string ReadUpTo(size_t wanted, int reads, int* used) {
        std::string bytes;
        char area[513];
        *used = 0;
        while (bytes.size() < wanted && *used < reads) {
            long count = PlatformReadPort(port, area, 512);
            ++*used;
            if (count < 0) break;
            bytes.append(area, static_cast<size_t>(count));
        }
        return bytes;
    }
    PortHandle port = kNoPort;
    SOCKET feed = INVALID_SOCKET;
};

TEST_F(Win32SerialPort, OpensByEachFormOfItsNameAndOnlyARealPortHasSettings) {
    for (const wchar_t* name : {L"COM1:", L"COM1", L"com1", L"\\\\.\\COM1"}) {
        port = PlatformOpenPort(name);
        ASSERT_NE(port, kNoPort);
        PortSettings line;
        EXPECT_EQ(PlatformGetPortSettings(port, &line), 1);
        EXPECT_EQ(line.length, 28u);
        PlatformClosePort(port);
        port = kNoPort;
    }
    EXPECT_EQ(PlatformOpenPort(L"Z:\\no\\such\\port"), kNoPort);
    EXPECT_EQ(PlatformOpenPort(L""), kNoPort);
    PortSettings line;
    EXPECT_EQ(PlatformGetPortSettings(kNoPort, &line), 0);

    // A file opens, but it is no port: reading its settings fails (116).
    wchar_t file[MAX_PATH];
    wchar_t directory[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, directory), 0u);
    ASSERT_NE(GetTempFileNameW(directory, L"vst", 0, file), 0u);
    PortHandle notAPort = PlatformOpenPort(file);
    if (notAPort != kNoPort) {
        EXPECT_EQ(PlatformGetPortSettings(notAPort, &line), 0);
        PlatformClosePort(notAPort);
    }
    DeleteFileW(file);
}

TEST_F(Win32SerialPort, SettingsRoundTripAndNonStandardRatesAreRefused) {
    port = PlatformOpenPort(L"COM1:");
    ASSERT_NE(port, kNoPort);
    PortSettings before;
    ASSERT_EQ(PlatformGetPortSettings(port, &before), 1);
    for (int32_t rate : {9600, 4800, 115200, 4800}) {
        PortSettings line = before;
        line.length = 28;
        line.baudRate = rate;
        ASSERT_EQ(PlatformSetPortSettings(port, &line), 1) << rate;
        PortSettings after;
        ASSERT_EQ(PlatformGetPortSettings(port, &after), 1);
        EXPECT_EQ(after.baudRate, rate);
        // Everything but the rate comes back as the port reported it.
        EXPECT_EQ(memcmp(after.reserved, before.reserved, 28 - 8), 0) << rate;
    }
    // Wine's own SetCommState would take each of these.
    for (int32_t rate : {1234, 0, -1, 4801, 14401, 2147483647}) {
        PortSettings line = before;
        line.baudRate = rate;
        EXPECT_EQ(PlatformSetPortSettings(port, &line), 0) << rate;
        PortSettings after;
        ASSERT_EQ(PlatformGetPortSettings(port, &after), 1);
        EXPECT_EQ(after.baudRate, 4800) << "after " << rate;
    }
}

// SetCommState sets the rate first and then fails at a byte size it cannot
// make: the line must not be left at the new rate.
TEST_F(Win32SerialPort, SettingsRefusedPartWayLeaveTheLineAsItWas) {
    port = PlatformOpenPort(L"COM1:");
    ASSERT_NE(port, kNoPort);
    PortSettings before;
    ASSERT_EQ(PlatformGetPortSettings(port, &before), 1);
    before.baudRate = 4800;
    ASSERT_EQ(PlatformSetPortSettings(port, &before), 1);
    for (BYTE byteSize : {BYTE(9), BYTE(3)}) {
        PortSettings line = before;
        line.baudRate = 9600;
        DCB dcb;
        memcpy(&dcb, &line, sizeof dcb);
        dcb.ByteSize = byteSize;
        memcpy(&line, &dcb, sizeof dcb);
        EXPECT_EQ(PlatformSetPortSettings(port, &line), 0) << int(byteSize);
        PortSettings after;
        ASSERT_EQ(PlatformGetPortSettings(port, &after), 1);
        EXPECT_EQ(after.baudRate, 4800) << "byte size " << int(byteSize);
        EXPECT_EQ(memcmp(after.reserved, before.reserved, 28 - 8), 0) << int(byteSize);
    }
}

TEST_F(Win32SerialPort, EachBurstIsReadWholeAsItArrives) {
    OpenFed();
    const std::string burst =
        "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
        "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
    ASSERT_TRUE(SendAll(feed, burst.data(), static_cast<int>(burst.size())));
    char area[513];
    long count = PlatformReadPort(port, area, 512);
    ASSERT_EQ(count, static_cast<long>(burst.size()));
    EXPECT_EQ(std::string(area, static_cast<size_t>(count)), burst);

    // More than a block: a full block first, then the rest, nothing lost.
    std::string large;
    for (int i = 0; large.size() < 700; ++i) large += burst;
    ASSERT_TRUE(SendAll(feed, large.data(), static_cast<int>(large.size())));
    count = PlatformReadPort(port, area, 512);
    EXPECT_EQ(count, 512);
    int reads = 0;
    std::string rest = ReadUpTo(large.size() - 512, 20, &reads);
    EXPECT_EQ(std::string(area, 512) + rest, large);
}

TEST_F(Win32SerialPort, AnIdleLineIsAwaitedNotPolled) {
    OpenFed();
    // Over a quiet second a spinning read would run thousands of times.
    uint64_t start = PlatformNowMs();
    int reads = 0;
    char area[513];
    while (PlatformNowMs() - start < 1000 && reads < 1000) {
        EXPECT_EQ(PlatformReadPort(port, area, 512), 0);
        ++reads;
    }
    EXPECT_LE(reads, 2);
    // The line still works after the empty reads.
    ASSERT_TRUE(SendAll(feed, "$GPGLL*", 7));
    int used = 0;
    EXPECT_EQ(ReadUpTo(7, 5, &used), "$GPGLL*");
}

TEST_F(Win32SerialPort, APortIsUsedByOneOpenerAtATime) {
    port = PlatformOpenPort(L"COM1:");
    ASSERT_NE(port, kNoPort);
    for (const wchar_t* name : {L"COM1:", L"COM1", L"\\\\.\\com1"}) {
        PortHandle second = PlatformOpenPort(name);
        EXPECT_EQ(second, kNoPort);
        if (second != kNoPort) PlatformClosePort(second);
    }
    PlatformClosePort(port);
    port = PlatformOpenPort(L"COM1");  // free again once closed
    EXPECT_NE(port, kNoPort);
}

TEST_F(Win32SerialPort, AVanishedDeviceIsOpenedAgainBehindTheSameHandle) {
    OpenFed();
    ASSERT_TRUE(SendAll(feed, "$GPGLL,1*", 9));
    int used = 0;
    ASSERT_EQ(ReadUpTo(9, 5, &used), "$GPGLL,1*");

    ASSERT_EQ(PtyControl("drop"), "dropped");
    closesocket(feed);
    feed = INVALID_SOCKET;
    // Reads fail while the device is gone, and never spin: the first finds
    // it gone (Wine gives an empty read after the 2 s time-out), each later
    // one looks for it again about once a second.
    uint64_t start = PlatformNowMs();
    int reads = 0;
    int failures = 0;
    char area[513];
    while (PlatformNowMs() - start < 5000 && reads < 200) {
        long count = PlatformReadPort(port, area, 512);
        EXPECT_LE(count, 0);
        if (count < 0) ++failures;
        ++reads;
    }
    EXPECT_GE(failures, 2);
    EXPECT_LE(reads, 8);

    ASSERT_EQ(PtyControl("restore"), "restored");
    // The claim is kept while the port is away: nobody else gets it back.
    PortHandle second = PlatformOpenPort(L"COM1");
    EXPECT_EQ(second, kNoPort);
    if (second != kNoPort) PlatformClosePort(second);
    // Within a few attempts (about a second each) the handle reads again.
    long count = -1;
    for (int attempt = 0; attempt < 15 && count < 0; ++attempt) count = PlatformReadPort(port, area, 512);
    ASSERT_GE(count, 0) << "not reopened";
    PortSettings line;
    ASSERT_EQ(PlatformGetPortSettings(port, &line), 1);
    EXPECT_EQ(line.baudRate, 4800);
    feed = ConnectToPeer(PeerPort("VESTREL_PTY_FEED_PORT"));
    ASSERT_NE(feed, INVALID_SOCKET);
    ASSERT_TRUE(SendAll(feed, "$GPRMC,2*", 9));
    EXPECT_EQ(ReadUpTo(9, 5, &used), "$GPRMC,2*");
}

}  // namespace

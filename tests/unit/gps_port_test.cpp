/*
 * Drives the port set-up, the block read and the reader loop against a fake platform that records
 * calls, serves scripted blocks and keeps its own clock. StartGpsReader opens and configures the
 * port, clears readerStop and starts a thread that the fake only records. The tests then call
 * GpsReaderThread on their own thread, so a hook has to set readerStop once the scripted blocks
 * run out. Completed sentences show up in gpsState, and their arrival times in gpsFreshness.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_port.h"
#include "gps/gps_state.h"
#include "gps/sentence_framing.h"
#include "shell/status_log.h"
#include "tests/fake_platform.h"

namespace {

class GpsPort : public ::testing::Test {
  protected:
    // The starting values are the opposite of what the tests look for: readerStop is 1 so that a
    // successful start must clear it, and startEnabled is 0 so that a failed start must give it
    // back.
    void SetUp() override {
        FakeReset();
        gpsState = GpsState();
        gpsFreshness.ggaStoredMs = kNeverStored;
        gpsFreshness.rmcStoredMs = kNeverStored;
        gpsUnstamped = 0;
        gpsPort = kNoPort;
        readerStop = 1;
        startEnabled = 0;  // Start was pressed
    }
};

TEST_F(GpsPort, EachFailureShowsItsMessageEnablesStartAndClosesAnOpenedPort) {
    struct Row {
        const char* what;
        bool opens, reads, writes;
        std::vector<std::string> events;
        const wchar_t* log;
    };
    // The event lists fix the order as well: Start is enabled before the port is closed, and a
    // port that did not open gets no close call.
    const Row rows[] = {
        {"no such port", false, true, true,
         {"open port COM9:", "get settings", "message 116", "enable start 1"}, L"Can't open GPS-port!"},
        {"settings unreadable", true, false, true,
         {"open port COM9:", "get settings", "message 116", "enable start 1", "close port"},
         L"Can't open GPS-port!"},
        {"settings refused", true, true, false,
         {"open port COM9:", "get settings", "set settings 1234", "message 118", "enable start 1", "close port"},
         L"Can't configure GPS-port!"},
    };
    for (const Row& row : rows) {
        // Events, log and open ports would otherwise add up from row to row.
        SetUp();
        fake.portOpens = row.opens;
        fake.getSettingsWorks = row.reads;
        fake.setSettingsWorks = row.writes;
        EXPECT_EQ(StartGpsReader(L"COM9:", 1234), 0) << row.what;
        EXPECT_EQ(fake.events, row.events) << row.what;
        EXPECT_EQ(fake.log, row.log) << row.what;
        EXPECT_EQ(gpsPort, kNoPort) << row.what;
        EXPECT_EQ(fake.portsOpen, 0) << row.what;
        EXPECT_EQ(startEnabled, 1) << row.what;
        EXPECT_TRUE(fake.threads.empty()) << row.what;
    }
}

TEST_F(GpsPort, SuccessSetsLengthAndRateOnlyAndStartsOneReader) {
    // A different value in neighbouring bytes makes a cleared, shifted or partly copied reserved
    // block show in the memcmp below.
    for (size_t i = 0; i < sizeof fake.reportedSettings.reserved; ++i) {
        fake.reportedSettings.reserved[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    // Deliberately not the 28 expected later, which proves that the length is set rather than
    // passed through from the device.
    fake.reportedSettings.length = 99;
    fake.reportedSettings.baudRate = 9600;
    EXPECT_EQ(StartGpsReader(L"COM1:", 4800), 1);
    EXPECT_EQ(fake.events,
              (std::vector<std::string>{"open port COM1:", "get settings", "set settings 4800", "start thread"}));
    ASSERT_EQ(fake.writtenSettings.size(), 1u);
    const PortSettings& written = fake.writtenSettings[0];
    EXPECT_EQ(written.length, 28u);
    EXPECT_EQ(written.baudRate, 4800);
    EXPECT_EQ(std::memcmp(written.reserved, fake.reportedSettings.reserved, sizeof written.reserved), 0);
    EXPECT_NE(gpsPort, kNoPort);
    EXPECT_EQ(fake.portsOpen, 1);  // stays open
    EXPECT_EQ(readerStop, 0);
    EXPECT_EQ(startEnabled, 0);
    EXPECT_EQ(fake.log, L"");
    ASSERT_EQ(fake.threads.size(), 1u);
    EXPECT_EQ(fake.threads[0].entry, &GpsReaderThread);
    EXPECT_EQ(fake.threads[0].parameter, nullptr);
    EXPECT_EQ(fake.threads[0].stackSize, kReaderStackSize);
}

TEST_F(GpsPort, ReadGpsBlockTerminatesWhatArrived) {
    struct Row {
        const char* what;
        FakeBlock block;
        long count;
    };
    // The full read offers 600 bytes and gets 512, so the terminator goes to index 512 and the
    // area must be larger than that. A failed read counts as 0 even though its block holds text.
    const Row rows[] = {
        {"a short read", {"$GPGGA,1*", false}, 9},
        {"a full read", {std::string(600, 'x'), false}, 512},
        {"nothing came", {"", false}, 0},
        {"a failed read", {"ignored", true}, 0},
    };
    // Opens the port without starting a reader, so the reads counted here are the test's own.
    gpsPort = OpenGpsPort(L"COM1:", 4800);
    ASSERT_NE(gpsPort, kNoPort);
    for (const Row& row : rows) {
        // The extra byte is a guard: it must still hold 'Z' after the call, or the read wrote past
        // kReadAreaSize.
        char area[kReadAreaSize + 1];
        std::memset(area, 'Z', sizeof area);
        fake.blocks.push_back(row.block);
        EXPECT_EQ(ReadGpsBlock(area), row.count) << row.what;
        EXPECT_EQ(area[row.count], '\0') << row.what;
        EXPECT_EQ(std::string(area, row.count), row.block.bytes.substr(0, row.count)) << row.what;
        EXPECT_EQ(area[kReadAreaSize], 'Z') << row.what;
    }
    int reads = fake.portReads;
    gpsPort = kNoPort;
    char area[kReadAreaSize];
    EXPECT_EQ(ReadGpsBlock(area), 0);
    EXPECT_EQ(fake.portReads, reads);  // no port, no read
}

// Holds the number of port reads made by the time of each pause, which shows after which reads the
// loop slept. The fixture does not clear it, so the test does.
std::vector<int> readsAtSleep;

// Ends the reader loop once the script is empty; nothing else in these tests would stop it.
void StopReader() { readerStop = 1; }
void NoteSleep(uint64_t) { readsAtSleep.push_back(fake.portReads); }

TEST_F(GpsPort, TheReaderFramesAcrossEmptyAndFailedReadsAndPausesAfterThem) {
    ASSERT_EQ(StartGpsReader(L"COM1:", 4800), 1);
    // The block ends inside an RMC sentence. Its first part, "$GPRMC,12", has to survive the
    // failed and the empty read until "3519,A" arrives in the fourth block.
    fake.blocks.push_back({"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n$GPRMC,12", false});
    fake.blocks.push_back({"", true});
    fake.blocks.push_back({"", false});
    fake.blocks.push_back({"3519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n", false});
    fake.onBlocksExhausted = StopReader;
    readsAtSleep.clear();
    fake.onSleep = NoteSleep;
    EXPECT_EQ(GpsReaderThread(nullptr), 0u);
    // Four scripted blocks and the read that finds none left.
    EXPECT_EQ(fake.portReads, 5);
    EXPECT_EQ(readsAtSleep, (std::vector<int>{2, 3, 5}));  // after the failed, empty and last reads
    EXPECT_EQ(fake.sleeps, (std::vector<uint64_t>{100, 100, 100}));
    EXPECT_NEAR(gpsState.gga.latitude, 48.1173, 1e-12);
    EXPECT_EQ(gpsState.rmc.hours, 12);
    EXPECT_EQ(gpsState.rmc.minutes, 35);
    EXPECT_EQ(gpsState.rmc.status, 'A');
    EXPECT_FLOAT_EQ(gpsState.rmc.speed, 22.4f);
    // Each is stamped with the time of the read that completed it.
    EXPECT_EQ(gpsFreshness.ggaStoredMs.load(), 0u);
    // Reads 2 and 3 are each followed by a 100 ms pause, so the fake clock stands at 200 when read
    // 4 completes the RMC.
    EXPECT_EQ(gpsFreshness.rmcStoredMs.load(), 200u);
}

// A receiver that goes quiet after a block: the next read returns only
// 15 s later. The block's GGA and RMC keep the time of the read that
// brought them, so the position is stale by then.
TEST_F(GpsPort, SentencesAreStampedWithTheReadThatBroughtThem) {
    ASSERT_EQ(StartGpsReader(L"COM1:", 4800), 1);
    fake.nowMs = 1000;
    // The third member is how long the read takes: the clock moves from 1000 to 1250 before the
    // bytes are handed over, and 1250 is the stamp.
    fake.blocks.push_back({"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
                           "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n",
                           false, 250});
    fake.blocks.push_back({"", false, 15000});
    fake.onBlocksExhausted = StopReader;
    EXPECT_EQ(GpsReaderThread(nullptr), 0u);
    EXPECT_EQ(fake.portReads, 3);
    EXPECT_EQ(gpsFreshness.ggaStoredMs.load(), 1250u);
    EXPECT_EQ(gpsFreshness.rmcStoredMs.load(), 1250u);
    // The last millisecond at which the fix still counts as fresh.
    EXPECT_EQ(GpsFixIsFresh(1250 + kFixFreshnessMs - 1), 1);
    // 1250 + 15000 = 16250, the time at which the second read returns.
    EXPECT_EQ(GpsFixIsFresh(16250), 0) << "the quiet receiver's position is stale when the next read returns";
}

TEST_F(GpsPort, TheReaderTestsTheStopFlagBeforeItsFirstRead) {
    // With a port open, the zero reads can only be due to the stop flag.
    gpsPort = OpenGpsPort(L"COM1:", 4800);
    readerStop = 1;
    EXPECT_EQ(GpsReaderThread(nullptr), 0u);
    EXPECT_EQ(fake.portReads, 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "report/report_cycle.h"
#include "shell/settings.h"
#include "shell/status_log.h"
#include "tests/fake_platform.h"

namespace {

const char kGga[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*";
const char kRmcValid[] = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*";
const char kRmcWarning[] = "$GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*";
const char kAccepted[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n1";

// A scripted receiver: before the snapshot of each cycle in which it talks,
// its GGA and RMC are stored, each that long before the snapshot.
struct Receiver {
    const char* gga;  // null: it sends none
    const char* rmc;
    uint64_t ggaAgeMs;
    uint64_t rmcAgeMs;
    std::vector<bool> talks;  // per cycle; it keeps talking past the list
};
Receiver receiver;

// As the reader stores `sentence` from a block it read at `atMs` of the
// virtual clock.
void StoreAt(const char* sentence, uint64_t atMs) {
    DispatchSentence(sentence);
    StampStoredSentences(atMs);
}

// Called as each wait of the cycle begins: the first wait, then the intervals.
void ReceiverTalks(uint64_t nowMs) {
    size_t cycle = fake.sleeps.size();
    if (cycle < receiver.talks.size() && !receiver.talks[cycle]) return;
    uint64_t waitMs = cycle == 0 ? kFirstWaitMs : static_cast<uint64_t>(settings.reportInterval) * 1000;
    uint64_t snapshotMs = nowMs + waitMs;
    if (receiver.gga != nullptr) StoreAt(receiver.gga, snapshotMs - receiver.ggaAgeMs);
    if (receiver.rmc != nullptr) StoreAt(receiver.rmc, snapshotMs - receiver.rmcAgeMs);
}

// What each cycle did, in order: 'S' for an upload, '1' for message 121.
std::string Outcomes() {
    std::string outcomes;
    for (const std::string& e : fake.events) {
        if (e.rfind("data connection", 0) == 0) outcomes += 'S';
        if (e == "message 121") outcomes += '1';
    }
    return outcomes;
}

class ReportCycle : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeReset();
        gpsState = GpsState();
        Settings defaults;
        settings = defaults;
        startEnabled = 0;  // Start was pressed
        gpsFreshness.ggaStoredMs = kNeverStored;
        gpsFreshness.rmcStoredMs = kNeverStored;
        receiver = Receiver{kGga, kRmcValid, 1000, 1000, {}};
        fake.onSleep = ReceiverTalks;
    }
    // Runs the report thread until the virtual clock reaches `stopAtMs`.
    void RunUntil(uint64_t stopAtMs) {
        fake.stopAtMs = stopAtMs;
        EXPECT_THROW(ReportThread(nullptr), FakeStop);
    }
    void ServerAnswers(int times) {
        for (int i = 0; i < times; ++i) fake.segments.push_back({kAccepted, 0, true});
    }
};

TEST_F(ReportCycle, TheFirstCycleLogsStartCoordinatesConnectingAndTheResult) {
    ServerAnswers(1);
    RunUntil(kFirstWaitMs + 30000);  // stops in the interval wait, before the log is cleared
    EXPECT_EQ(fake.log,
              L"Trying to get data from GPS...\r\n11.516667 48.1173 22.4\r\nConnecting...\r\nSent successfully.");
    EXPECT_EQ(FakeEvents("open port"), std::vector<std::string>{"open port COM1:"});
    EXPECT_EQ(FakeEvents("set settings"), std::vector<std::string>{"set settings 4800"});
    EXPECT_EQ(fake.sleeps.front(), kFirstWaitMs);
    // The request carries latitude first.
    EXPECT_NE(fake.sent.find("&lat=48.1173&lon=11.516667&s=22.4"), std::string::npos) << fake.sent;
}

TEST_F(ReportCycle, OnlyAValidFixWithTwoNonZeroCoordinatesIsSent) {
    struct Row {
        const char* what;
        const char* gga;  // null: none received
        const char* rmc;
        bool sent;
    };
    const Row rows[] = {
        {"valid", kGga, kRmcValid, true},
        {"status V", kGga, kRmcWarning, false},
        {"no RMC yet", kGga, nullptr, false},
        {"no GGA yet", nullptr, kRmcValid, false},
        {"latitude exactly zero", "$GPGGA,123519,0000.000,N,01131.000,E,1,08*", kRmcValid, false},
        {"longitude exactly zero", "$GPGGA,123519,4807.038,N,00000.000,E,1,08*", kRmcValid, false},
        {"empty position fields", "$GPGGA,123519,,,,,0,00*", kRmcValid, false},
        {"tiny latitude", "$GPGGA,123519,0000.0001,N,01131.000,E,1,08*", kRmcValid, true},
        {"tiny longitude", "$GPGGA,123519,4807.038,N,00000.0001,W,1,08*", kRmcValid, true},
    };
    for (const Row& row : rows) {
        SetUp();
        receiver.gga = row.gga;
        receiver.rmc = row.rmc;
        ServerAnswers(1);
        RunUntil(kFirstWaitMs + 1);
        EXPECT_EQ(FakeEvents("data connection").size(), row.sent ? 1u : 0u) << row.what;
        EXPECT_EQ(FakeEvents("message 121").size(), row.sent ? 0u : 1u) << row.what;
        if (!row.sent) {
            EXPECT_EQ(fake.log, L"Trying to get data from GPS...\r\nCan't find satellites!") << row.what;
        }
    }
}

TEST_F(ReportCycle, SnapshotsComeAt30SecondsThenOneIntervalAfterEachAttemptEnded) {
    settings.reportInterval = 45;
    fake.serverClosesAfterSegments = false;  // a silent server: every upload waits out its receive time-out
    RunUntil(kFirstWaitMs + 3 * 30000 + 2 * 45000 + 1);

    std::vector<uint64_t> attempts;
    std::vector<uint64_t> ends;
    for (size_t i = 0; i < fake.events.size(); ++i) {
        if (fake.events[i].rfind("data connection", 0) == 0) attempts.push_back(fake.eventTimes[i]);
        if (fake.events[i] == "message 112") ends.push_back(fake.eventTimes[i]);
    }
    ASSERT_GE(attempts.size(), 3u);
    ASSERT_GE(ends.size(), 2u);
    EXPECT_EQ(attempts[0], kFirstWaitMs);
    EXPECT_GT(ends[0], attempts[0]);
    EXPECT_EQ(attempts[1], ends[0] + 45000);
    EXPECT_EQ(attempts[2], ends[1] + 45000);
    EXPECT_EQ(fake.sleeps[0], kFirstWaitMs);
    EXPECT_EQ(fake.sleeps[1], 45000u);
}

TEST_F(ReportCycle, TheLogIsClearedAfterTheWaitNotBeforeTheUpload) {
    ServerAnswers(2);
    RunUntil(kFirstWaitMs + 2 * 30000);  // stops in the second interval wait
    // Between the first interval wait and the second snapshot the log is cleared, once.
    std::vector<std::string> order;
    for (const std::string& e : fake.events) {
        if (e.rfind("sleep", 0) == 0 || e == "clear log" || e.rfind("data connection", 0) == 0) order.push_back(e);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"sleep 30000", "data connection http://" VESTREL_REPORT_HOST
                                               "/soft/vestrel/Receiver.php",
                                               "sleep 30000", "clear log",
                                               "data connection http://" VESTREL_REPORT_HOST
                                               "/soft/vestrel/Receiver.php",
                                               "sleep 30000"}));
    // The second cycle's lines stand alone.
    EXPECT_EQ(fake.log, L"11.516667 48.1173 22.4\r\nConnecting...\r\nSent successfully.");
}

TEST_F(ReportCycle, APositionIsSentOnlyWhenItsGgaAndRmcAreBothFresh) {
    struct Row {
        const char* what;
        uint64_t ggaAgeMs, rmcAgeMs;
        bool sent;
    };
    const Row rows[] = {
        {"both fresh", 1000, 1000, true},
        {"both just stored", 0, 0, true},
        {"both exactly at the limit", kFixFreshnessMs, kFixFreshnessMs, true},
        {"stale GGA", kFixFreshnessMs + 1, 1000, false},
        {"stale RMC", 1000, kFixFreshnessMs + 1, false},
        {"both stale", 20000, 20000, false},
    };
    for (const Row& row : rows) {
        SetUp();
        receiver.ggaAgeMs = row.ggaAgeMs;
        receiver.rmcAgeMs = row.rmcAgeMs;
        ServerAnswers(1);
        RunUntil(kFirstWaitMs + 1);
        EXPECT_EQ(Outcomes(), row.sent ? "S" : "1") << row.what;
    }
}

TEST_F(ReportCycle, AReceiverThatStopsTalkingGets121UntilItTalksAgain) {
    receiver.talks = {true, false, false, true};
    ServerAnswers(2);
    RunUntil(kFirstWaitMs + 4 * 30000 + 1);
    EXPECT_EQ(Outcomes(), "S11SS");
    // The position it sent last stays in the record all along: only its age stops it.
    EXPECT_NE(gpsState.gga.latitude, 0.0);
}

TEST_F(ReportCycle, APortThatFailsToOpenEndsTheThreadWithout121) {
    fake.portOpens = false;
    EXPECT_EQ(ReportThread(nullptr), 0u);
    EXPECT_EQ(fake.log, L"Trying to get data from GPS...\r\nCan't open GPS-port!");
    EXPECT_TRUE(FakeEvents("message 121").empty());
    EXPECT_TRUE(fake.sleeps.empty());
    EXPECT_EQ(startEnabled.load(), 1);
}

TEST_F(ReportCycle, TheLargestIntervalIsWaitedInFull) {
    settings.reportInterval = INT32_MAX;
    RunUntil(kFirstWaitMs + 1);  // one 121 attempt, then the long wait
    ASSERT_EQ(fake.sleeps.size(), 2u);
    EXPECT_EQ(fake.sleeps[1], static_cast<uint64_t>(INT32_MAX) * 1000u);
}

TEST_F(ReportCycle, TheConfiguredPortAndRateAreOpened) {
    std::wcscpy(settings.portName, L"ttyUSB0");
    settings.baudRate = 9600;
    RunUntil(kFirstWaitMs);
    EXPECT_EQ(FakeEvents("open port"), std::vector<std::string>{"open port ttyUSB0"});
    EXPECT_EQ(FakeEvents("set settings"), std::vector<std::string>{"set settings 9600"});
    EXPECT_EQ(fake.threads.size(), 1u) << "the reader thread";
}

}  // namespace

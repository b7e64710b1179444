// The simulated GPS receiver, read through the real serial port: what it
// sends, how it starts and ends, and the GPS reader fed by it.
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "gps/gps_port.h"
#include "gps/gps_state.h"
#include "integration_helpers.h"
#include "platform/platform.h"

namespace {

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Lines of a stream; every line must end in CR LF.
std::vector<std::string> Lines(const std::string& stream, bool* allCrLf) {
    std::vector<std::string> lines;
    *allCrLf = true;
    size_t start = 0;
    while (start < stream.size()) {
        size_t lf = stream.find('\n', start);
        if (lf == std::string::npos) {
            *allCrLf = false;
            break;
        }
        if (lf == start || stream[lf - 1] != '\r') *allCrLf = false;
        lines.push_back(stream.substr(start, lf > start ? lf - start - 1 : 0));
        start = lf + 1;
    }
    return lines;
}

// "$" body "*hh" with the XOR of the body's bytes; the body's fields.
bool Sentence(const std::string& line, std::vector<std::string>* fields) {
    if (line.size() < 10 || line[0] != '$' || line[line.size() - 3] != '*') return false;
    std::string body = line.substr(1, line.size() - 4);
    unsigned checksum = 0;
    for (unsigned char c : body) checksum ^= c;
    char expected[3];
    snprintf(expected, sizeof expected, "%02X", checksum);
    if (line.compare(line.size() - 2, 2, expected) != 0) return false;
    *fields = Split(body, ',');
    return (*fields)[0].size() == 5 && (*fields)[0].compare(0, 2, "GP") == 0;
}

double Degrees(const std::string& value, const std::string& hemisphere, int degreeDigits) {
    double degrees = atof(value.substr(0, static_cast<size_t>(degreeDigits)).c_str()) +
                     atof(value.substr(static_cast<size_t>(degreeDigits)).c_str()) / 60.0;
    return hemisphere == "S" || hemisphere == "W" ? -degrees : degrees;
}

class SimGpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = MakeScratch();
        ASSERT_FALSE(scratch.path.empty());
        link = scratch.path + "/gps";
    }
    void TearDown() override {
        if (port != kNoPort) PlatformClosePort(port);
        StopTool(&sim);
        RemoveScratch(scratch);
    }
    void Start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--link", link});
        sim = StartTool("vestrel_sim_gps", arguments);
        ASSERT_GT(sim.pid, 0);
        std::string line = ReadToolLine(&sim, 5000);
        ASSERT_EQ(line.rfind("vestrel_sim_gps: " + link + " -> /dev/pts/", 0), 0u) << line;
    }
    void OpenLink() {
        port = PlatformOpenPort(Wide(link).c_str());
        ASSERT_NE(port, kNoPort);
    }
    // Everything read until the line ends (the sim has gone) or the time is up.
    std::string ReadUntilEnd(int limitMs) {
        std::string stream;
        char area[512];
        uint64_t deadline = TestNowMs() + static_cast<uint64_t>(limitMs);
        while (TestNowMs() < deadline) {
            long n = PlatformReadPort(port, area, sizeof area);
            if (n < 0) break;
            stream.append(area, static_cast<size_t>(n));
        }
        return stream;
    }
    ScratchDirectory scratch;
    std::string link;
    Tool sim;
    PortHandle port = kNoPort;
};

TEST_F(SimGpsTest, SendsEverySentenceOnceASecondAndGainsAFix) {
    const double latitude = -33.8568;  // south and east
    const double longitude = 151.2153;
    Start({"--lat", "-33.8568", "--lon", "151.2153", "--no-fix-for", "2", "--once-for", "5"});
    OpenLink();
    std::string stream = ReadUntilEnd(15000);
    EXPECT_EQ(WaitChild(sim.pid, 5000), 0);
    sim.pid = -1;
    struct stat gone;
    EXPECT_NE(lstat(link.c_str(), &gone), 0) << "the link outlived the sim";

    bool allCrLf;
    std::vector<std::string> lines = Lines(stream, &allCrLf);
    EXPECT_TRUE(allCrLf);
    std::vector<std::string> burst;
    int withoutFix = 0;
    int withFix = 0;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        ASSERT_TRUE(Sentence(line, &fields)) << line;
        const std::string type = fields[0].substr(2);
        burst.push_back(type == "GSV" ? "GSV" + fields[2] + "/" + fields[1] : type);
        if (type == "GGA") {
            ASSERT_EQ(fields.size(), 15u) << line;
        } else if (type == "RMC") {
            ASSERT_EQ(fields.size(), 13u) << line;
            if (fields[2] == "V") {
                ++withoutFix;
                for (int f = 3; f <= 8; ++f) EXPECT_EQ(fields[static_cast<size_t>(f)], "") << line;
            } else {
                ++withFix;
                EXPECT_EQ(fields[2], "A");
                EXPECT_NEAR(Degrees(fields[3], fields[4], 2), latitude, 0.01) << line;
                EXPECT_NEAR(Degrees(fields[5], fields[6], 3), longitude, 0.01) << line;
                EXPECT_NEAR(atof(fields[7].c_str()), 6.0, 1.0) << line;
                EXPECT_EQ(fields[9].size(), 6u) << "ddmmyy: " << line;
            }
        } else if (type == "ZDA") {
            // A burst ends here: its sentences in their order, GSV as a series.
            std::string order;
            for (const std::string& t : burst) order += t + " ";
            EXPECT_TRUE(order == "GGA GLL GSA GSV1/3 GSV2/3 GSV3/3 RMC VTG ZDA " ||
                        order == "GGA GLL GSA GSV1/1 RMC VTG ZDA ")
                << order;
            burst.clear();
        }
    }
    EXPECT_TRUE(burst.empty()) << "the stream ended inside a burst";
    EXPECT_GE(withoutFix, 1);
    EXPECT_GE(withFix, 2);
    // GGA agrees with RMC about the fix: quality 0 without one.
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        Sentence(line, &fields);
        if (fields[0] == "GPGGA") {
            EXPECT_EQ(fields[6], fields[2].empty() ? "0" : "1") << line;
        }
    }
}

TEST_F(SimGpsTest, ReplaysALogOneFixASecond) {
    const std::vector<std::string> log = {
        "$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76",
        "$GPRMC,092750.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A*43",
        "$GPGGA,092751.000,5321.6802,N,00630.3371,W,1,8,1.03,61.7,M,55.3,M,,*75",
        "$GPRMC,092751.000,A,5321.6802,N,00630.3371,W,0.06,31.66,280511,,,A*45",
    };
    std::string file;
    for (const std::string& line : log) file += line + "\n";
    ASSERT_TRUE(WriteFile(scratch.path + "/drive.nmea", file));
    Start({"--replay", scratch.path + "/drive.nmea", "--once-for", "4"});
    OpenLink();
    std::string stream = ReadUntilEnd(15000);

    bool allCrLf;
    std::vector<std::string> lines = Lines(stream, &allCrLf);
    EXPECT_TRUE(allCrLf);
    ASSERT_GE(lines.size(), 4u) << stream;
    // Whole bursts of the log, in its order and round again: a GGA first.
    size_t at = lines[0] == log[0] ? 0 : 2;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], log[(at + i) % log.size()]) << i;
    EXPECT_EQ(lines.size() % 2, 0u);
}

// Nobody reads for a while: the sim goes on, and a reader that comes later
// gets fresh sentences, not a backlog. SIGTERM ends it cleanly.
TEST_F(SimGpsTest, RunsUnreadAndEndsOnSigterm) {
    Start({});
    usleep(2500000);
    ASSERT_EQ(waitpid(sim.pid, nullptr, WNOHANG), 0) << "the sim ended while nobody read";
    OpenLink();
    char area[512];
    std::string stream;
    while (stream.find("ZDA") == std::string::npos || stream.back() != '\n') {
        long n = PlatformReadPort(port, area, sizeof area);
        ASSERT_GT(n, 0);
        stream.append(area, static_cast<size_t>(n));
        ASSERT_LT(stream.size(), 8192u);
    }
    bool allCrLf;
    std::vector<std::string> lines = Lines(stream, &allCrLf);
    EXPECT_LE(lines.size(), 20u) << "old bursts were kept for a reader that came late";
    std::vector<std::string> fields;
    ASSERT_TRUE(Sentence(lines.back(), &fields)) << lines.back();
    ASSERT_EQ(fields[0], "GPZDA");
    // The default start point is somewhere real.
    for (const std::string& line : lines) {
        ASSERT_TRUE(Sentence(line, &fields));
        if (fields[0] == "GPRMC") {
            EXPECT_EQ(fields[2], "A") << line;
        }
    }
    EXPECT_EQ(StopTool(&sim), 0);
    struct stat gone;
    EXPECT_NE(lstat(link.c_str(), &gone), 0);
    EXPECT_EQ(PlatformReadPort(port, area, sizeof area), -1) << "the line is gone with the sim";
}

// A reader that ended without closing the port (the product never closes
// it) leaves it free for the next run.
TEST_F(SimGpsTest, PortIsFreeAgainAfterItsReaderEnds) {
    Start({});
    int code = RunInChild([&]() -> int {
        PortHandle first = PlatformOpenPort(Wide(link).c_str());
        if (first == kNoPort) return 1;
        char area[64];
        if (PlatformReadPort(first, area, sizeof area) <= 0) return 2;
        return 0;  // ends with the port open
    });
    ASSERT_EQ(code, 0);
    uint64_t deadline = TestNowMs() + 3000;
    while ((port = PlatformOpenPort(Wide(link).c_str())) == kNoPort && TestNowMs() < deadline) usleep(50000);
    EXPECT_NE(port, kNoPort);
}

double ProcessCpuMs() {
    timespec used;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1000.0 + static_cast<double>(used.tv_nsec) / 1e6;
}

// The GPS input on the real port: the reader frames and parses what the sim
// sends into a fix. When the receiver goes away the reader keeps trying
// without keeping a processor busy.
TEST_F(SimGpsTest, ReaderTurnsTheStreamIntoAFix) {
    Start({"--lat", "48.1173", "--lon", "11.5167"});
    ASSERT_EQ(StartGpsReader(Wide(link).c_str(), 4800), 1);
    double latitude = 0;
    double longitude = 0;
    double speed = 0;
    uint8_t valid = 0;
    uint64_t deadline = TestNowMs() + 5000;
    while (TestNowMs() < deadline) {
        GetGpsFix(&latitude, &longitude, &speed, &valid);
        if (valid && latitude != 0.0 && longitude != 0.0) break;
        usleep(50000);
    }
    ASSERT_EQ(valid, 1);
    EXPECT_NEAR(latitude, 48.1173, 0.01);
    EXPECT_NEAR(longitude, 11.5167, 0.01);
    EXPECT_NEAR(speed, 6.0, 1.0);

    ASSERT_EQ(StopTool(&sim), 0);
    usleep(200000);
    double before = ProcessCpuMs();
    usleep(1000000);
    double used = ProcessCpuMs() - before;
    EXPECT_LT(used, 300.0) << "the reader spins on a line that has gone";
}

// The sentences of a stream in whole bursts (GGA first, ZDA last, in the
// sim's order); gives their number, or -1 with the first fault in `problem`.
int WholeBursts(const std::string& stream, std::string* problem) {
    bool allCrLf;
    std::vector<std::string> lines = Lines(stream, &allCrLf);
    if (!allCrLf) {
        *problem = "a line without CR LF: [" + stream.substr(stream.size() > 120 ? stream.size() - 120 : 0) + "]";
        return -1;
    }
    int bursts = 0;
    std::string order;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        if (!Sentence(line, &fields)) {
            *problem = "broken sentence: " + line;
            return -1;
        }
        order += fields[0].substr(2) + " ";
        if (fields[0] == "GPZDA") {
            if (order != "GGA GLL GSA GSV GSV GSV RMC VTG ZDA " && order != "GGA GLL GSA GSV RMC VTG ZDA ") {
                *problem = "burst " + std::to_string(bursts) + ": " + order;
                return -1;
            }
            ++bursts;
            order.clear();
        }
    }
    if (!order.empty()) {
        *problem = "the stream ended inside a burst";
        return -1;
    }
    return bursts;
}

int SetRate(PortHandle port, int32_t rate) {
    PortSettings settings;
    if (!PlatformGetPortSettings(port, &settings)) return 0;
    settings.length = 28;
    settings.baudRate = rate;
    return PlatformSetPortSettings(port, &settings);
}

// At --byte-pace the sim writes as fast as the line would carry the bytes,
// and no faster: at 1200 baud its burst of about 500 bytes takes some 4 s,
// so the port's reads (each a second's worth at most) see it come in parts.
TEST_F(SimGpsTest, BytePaceSendsAtTheLinesRate) {
    Start({"--byte-pace", "--baud", "1200", "--once-for", "1"});
    OpenLink();
    ASSERT_EQ(SetRate(port, 1200), 1);
    std::string stream;
    std::vector<long> reads;
    char area[512];
    for (uint64_t deadline = TestNowMs() + 20000; TestNowMs() < deadline;) {
        long n = PlatformReadPort(port, area, sizeof area);
        if (n < 0) break;
        stream.append(area, static_cast<size_t>(n));
        reads.push_back(n);
    }
    EXPECT_EQ(WaitChild(sim.pid, 5000), 0);
    sim.pid = -1;
    std::string problem;
    EXPECT_EQ(WholeBursts(stream, &problem), 1) << problem;
    ASSERT_GE(reads.size(), 3u);
    EXPECT_LT(reads[0], 350) << "the burst came faster than the line carries it";
}

// A fast receiver, ten bursts a second at 38400 baud (more than the line
// carries, so it never rests), is read completely: every burst whole, in
// order, none lost to an overflowing line.
TEST_F(SimGpsTest, AFastReceiverIsReadCompletely) {
    Start({"--byte-pace", "--baud", "38400", "--hz", "10", "--once-for", "4"});
    OpenLink();
    ASSERT_EQ(SetRate(port, 38400), 1);
    std::string stream = ReadUntilEnd(20000);
    EXPECT_EQ(WaitChild(sim.pid, 5000), 0);
    sim.pid = -1;
    std::string problem;
    int bursts = WholeBursts(stream, &problem);
    EXPECT_GE(bursts, 10) << problem;
    RecordProperty("bursts", bursts);
}

// A receiver that is killed and started again under the same name (its
// link left behind, then made anew) is read again by the running reader:
// the fix moves to the new receiver's position.
TEST_F(SimGpsTest, TheReaderFollowsAReceiverStartedAgain) {
    Start({"--lat", "48.1173", "--lon", "11.5167"});
    ASSERT_EQ(StartGpsReader(Wide(link).c_str(), 4800), 1);
    auto waitForLatitude = [](double expected, int limitMs) {
        double latitude = 0;
        double longitude = 0;
        double speed = 0;
        uint8_t valid = 0;
        for (uint64_t deadline = TestNowMs() + static_cast<uint64_t>(limitMs); TestNowMs() < deadline;) {
            GetGpsFix(&latitude, &longitude, &speed, &valid);
            if (valid && std::fabs(latitude - expected) < 0.01) return true;
            usleep(50000);
        }
        return false;
    };
    ASSERT_TRUE(waitForLatitude(48.1173, 10000));
    kill(sim.pid, SIGKILL);
    StopTool(&sim);
    usleep(2000000);
    Start({"--lat", "-33.8568", "--lon", "151.2153"});
    EXPECT_TRUE(waitForLatitude(33.8568, 20000)) << "the reader did not take up the new receiver";
}

}  // namespace

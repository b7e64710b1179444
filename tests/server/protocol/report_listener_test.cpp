// The report listener on a real socket, a real SQLite store and the commit
// queue: every reply code as a device reads it, the framing limits, slow and
// vanishing clients, replies in one segment under load, and a stop that
// answers what it took.
#include "server/protocol/report_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "report/reply.h"
#include "server/store/group_commit.h"
#include "shell/messages.h"
#include "tests/server/protocol/server_fixture.h"
#include "tests/server/store/make_position.h"
#include "text/clock.h"
#include "text/iso_time.h"

namespace {

struct Server {
    std::string dir;
    std::string dbPath;
    std::string logPath;
    int busyTimeoutMs = StoreLocation().sqliteBusyTimeoutMs;
    Store* store = nullptr;
    CommitQueue* queue = nullptr;
    LoginPool* logins = nullptr;
    ReportListener* listener = nullptr;
    int port = 0;
    int logFd = -1;
    int checkLoginsInline = 0;  // serve's choice for SQLite
};

int StartServer(Server* server, int64_t requestTimeoutMs = 10000, int hashThreads = 0) {
    std::string error;
    if (server->dir.empty()) {
        server->dir = MakeTempDir();
        server->dbPath = server->dir + "/reports.db";
        server->logPath = server->dir + "/log";
    }
    StoreLocation location;
    location.sqlitePath = server->dbPath;
    location.sqliteBusyTimeoutMs = server->busyTimeoutMs;
    server->store = OpenStore(location, 0, &error);
    EXPECT_NE(server->store, nullptr) << error;
    if (server->store == nullptr || !StartAccounts()) return 0;
    server->queue = StartCommitQueue(server->store);
    server->logFd = open(server->logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    LoginPoolOptions poolOptions;
    poolOptions.hashThreads = hashThreads;
    server->logins = StartLoginPool(server->store, poolOptions);
    EXPECT_NE(server->logins, nullptr);
    if (server->logins == nullptr) return 0;
    ReportListenerOptions options;
    options.listen = "127.0.0.1:0";
    options.requestTimeoutMs = requestTimeoutMs;
    options.logFd = server->logFd;
    options.checkLoginsInline = server->checkLoginsInline;
    server->listener = StartReportListener(server->store, server->queue, server->logins, options, &error);
    EXPECT_NE(server->listener, nullptr) << error;
    if (server->listener == nullptr) return 0;
    server->port = ReportListenerPort(server->listener);
    return 1;
}

void StopServer(Server* server) {
    StopReportListener(server->listener);
    StopLoginPool(server->logins);
    server->logins = nullptr;
    if (server->queue != nullptr) StopCommitQueue(server->queue);
    if (server->store != nullptr) CloseStore(server->store);
    if (server->logFd >= 0) close(server->logFd);
    server->listener = nullptr;
    server->queue = nullptr;
    server->store = nullptr;
    server->logFd = -1;
}

std::vector<Position> StoredPositions(Store* store, const std::string& login) {
    std::vector<Position> out;
    std::string error;
    EXPECT_TRUE(ReadPositions(store, RangeOf(login, 0, INT64_MAX, 100000), &out, &error)) << error;
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ProxyRequest(const std::string& body) {
    return "POST /soft/vestrel/Receiver.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each case runs twice: logins that need no hash settled by the login
// pool's threads, and on the event thread itself.
class ReportListenerTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        server_.checkLoginsInline = GetParam();
        ASSERT_TRUE(StartServer(&server_));
        ASSERT_TRUE(AddTestAccount(server_.store, "alice", "s3cret&pw"));
        ASSERT_TRUE(AddTestAccount(server_.store, "frozen", "pw", 1));
    }
    void TearDown() override {
        StopServer(&server_);
        RemoveDir(server_.dir);
    }
    Server server_;
};

INSTANTIATE_TEST_SUITE_P(Logins, ReportListenerTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "OnTheEventThread" : "ThroughThePool");
                         });

TEST_P(ReportListenerTest, EveryResultCodeReachesTheDeviceAsItsMessage) {
    const std::string device = DeviceRequest("alice", "s3cret&pw", "48.1173", "11.516667", "6.3000002");
    const std::string body = "v=1.1&l=alice&p=s3cret%26pw&lat=-33.5&lon=-70.25&s=0";
    struct Row {
        std::string request;
        int message;
    };
    const Row rows[] = {
        {device, kMsgSentSuccessfully},
        {WithCrLf(device), kMsgSentSuccessfully},
        {ProxyRequest(body), kMsgSentSuccessfully},
        {DeviceRequest("nobody", "s3cret&pw", "1", "2", "3"), kMsgWrongLogin},
        {DeviceRequest("alice", "wrong", "1", "2", "3"), kMsgWrongPassword},
        {DeviceRequest("frozen", "pw", "1", "2", "3"), kMsgAuthorizationError},
        {DeviceRequest("alice", "s3cret&pw", "91", "2", "3"), kMsgBadQuery},
        {ProxyRequest("v=1.2&l=alice&p=s3cret%26pw&lat=1&lon=2&s=0"), kMsgDownloadNewVersion},
        // Over the body limit: answered at once, without the body being sent.
        {"POST /soft/vestrel/Receiver.php HTTP/1.0\nContent-Length: 5000\n\n", kMsgBadQuery},
    };
    for (const Row& row : rows) {
        std::string reply = Exchange(server_.port, row.request);
        EXPECT_EQ(InterpretReply(reply.data(), static_cast<int>(reply.size())), row.message)
            << row.request << "\n-> " << reply;
    }

    std::vector<Position> stored = StoredPositions(server_.store, "alice");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].latitude, 48.1173);
    EXPECT_EQ(stored[0].longitude, 11.516667);
    EXPECT_EQ(stored[0].speed, 6.3000002);
    EXPECT_EQ(stored[0].address, "127.0.0.1");
    EXPECT_EQ(stored[2].latitude, -33.5);
    EXPECT_EQ(stored[2].longitude, -70.25);
    EXPECT_TRUE(StoredPositions(server_.store, "frozen").empty());

    // One line per report: time in UTC, address, login, code; never a password.
    std::string log = ReadFile(server_.logPath);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    std::istringstream lines(log);
    std::string line;
    std::vector<std::string> codes;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string time, address, login, code;
        fields >> time >> address >> login >> code;
        EXPECT_EQ(time.size(), 24u) << line;  // 2026-12-24T15:44:00.123Z
        EXPECT_EQ(time.back(), 'Z') << line;
        EXPECT_EQ(address, "127.0.0.1");
        codes.push_back(login + " " + code);
    }
    const std::vector<std::string> expected = {"alice 1", "alice 1", "alice 1", "nobody 2", "alice 5",
                                               "frozen 4", "- 6", "alice 3", "- 6"};
    EXPECT_EQ(codes, expected);
}

TEST_P(ReportListenerTest, OtherPathsAndMethodsGetHttpStatuses) {
    EXPECT_EQ(Exchange(server_.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 22), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(Exchange(server_.port, "POST http://x/Receiver.php HTTP/1.0\nContent-Length: 1\n\nx").substr(0, 22),
              "HTTP/1.0 404 Not Found");
    EXPECT_EQ(Exchange(server_.port, "GET /soft/vestrel/Receiver.php HTTP/1.0\n\n").substr(0, 12),
              "HTTP/1.0 405");
    EXPECT_EQ(Exchange(server_.port, "garbage\r\n\r\n").substr(0, 12), "HTTP/1.0 400");
}

TEST_P(ReportListenerTest, LoginsWithControlCharactersAreEscapedInTheLog) {
    std::string reply = Exchange(server_.port, DeviceRequest("eve\nforged 1", "x", "1", "2", "3"));
    EXPECT_EQ(ReplyCode(reply), '2');
    std::string log = ReadFile(server_.logPath);
    EXPECT_NE(log.find(" eve\\x0aforged\\x201 2\n"), std::string::npos) << log;
}

// The log line's time is the time of receipt, the one the position is
// stored with; a first report's hash (tens of milliseconds) lies between it
// and the reply.
TEST_P(ReportListenerTest, TheLogLineIsStampedWithTheTimeOfReceipt) {
    std::string reply = Exchange(server_.port, DeviceRequest("alice", "s3cret&pw", "1", "2", "3"));
    ASSERT_EQ(ReplyCode(reply), '1');
    std::vector<Position> stored = StoredPositions(server_.store, "alice");
    ASSERT_EQ(stored.size(), 1u);
    std::string log = ReadFile(server_.logPath);
    int64_t loggedMs = 0;
    ASSERT_TRUE(ParseIsoTime(log.substr(0, log.find(' ')), &loggedMs)) << log;
    EXPECT_EQ(loggedMs, stored[0].receivedMs) << log;
}

// The listener reads the server's one wall clock, which a test can set.
TEST_P(ReportListenerTest, ReportsAreTimedByTheServersWallClock) {
    int64_t newYear = 0;
    ASSERT_TRUE(ParseIsoTime("2027-01-01T00:00:00Z", &newYear));
    ShiftWallClock(newYear - 250 - WallClockMs());
    std::string reply = Exchange(server_.port, DeviceRequest("alice", "s3cret&pw", "1", "2", "3"));
    ShiftWallClock(0);
    ASSERT_EQ(ReplyCode(reply), '1');
    std::vector<Position> stored = StoredPositions(server_.store, "alice");
    ASSERT_EQ(stored.size(), 1u);
    // 250 ms before midnight plus what the exchange took (generous: a
    // loaded machine may take seconds).
    EXPECT_GE(stored[0].receivedMs, newYear - 250);
    EXPECT_LT(stored[0].receivedMs, newYear + 60 * 1000);
}

// A client that sends a byte now and then never idles long, yet is dropped
// when its request is not whole by the deadline.
TEST(ReportListenerDeadline, ATricklingClientIsDroppedAtTheTotalDeadline) {
    for (int64_t deadlineMs : {int64_t(1500), int64_t(0)}) {  // 0: the default
        Server server;
        ASSERT_TRUE(deadlineMs > 0 ? StartServer(&server, deadlineMs) : StartServer(&server));
        const int64_t expectMs = deadlineMs > 0 ? deadlineMs : 10000;
        std::string request = DeviceRequest("alice", "pw", "1", "2", "3");
        int fd = ConnectTo(server.port);
        ASSERT_GE(fd, 0);
        timeval shortWait{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
        auto start = std::chrono::steady_clock::now();
        int closed = 0;
        std::string received;
        // At most one byte per 300 ms: the whole request would take over a minute.
        for (size_t i = 0; i < request.size() && !closed; ++i) {
            if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) {
                closed = 1;
                break;
            }
            char buffer[512];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) received.append(buffer, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = 1;
        }
        auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        close(fd);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(received.empty()) << received;
        EXPECT_GE(elapsedMs, expectMs - 100);
        EXPECT_LT(elapsedMs, expectMs + 30000);  // generous: a loaded machine is slow, never early
        StopServer(&server);
        RemoveDir(server.dir);
    }
}

TEST_P(ReportListenerTest, ClientsThatGoAwayEarlyCostNothing) {
    const std::string request = DeviceRequest("alice", "s3cret&pw", "10", "20", "1");
    for (int round = 0; round < 20; ++round) {
        // Half a request, then gone.
        int fd = ConnectTo(server_.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, request.substr(0, request.size() / 2)));
        close(fd);
        // A whole request, gone before the reply: still stored, nothing to answer.
        fd = ConnectTo(server_.port);
        ASSERT_TRUE(SendAll(fd, request));
        close(fd);
        // Connected and gone without a byte.
        fd = ConnectTo(server_.port);
        close(fd);
    }
    EXPECT_EQ(ReplyCode(Exchange(server_.port, request)), '1');
}

// The reply leaves in one write, so a device that reads once gets all of it,
// also with many reports in flight at once.
TEST_P(ReportListenerTest, ManyDevicesAtOnceEachReadTheirWholeReplyInOneReceive) {
    const int kDevices = 8;
    const int kReportsEach = 40;
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_TRUE(AddTestAccount(server_.store, "dev" + std::to_string(d), "pw" + std::to_string(d)));
    }
    std::vector<std::thread> devices;
    std::vector<int> whole(kDevices, 0);
    for (int d = 0; d < kDevices; ++d) {
        devices.emplace_back([&, d] {
            for (int r = 0; r < kReportsEach; ++r) {
                char longitude[16];
                FormatReportNumber(r * 0.5, longitude);
                std::string reply = Exchange(
                    server_.port, DeviceRequest("dev" + std::to_string(d), "pw" + std::to_string(d), "1", longitude, "0"));
                if (InterpretReply(reply.data(), static_cast<int>(reply.size())) == kMsgSentSuccessfully) ++whole[d];
            }
        });
    }
    for (std::thread& t : devices) t.join();
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(whole[d], kReportsEach) << "dev" << d;
        EXPECT_EQ(StoredPositions(server_.store, "dev" + std::to_string(d)).size(), size_t(kReportsEach));
    }
}

// A stop answers every request it has taken; those are stored.
TEST_P(ReportListenerTest, StopAnswersAndStoresEveryReportInFlight) {
    const int kDevices = 24;
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_TRUE(AddTestAccount(server_.store, "cold" + std::to_string(d), "pw"));
    }
    // First reports of each device: each pays a full hash, so they are still
    // being worked on when the stop comes.
    std::vector<int> fds;
    for (int d = 0; d < kDevices; ++d) {
        int fd = ConnectTo(server_.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, DeviceRequest("cold" + std::to_string(d), "pw", "5", "6", "7")));
        fds.push_back(fd);
    }
    StopReportListener(server_.listener);
    server_.listener = nullptr;
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(ReplyCode(ReadOnce(fds[d])), '1') << "cold" << d;
        close(fds[d]);
        EXPECT_EQ(StoredPositions(server_.store, "cold" + std::to_string(d)).size(), 1u);
    }
    // And it listens no more.
    EXPECT_EQ(ConnectTo(server_.port), -1);
}

// A device that gave up before its hash was due costs no hash and stores
// nothing; one that only shut its sending side (nc -N) still reads, so it
// gets its answer and its report is stored; those still waiting are served.
TEST(ReportListenerQueue, ADeviceGoneBeforeItsHashIsSkippedAHalfClosedOneIsAnswered) {
    Server server;
    ASSERT_TRUE(StartServer(&server, 10000, 1));
    const int kAhead = 8;
    for (int d = 0; d < kAhead; ++d) ASSERT_TRUE(AddTestAccount(server.store, "a" + std::to_string(d), "pw"));
    ASSERT_TRUE(AddTestAccount(server.store, "quitter", "pw"));
    ASSERT_TRUE(AddTestAccount(server.store, "halfway", "pw"));
    // One hash at a time: both wait behind eight first reports.
    std::vector<int> ahead;
    for (int d = 0; d < kAhead; ++d) {
        int fd = ConnectTo(server.port);
        ASSERT_TRUE(SendAll(fd, DeviceRequest("a" + std::to_string(d), "pw", "1", "2", "3")));
        ahead.push_back(fd);
    }
    int quitter = ConnectTo(server.port);
    ASSERT_TRUE(SendAll(quitter, DeviceRequest("quitter", "pw", "1", "2", "3")));
    close(quitter);
    int halfway = ConnectTo(server.port);
    ASSERT_TRUE(SendAll(halfway, DeviceRequest("halfway", "pw", "1", "2", "3")));
    ASSERT_EQ(shutdown(halfway, SHUT_WR), 0);
    for (int fd : ahead) {
        EXPECT_EQ(ReplyCode(ReadOnce(fd)), '1');
        close(fd);
    }
    // It reads to the end, as nc does.
    std::string reply;
    for (std::string part = ReadOnce(halfway); !part.empty(); part = ReadOnce(halfway)) reply += part;
    close(halfway);
    EXPECT_EQ(ReplyCode(reply), '1') << reply;
    StopReportListener(server.listener);
    server.listener = nullptr;
    EXPECT_TRUE(StoredPositions(server.store, "quitter").empty());
    EXPECT_EQ(StoredPositions(server.store, "halfway").size(), 1u);
    std::string log = ReadFile(server.logPath);
    EXPECT_NE(log.find(" quitter gone\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" halfway 1\n"), std::string::npos) << log;
    StopServer(&server);
    RemoveDir(server.dir);
}

// No memory for the hash: the device is told to try again (0), and however
// often it does, its address is not locked; once there is memory it is in.
TEST_P(ReportListenerTest, AHashThatCannotBeComputedAnswersZeroAndLocksNoOne) {
    const std::string request = DeviceRequest("alice", "s3cret&pw", "1", "2", "3");
    FailHashMemoryForTest(1);
    for (int i = 0; i < kFailuresBeforeLock + 1; ++i) {
        std::string reply = Exchange(server_.port, request);
        EXPECT_EQ(InterpretReply(reply.data(), static_cast<int>(reply.size())), kMsgSavingError) << i << reply;
    }
    FailHashMemoryForTest(0);
    EXPECT_EQ(ReplyCode(Exchange(server_.port, request)), '1');
    EXPECT_EQ(StoredPositions(server_.store, "alice").size(), 1u);
}

// A store that cannot commit gives 0, never 1.
TEST_P(ReportListenerTest, AStoreThatCannotCommitAnswersZero) {
    // Another process's lock is waited for a fifth of a second, not the
    // default ten.
    StopServer(&server_);
    server_.busyTimeoutMs = 200;
    ASSERT_TRUE(StartServer(&server_));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(server_.dbPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string reply = Exchange(server_.port, DeviceRequest("alice", "s3cret&pw", "1", "2", "3"));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(InterpretReply(reply.data(), static_cast<int>(reply.size())), kMsgSavingError) << reply;
    EXPECT_TRUE(StoredPositions(server_.store, "alice").empty());
    // Once the store can write again, reports are stored.
    EXPECT_EQ(ReplyCode(Exchange(server_.port, DeviceRequest("alice", "s3cret&pw", "1", "2", "3"))), '1');
}

// A client from another loopback address (all of 127/8 is local).
int ConnectFrom(const char* source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    timeval timeout{60, 0};  // a bound against a hang, never reached when it works
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Wrong passwords queued first, from one address or from many, do not hold
// back the first report of a device whose login is not guessed, nor that of
// the device of a guessed login: both are answered before most of the flood.
TEST(ReportListenerQueue, GuessesFromOneOrManyAddressesDoNotHoldBackOtherDevices) {
    for (int manyAddresses = 0; manyAddresses < 2; ++manyAddresses) {
        SCOPED_TRACE(manyAddresses ? "from many addresses" : "from one address");
        Server server;
        ASSERT_TRUE(StartServer(&server, 10000, 1));
        // Under the per-address lock (5 wrong per login), so every guess pays the hash.
        const int kLogins = 12, kGuessesEach = 4, kFlood = kLogins * kGuessesEach;
        for (int l = 0; l < kLogins; ++l) ASSERT_TRUE(AddTestAccount(server.store, "f" + std::to_string(l), "pw"));
        ASSERT_TRUE(AddTestAccount(server.store, "owner", "pw"));
        std::vector<int> flood;
        for (int g = 0; g < kGuessesEach; ++g) {
            for (int l = 0; l < kLogins; ++l) {
                std::string from = manyAddresses ? "127.0.1." + std::to_string(flood.size() + 1) : "127.0.0.1";
                int fd = ConnectFrom(from.c_str(), server.port);
                ASSERT_GE(fd, 0);
                ASSERT_TRUE(SendAll(fd, DeviceRequest("f" + std::to_string(l), "wrong", "1", "2", "3")));
                flood.push_back(fd);
            }
        }
        // How much of the flood had its answer by the time `fd` had its own
        // (one hash thread: first come first served would have answered all
        // of it).
        auto answeredBefore = [&flood](int fd, char code) {
            EXPECT_EQ(ReplyCode(ReadOnce(fd)), code);
            close(fd);
            std::vector<pollfd> polls;
            for (int f : flood) polls.push_back(pollfd{f, POLLIN, 0});
            return poll(polls.data(), polls.size(), 0);
        };
        int owner = ConnectFrom("127.0.2.1", server.port);
        ASSERT_GE(owner, 0);
        ASSERT_TRUE(SendAll(owner, DeviceRequest("owner", "pw", "1", "2", "3")));
        EXPECT_LT(answeredBefore(owner, '1'), kFlood / 2);
        // The guessed login's own device, from its own address.
        int device = ConnectFrom("127.0.2.2", server.port);
        ASSERT_GE(device, 0);
        ASSERT_TRUE(SendAll(device, DeviceRequest("f0", "pw", "1", "2", "3")));
        EXPECT_LT(answeredBefore(device, '1'), kFlood / 2);
        for (int fd : flood) {
            EXPECT_EQ(ReplyCode(ReadOnce(fd)), '5');
            close(fd);
        }
        StopServer(&server);
        RemoveDir(server.dir);
    }
}

// Resident memory of this process, MiB.
long ResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6) / 1024;
    }
    return -1;
}

// Cold bursts of first reports, each report paying a hash on one of eight
// hash threads, the queue emptying between them: once they are answered,
// the hash memory goes back to the system (resident memory within 50 MiB of
// before, within 10 s). glibc's malloc gives the first burst's areas back
// but keeps later ones in its arenas.
TEST(ReportListenerMemory, BurstsOfFirstReportsGiveTheirHashMemoryBack) {
    Server server;
    ASSERT_TRUE(StartServer(&server, 60000, 8));
    // One hash for all, as made once: the accounts are quick to make, and
    // each login still pays its own verification.
    std::string hash;
    ASSERT_TRUE(HashPassword("pw", &hash));
    const int kBursts = 3, kDevices = 120;
    for (int d = 0; d < kBursts * kDevices; ++d) {
        Account account;
        account.login = "burst" + std::to_string(d);
        account.passwordHash = hash;
        std::string error;
        ASSERT_TRUE(AddAccount(server.store, account, &error)) << error;
    }
    const long idle = ResidentMiB();
    ASSERT_GT(idle, 0);
    for (int burst = 0; burst < kBursts; ++burst) {
        std::vector<int> fds;
        for (int d = burst * kDevices; d < (burst + 1) * kDevices; ++d) {
            int fd = ConnectTo(server.port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(SendAll(fd, DeviceRequest("burst" + std::to_string(d), "pw", "1", "2", "3")));
            fds.push_back(fd);
        }
        int stored = 0;
        for (int fd : fds) {
            stored += ReplyCode(ReadOnce(fd)) == '1';
            close(fd);
        }
        EXPECT_EQ(stored, kDevices);
    }
    long after = ResidentMiB();
    for (int i = 0; i < 100 && after > idle + 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = ResidentMiB();
    }
    EXPECT_LE(after, idle + 50) << "idle " << idle << " MiB";
    StopServer(&server);
    RemoveDir(server.dir);
}

}  // namespace

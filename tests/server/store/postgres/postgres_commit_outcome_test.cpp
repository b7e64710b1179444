// A COMMIT whose connection breaks has an unknown outcome; the store must
// answer by what the server did: every report answered 1 is stored, and
// every stored report was answered 1. A proxy of the test's own between the
// store and the server cuts chosen COMMITs off, before the server has it or
// after the server has committed and answered; a storm of backend
// terminations from another connection hits them where it may.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/store/group_commit.h"
#include "tests/server/store/postgres/postgres_test_helpers.h"
#include "tests/server/store/sqlite/sqlite_test_helpers.h"

namespace {

uint32_t BigEndian32(const std::string& bytes, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

int SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return 0;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return 1;
}

// Takes the next whole protocol message off `buffer` into `message`; the
// first one a client sends (the start-up packet) has no type byte.
int NextMessage(std::string* buffer, int typed, std::string* message) {
    size_t header = typed ? 5 : 4;
    if (buffer->size() < header) return 0;
    size_t length = BigEndian32(*buffer, typed ? 1 : 0) + (typed ? 1 : 0);
    if (length < header || buffer->size() < length) return 0;
    *message = buffer->substr(0, length);
    buffer->erase(0, length);
    return 1;
}

// The query text of a Parse message ('P', length, statement name, query).
std::string ParsedQuery(const std::string& message) {
    if (message.empty() || message[0] != 'P') return std::string();
    size_t name = 5;
    size_t query = message.find('\0', name);
    if (query == std::string::npos) return std::string();
    size_t end = message.find('\0', query + 1);
    return end == std::string::npos ? std::string() : message.substr(query + 1, end - query - 1);
}

// Forwards a Unix socket of its own to the server's. While armed, of every
// three COMMITs one is cut off after the server has committed and answered
// (the answer is not passed on), one before the server gets it, and one
// passes: the store sees a broken connection for the first two alike.
struct CommitProxy {
    TempDir dir;  // its socket is dir/.s.PGSQL.5432, as libpq looks for it
    std::string server;
    int listening = -1;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::thread> pipes;
    std::atomic<int> armed{0};
    std::atomic<long> commits{0};
    std::atomic<long> cutBefore{0};
    std::atomic<long> cutAfter{0};

    int Start(const std::string& serverSocket) {
        server = serverSocket;
        if (pipe(wake) != 0) return 0;
        listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = dir.File(".s.PGSQL.5432");
        if (listening < 0 || path.size() >= sizeof address.sun_path) return 0;
        std::strcpy(address.sun_path, path.c_str());
        if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listening, 64) != 0) {
            return 0;
        }
        acceptor = std::thread([this] { Accept(); });
        return 1;
    }
    ~CommitProxy() {
        if (wake[1] >= 0) {
            char byte = 1;
            EXPECT_EQ(write(wake[1], &byte, 1), 1);
        }
        if (acceptor.joinable()) acceptor.join();
        for (std::thread& t : pipes) t.join();
        for (int fd : {listening, wake[0], wake[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    int Stopping() {
        pollfd fd = {wake[0], POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    }
    void Accept() {
        while (!Stopping()) {
            pollfd fds[2] = {{listening, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0 || !(fds[0].revents & POLLIN)) continue;
            int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard<std::mutex> hold(lock);
            pipes.emplace_back([this, client] { Pipe(client); });
        }
    }
    int ConnectServer() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, server.c_str(), sizeof address.sun_path - 1);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }
    void Pipe(int client) {
        int upstream = ConnectServer();
        std::string fromClient, fromServer, message;
        int startup = 1;
        int cutAtAnswer = 0;  // a COMMIT went through: end at its answer
        char buffer[65536];
        while (upstream >= 0 && !Stopping()) {
            pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 3, 1000) <= 0) continue;
            if (fds[2].revents) break;
            if (fds[0].revents) {
                ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                fromClient.append(buffer, static_cast<size_t>(got));
                int cut = 0;
                while (!cut && NextMessage(&fromClient, !startup, &message)) {
                    startup = 0;
                    if (armed && !cutAtAnswer && ParsedQuery(message) == "COMMIT") {
                        long n = ++commits;
                        if (n % 3 == 2) {
                            ++cutBefore;
                            cut = 1;
                            break;
                        }
                        if (n % 3 == 1) {
                            ++cutAfter;
                            cutAtAnswer = 1;
                        }
                    }
                    if (!SendAll(upstream, message.data(), message.size())) cut = 1;
                }
                if (cut) break;
            }
            if (fds[1].revents) {
                ssize_t got = recv(upstream, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                fromServer.append(buffer, static_cast<size_t>(got));
                int end = 0;
                while (!end && NextMessage(&fromServer, 1, &message)) {
                    // ReadyForQuery after the COMMIT: it is done, and unheard.
                    if (cutAtAnswer)
                        end = message[0] == 'Z';
                    else if (!SendAll(client, message.data(), message.size()))
                        end = 1;
                }
                if (end) break;
            }
        }
        if (upstream >= 0) close(upstream);
        close(client);
    }
};

// What the test knows of one submitted report.
struct Outcomes {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> answer;  // -1 until answered
    int answered = 0;
    explicit Outcomes(size_t count) : answer(count, -1) {}
};

struct Ticket {
    Outcomes* outcomes = nullptr;  // null: never submitted
    size_t index = 0;
};

void Answered(void* opaque, int stored) {
    Ticket* t = static_cast<Ticket*>(opaque);
    std::lock_guard<std::mutex> hold(t->outcomes->lock);
    t->outcomes->answer[t->index] = stored;
    t->outcomes->answered += 1;
    t->outcomes->changed.notify_all();
}

class PostgresCommitOutcome : public PostgresTest {};

TEST_F(PostgresCommitOutcome, ABrokenCommitIsAnsweredByWhetherTheServerCommittedIt) {
    const char* serverDir = getenv("VESTREL_TEST_POSTGRES_DIR");
    ASSERT_NE(serverDir, nullptr) << "run through postgres_test_server.sh run";
    std::string database = PostgresSession(url).Text("SELECT current_database()");
    enum Storm { kProxyCuts, kTerminations };
    for (Storm storm : {kProxyCuts, kTerminations}) {
        SCOPED_TRACE(storm == kProxyCuts ? "COMMITs cut off by a proxy" : "backends terminated");
        CommitProxy proxy;
        ASSERT_EQ(proxy.Start(std::string(serverDir) + "/socket/.s.PGSQL.5432"), 1);
        std::string error;
        Store* store = OpenPostgres(storm == kProxyCuts ? UrlOfDatabase(database, proxy.dir.path) : url, 0, &error);
        ASSERT_NE(store, nullptr) << error;
        PostgresSession db(url);
        long before = db.Number("SELECT count(*) FROM positions");
        CommitQueue* queue = StartCommitQueue(store);

        // Reports go on until each kind of cut has happened often enough
        // (a loaded machine makes fewer, larger group commits), or for a
        // fixed count under terminations.
        const size_t kThreads = 8, kMaxReports = 20000, kStormReports = 1200;
        const int64_t firstMs = (storm + 1) * 1000000;
        Outcomes outcomes(kMaxReports);
        std::vector<Ticket> tickets(kMaxReports);
        std::atomic<size_t> next{0};
        auto enough = [&] {
            if (storm == kTerminations) return next.load() >= kStormReports;
            return proxy.cutBefore.load() >= 8 && proxy.cutAfter.load() >= 8;
        };
        std::atomic<int> sending{1};
        std::thread terminator;
        if (storm == kProxyCuts) {
            proxy.armed = 1;
        } else {
            terminator = std::thread([&] {
                PostgresSession killer(url);
                for (int i = 0; sending && i < 100000; ++i) {
                    killer.Exec(
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                        " WHERE datname = current_database() AND application_name = 'vestrel-server'"
                        " AND state <> 'idle'");
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }
        std::vector<std::thread> senders;
        for (size_t t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                for (size_t i = next++; i < kMaxReports && !enough(); i = next++) {
                    tickets[i] = Ticket{&outcomes, i};
                    Position p = MakePosition("device" + std::to_string(t), firstMs + static_cast<int64_t>(i));
                    SubmitPosition(queue, p, Answered, &tickets[i]);
                    // Spread over many group commits.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        for (std::thread& s : senders) s.join();
        proxy.armed = 0;
        sending = 0;
        if (terminator.joinable()) terminator.join();
        size_t submitted = 0;
        for (size_t i = 0; i < kMaxReports; ++i) submitted += tickets[i].outcomes != nullptr;
        {
            std::unique_lock<std::mutex> hold(outcomes.lock);
            ASSERT_TRUE(outcomes.changed.wait_for(hold, std::chrono::seconds(120),
                                                  [&] { return outcomes.answered == static_cast<int>(submitted); }));
        }
        StopCommitQueue(queue);
        CloseStore(store);

        // What the server holds, read behind the store's back.
        std::set<int64_t> stored;
        PGresult* rows =
            PQexec(db.conn, ("SELECT received_ms FROM positions WHERE received_ms >= " + std::to_string(firstMs) +
                             " ORDER BY received_ms")
                                .c_str());
        ASSERT_EQ(PQresultStatus(rows), PGRES_TUPLES_OK);
        for (int r = 0; r < PQntuples(rows); ++r) stored.insert(atoll(PQgetvalue(rows, r, 0)));
        EXPECT_EQ(static_cast<size_t>(PQntuples(rows)), stored.size()) << "a report stored twice";
        PQclear(rows);
        int storedAnsweredZero = 0, answeredOneMissing = 0, answeredZero = 0;
        for (size_t i = 0; i < kMaxReports; ++i) {
            if (!tickets[i].outcomes) continue;
            int isStored = stored.count(firstMs + static_cast<int64_t>(i)) > 0;
            if (outcomes.answer[i] == 0) answeredZero += 1;
            if (isStored && outcomes.answer[i] != 1) storedAnsweredZero += 1;
            if (!isStored && outcomes.answer[i] == 1) answeredOneMissing += 1;
        }
        std::printf("%s: %zu reports, %zu stored, %d answered 0, of them %d stored",
                    storm == kProxyCuts ? "proxy cuts" : "terminations", submitted, stored.size(), answeredZero,
                    storedAnsweredZero);
        if (storm == kProxyCuts) {
            std::printf("; %ld COMMITs cut before the server had them, %ld after it committed", proxy.cutBefore.load(),
                        proxy.cutAfter.load());
        }
        std::printf("\n");
        EXPECT_EQ(storedAnsweredZero, 0) << "reports stored but answered 0";
        EXPECT_EQ(answeredOneMissing, 0) << "reports answered 1 but not stored";
        EXPECT_EQ(db.Number("SELECT count(*) FROM positions"), before + static_cast<long>(stored.size()));
        if (storm == kProxyCuts) {
            // Both kinds of cut happened often, so both answers were tested.
            EXPECT_GE(proxy.cutBefore.load(), 8);
            EXPECT_GE(proxy.cutAfter.load(), 8);
            EXPECT_GT(answeredZero, 0);
        }
    }
}

}  // namespace

// The PostgreSQL store (serve --postgres URL), on libpq. Several server
// instances may share one database: accounts, locks, sessions and positions
// live only there, and each instance learns of every committed position,
// its own and the others', through LISTEN/NOTIFY.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "server/store/postgres/postgres_connection.h"
#include "server/store/postgres/postgres_events.h"
#include "server/store/postgres/postgres_schema.h"
#include "server/store/store_backend.h"

namespace {

// libpq connections cannot be shared by threads at once, so each call takes
// one from a small pool and gives it back; the cap keeps several instances
// well inside the server's max_connections.
constexpr int kPoolSize = 8;
const char* const kChannel = "vestrel_positions";
const char* const kRole = "vestrel-server";
const char* const kListenerRole = "vestrel-server listener";
// How many told positions the listener remembers, so that what it reads
// after a broken connection repeats none of them; at 10,000 reports a second
// that is ten seconds, far longer than any commit is in flight.
constexpr size_t kRememberedIds = 100000;
constexpr int kCatchUpPage = 5000;
// How long the outcome of a COMMIT that got no answer is asked for: well
// inside the 30 s a device waits for its answer.
constexpr int kResolveMs = 10000;
// How long the health check waits for the server's answer: a monitor asks
// again soon, and a frozen server must not hold its request for ever.
constexpr int kHealthTimeoutMs = 2000;

struct PostgresStore final : Store {
    std::string url;
    int version = 0;

    std::mutex poolLock;
    std::condition_variable poolFree;
    std::vector<PGconn*> idle;
    int connections = 0;  // idle or in use

    std::thread listener;
    PGconn* listenConn = nullptr;  // the listener thread's own
    int wake[2] = {-1, -1};        // a byte on wake[1] ends the listener
    std::atomic<int> stopping{0};

    // The listener thread's own: the ids it told lately, and the id up to
    // which every position was told or committed before listening began.
    std::unordered_set<int64_t> toldIds;
    std::deque<int64_t> toldOrder;
    int64_t settledId = 0;

    PostgresZoneCache zones;

    // The methods of Store, as store.h declares them (the compiler holds
    // each to its declaration there).
    ~PostgresStore() override;
    int schemaVersion() override { return version; }
    int appendPositions(std::vector<Position>* positions, std::string* error) override;
    int readPositions(const PositionQuery& query, std::vector<Position>* out, std::string* error) override;
    int latestPositions(const std::string& login, std::vector<Position>* out, std::string* error) override;
    int purgePositions(const std::string& login, int64_t beforeMs, int64_t* removed, std::string* error) override;
    int getAccount(const std::string& login, Account* account, int* found, std::string* error) override;
    int addAccount(const Account& account, std::string* error) override;
    int setPasswordHash(const std::string& login, const std::string& hash, std::string* error) override;
    int setAccountLocked(const std::string& login, int locked, std::string* error) override;
    int deleteAccount(const std::string& login, int removePositions, std::string* error) override;
    int listAccounts(std::vector<Account>* out, std::string* error) override;
    int setAccountSettings(const Account& settings, std::string* error) override;
    int recordLoginFailure(const std::string& login, const std::string& address, int64_t nowMs, int64_t windowMs,
                           int* count, std::string* error) override;
    int lockLoginForAddress(const std::string& login, const std::string& address, int64_t untilMs,
                            std::string* error) override;
    int loginLockedUntil(const std::string& login, const std::string& address, int64_t* untilMs,
                         std::string* error) override;
    int addSession(const std::string& tokenDigest, const std::string& login, int64_t expiresMs,
                   std::string* error) override;
    int getSession(const std::string& tokenDigest, int64_t nowMs, std::string* login, int* found,
                   std::string* error) override;
    int deleteSession(const std::string& tokenDigest, std::string* error) override;
    int deleteAccountSessions(const std::string& login, std::string* error) override;
    int removeExpired(int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed, std::string* error) override;
    int checkHealth(std::string* error) override;
    int purgeOldestPositions(int64_t beforeMs, int64_t limit, int64_t* removed, std::string* error) override;
    int addZone(Zone* zone, std::string* error) override;
    int listZones(std::vector<Zone>* out, std::string* error) override;
    int deleteZone(const std::string& name, int* found, std::string* error) override;
    int readEvents(const EventQuery& query, std::vector<Event>* out, std::string* error) override;
    int markSilent(int64_t nowMs, std::vector<Event>* out, std::string* error) override;
    int addHook(Hook* hook, std::string* error) override;
    int listHooks(std::vector<HookStatus>* out, std::string* error) override;
    int deleteHook(int64_t id, int* found, std::string* error) override;
    int takeHookDeliveries(int64_t nowMs, int64_t leaseUntilMs, size_t limit, std::vector<HookDelivery>* out,
                           std::string* error) override;
    int finishHookDelivery(const HookOutcome& outcome, std::string* error) override;
    int getAccountAndAddressLock(const std::string& login, const std::string& address, Account* account, int* found,
                                 int64_t* lockedUntilMs, std::string* error) override;
};

// A connection that sat idle has nothing to read unless the server spoke
// unasked, which it does only to say it is closing the session (shutdown,
// pg_terminate_backend, a time-out); such a connection is dropped unused.
int StillUsable(PGconn* conn) {
    if (PQstatus(conn) != CONNECTION_OK) return 0;
    pollfd fd = {PQsocket(conn), POLLIN, 0};
    int ready = poll(&fd, 1, 0);
    return ready == 0;
}

PGconn* TakeConnection(PostgresStore* state, std::string* error) {
    std::unique_lock<std::mutex> lock(state->poolLock);
    for (;;) {
        while (!state->idle.empty()) {
            PGconn* conn = state->idle.back();
            state->idle.pop_back();
            if (StillUsable(conn)) return conn;
            PQfinish(conn);
            --state->connections;
        }
        if (state->connections < kPoolSize) {
            ++state->connections;
            lock.unlock();
            PGconn* conn = PostgresConnect(state->url, kRole, error);
            if (conn) return conn;
            lock.lock();
            --state->connections;
            state->poolFree.notify_one();
            return nullptr;
        }
        state->poolFree.wait(lock);
    }
}

// A broken connection, or one left inside a transaction, is not kept: the
// next call opens a new one.
void GiveBack(PostgresStore* state, PGconn* conn) {
    int keep = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE &&
               PQpipelineStatus(conn) == PQ_PIPELINE_OFF;
    if (!keep) PQfinish(conn);
    std::lock_guard<std::mutex> lock(state->poolLock);
    if (keep) {
        state->idle.push_back(conn);
    } else {
        --state->connections;
    }
    state->poolFree.notify_one();
}

// One statement on a pooled connection (its own transaction); `prepared`
// for a lookup that every report makes (PostgresRunPrepared).
PGresult* RunOnce(PostgresStore* state, const char* sql, const PostgresParams& params, ExecStatusType expected,
                  std::string* error, int prepared = 0) {
    if (params.unstorable) {
        PostgresRefuseUnstorable(error);
        return nullptr;
    }
    PGconn* conn = TakeConnection(state, error);
    if (!conn) return nullptr;
    PGresult* result = prepared ? PostgresRunPrepared(conn, sql, params, expected, error)
                                : PostgresRun(conn, sql, params, expected, error);
    GiveBack(state, conn);
    return result;
}

int RunCommand(PostgresStore* state, const char* sql, const PostgresParams& params, int64_t* changed,
               std::string* error) {
    PGresult* result = RunOnce(state, sql, params, PGRES_COMMAND_OK, error);
    if (!result) return 0;
    if (changed) *changed = PostgresGetCount(result);
    PQclear(result);
    return 1;
}

// Starts a transaction and gets its id, for asking its outcome later, in
// one round trip.
int Begin(PGconn* conn, int64_t* xid, std::string* error) {
    PGresult* result = PostgresRunScript(conn, "BEGIN; SELECT txid_current()", PGRES_TUPLES_OK, error);
    if (!result) return 0;
    *xid = PostgresGetInteger(result, 0, 0);
    PQclear(result);
    return 1;
}

// A COMMIT that got no answer (the connection broke, the backend was
// terminated) may have committed or not: the server is asked on another
// connection, and waited for while the old backend is still finishing the
// transaction. 1 when it committed; 0 with `error` when it did not, or when
// that cannot be known in time.
int CommittedAfterAll(PostgresStore* state, int64_t xid, std::string* error) {
    const std::string failure = error ? *error : std::string();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResolveMs);
    PostgresParams params;
    PostgresInteger(&params, xid);
    std::string why;
    for (int pauseMs = 5;; pauseMs = std::min(pauseMs * 2, 200)) {
        PGconn* conn = TakeConnection(state, &why);
        PGresult* result = nullptr;
        if (conn) {
            result = PostgresRun(conn, "SELECT txid_status($1::bigint)", params, PGRES_TUPLES_OK, &why);
            GiveBack(state, conn);
        }
        if (result) {
            // Null: too old to tell, which no transaction of a moment ago is.
            std::string status = PQgetisnull(result, 0, 0) ? "unknown" : PostgresGetText(result, 0, 0);
            PQclear(result);
            if (status == "committed") return 1;
            if (status != "in progress") {
                PostgresSetError(error, failure + " (the transaction did not commit: " + status + ")");
                return 0;
            }
            why = "still in progress";
        }
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs) > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    PostgresSetError(error, failure + " (whether it committed is not known: " + why + ")");
    return 0;
}

// Runs `body` between BEGIN and COMMIT on one pooled connection; 1 only when
// the transaction committed. Anything else is rolled back.
template <typename Body>
int InTransaction(PostgresStore* state, Body body, std::string* error) {
    PGconn* conn = TakeConnection(state, error);
    if (!conn) return 0;
    int64_t xid = 0;
    int ready = Begin(conn, &xid, error) && body(conn);
    int ok = ready && PostgresCommand(conn, "COMMIT", error);
    int unanswered = ready && !ok && PQstatus(conn) != CONNECTION_OK;
    if (!ok && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
        std::string ignored;
        PostgresCommand(conn, "ROLLBACK", &ignored);
    }
    GiveBack(state, conn);
    if (unanswered) ok = CommittedAfterAll(state, xid, error);
    return ok;
}

// Columns of a position, in the order ReadPosition expects.
#define POSITION_COLUMNS "id, login, received_ms, latitude, longitude, speed, address"

Position ReadPosition(const PGresult* result, int row) {
    Position position;
    position.id = PostgresGetInteger(result, row, 0);
    position.login = PostgresGetText(result, row, 1);
    position.receivedMs = PostgresGetInteger(result, row, 2);
    position.latitude = PostgresGetReal(result, row, 3);
    position.longitude = PostgresGetReal(result, row, 4);
    position.speed = PostgresGetReal(result, row, 5);
    position.address = PostgresGetText(result, row, 6);
    return position;
}

void ReadPositions(const PGresult* result, std::vector<Position>* out) {
    out->clear();
    int rows = PQntuples(result);
    out->reserve(rows);
    for (int row = 0; row < rows; ++row) out->push_back(ReadPosition(result, row));
}

// ---- Live updates ----

// The notification's payload, written by the committing transaction:
// id, ms, latitude, longitude, speed and address separated by tabs, then the
// login (last, so that a tab in it cannot shift a field). A login or address
// too long for NOTIFY's 8000 bytes, or an address with a tab, is sent as the
// id alone and read back.
#define NOTIFY_PAYLOAD                                                                              \
    "CASE WHEN octet_length(login) + octet_length(address) <= 7000 AND strpos(address, E'\\t') = 0" \
    " THEN concat_ws(E'\\t', id, received_ms, latitude, longitude, speed, address, login)"          \
    " ELSE id::text END"

int ParsePayload(const char* payload, Position* position, int* idOnly) {
    std::string text = payload;
    size_t start = 0;
    std::string fields[6];
    int count = 0;
    while (count < 6) {
        size_t tab = text.find('\t', start);
        if (tab == std::string::npos) break;
        fields[count++] = text.substr(start, tab - start);
        start = tab + 1;
    }
    if (count == 0) {
        *idOnly = 1;
        return PostgresParseInteger(text.c_str(), &position->id);
    }
    if (count != 6) return 0;
    *idOnly = 0;
    position->login = text.substr(start);
    position->address = fields[5];
    return PostgresParseInteger(fields[0].c_str(), &position->id) &&
           PostgresParseInteger(fields[1].c_str(), &position->receivedMs) &&
           PostgresParseReal(fields[2].c_str(), &position->latitude) &&
           PostgresParseReal(fields[3].c_str(), &position->longitude) &&
           PostgresParseReal(fields[4].c_str(), &position->speed);
}

int AlreadyTold(PostgresStore* state, int64_t id) { return state->toldIds.count(id) != 0; }

void RememberTold(PostgresStore* state, int64_t id) {
    if (!state->toldIds.insert(id).second) return;
    state->toldOrder.push_back(id);
    if (state->toldOrder.size() > kRememberedIds) {
        state->settledId = std::max(state->settledId, state->toldOrder.front());
        state->toldIds.erase(state->toldOrder.front());
        state->toldOrder.pop_front();
    }
}

// Reads the events whose ids were announced and tells the event listener.
int DeliverEvents(PostgresStore* state, PGconn* conn, const std::string& ids) {
    PostgresParams params;
    PostgresText(&params, "{" + ids + "}");
    std::string error;
    PGresult* rows = PostgresRun(conn, "SELECT " POSTGRES_EVENT_COLUMNS " FROM events WHERE id = ANY($1::bigint[]) ORDER BY id",
                                 params, PGRES_TUPLES_OK, &error);
    if (!rows) return 0;
    std::vector<Event> events;
    for (int row = 0; row < PQntuples(rows); ++row) events.push_back(PostgresReadEvent(rows, row));
    PQclear(rows);
    NotifyEventListener(state, events);
    return 1;
}

// Tells the store's listener of every notification that has arrived.
// Returns 0 when the connection broke.
int Deliver(PostgresStore* state, PGconn* conn) {
    int broken = 0;
    // Reading the events below reads the socket too: notifications that
    // came meanwhile wait in libpq's queue, not on the socket, so the queue
    // is emptied again after it.
    for (int again = 1; again && !broken;) {
        again = 0;
        std::vector<Position> batch;
        std::string eventIds;  // an array literal's items
        while (PGnotify* notify = PQnotifies(conn)) {
            if (std::string(notify->relname) == kPostgresEventChannel) {
                int64_t id = 0;
                if (PostgresParseInteger(notify->extra, &id)) {
                    eventIds += (eventIds.empty() ? "" : ",") + std::to_string(id);
                }
                PQfreemem(notify);
                continue;
            }
            Position position;
            int idOnly = 0;
            int parsed = std::string(notify->relname) == kChannel && ParsePayload(notify->extra, &position, &idOnly);
            PQfreemem(notify);
            if (!parsed || AlreadyTold(state, position.id)) continue;
            const int64_t id = position.id;
            if (idOnly) {
                PostgresParams params;
                PostgresInteger(&params, position.id);
                std::string error;
                PGresult* row = PostgresRun(conn, "SELECT " POSITION_COLUMNS " FROM positions WHERE id = $1", params,
                                            PGRES_TUPLES_OK, &error);
                if (!row) {
                    // Not remembered: the catch-up after reconnecting reads it.
                    if (PQstatus(conn) != CONNECTION_OK) {
                        broken = 1;
                        break;
                    }
                    continue;
                }
                // A position purged before it could be read is no longer there to tell.
                if (PQntuples(row) == 1) batch.push_back(ReadPosition(row, 0));
                PQclear(row);
            } else {
                batch.push_back(std::move(position));
            }
            RememberTold(state, id);
        }
        if (!batch.empty()) NotifyPositionListener(state, batch);
        if (!broken && !eventIds.empty()) {
            if (!DeliverEvents(state, conn, eventIds)) broken = PQstatus(conn) != CONNECTION_OK;
            again = 1;
        }
    }
    return !broken;
}

// After a broken connection, once listening again: tells what was committed
// meanwhile (any position above the settled id not told yet). Returns 0
// when the connection broke.
int CatchUp(PostgresStore* state, PGconn* conn) {
    int64_t after = state->settledId;
    for (;;) {
        PostgresParams params;
        PostgresInteger(&params, after);
        PostgresInteger(&params, kCatchUpPage);
        std::string error;
        PGresult* rows =
            PostgresRun(conn, "SELECT " POSITION_COLUMNS " FROM positions WHERE id > $1 ORDER BY id LIMIT $2", params,
                        PGRES_TUPLES_OK, &error);
        if (!rows) return 0;
        std::vector<Position> batch;
        int count = PQntuples(rows);
        for (int row = 0; row < count; ++row) {
            Position position = ReadPosition(rows, row);
            after = position.id;
            if (AlreadyTold(state, position.id)) continue;
            RememberTold(state, position.id);
            batch.push_back(std::move(position));
        }
        PQclear(rows);
        if (!batch.empty()) NotifyPositionListener(state, batch);
        if (count < kCatchUpPage) return 1;
    }
}

PGconn* ConnectListener(const std::string& url, std::string* error) {
    PGconn* conn = PostgresConnect(url, kListenerRole, error);
    if (conn && (!PostgresCommand(conn, "LISTEN vestrel_positions", error) ||
                 !PostgresCommand(conn, "LISTEN " kPostgresEventChannel, error))) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// Waits up to `ms` for the store to close; 1 when it is closing.
int WaitForStop(PostgresStore* state, int ms) {
    pollfd fd = {state->wake[0], POLLIN, 0};
    poll(&fd, 1, ms);
    return state->stopping.load();
}

// The listener thread: waits on its connection's socket (and on the wake
// pipe) and, when the connection breaks, opens a new one and listens again
// at once, then with a growing pause while the server is away. Positions
// committed while it was away are then read and told (CatchUp).
void ListenLoop(PostgresStore* state) {
    PGconn* conn = state->listenConn;
    state->listenConn = nullptr;
    int pauseMs = 0;
    while (!state->stopping.load()) {
        if (!conn) {
            std::string error;
            conn = ConnectListener(state->url, &error);
            if (conn && (!CatchUp(state, conn) || !Deliver(state, conn))) {
                PQfinish(conn);
                conn = nullptr;
            }
            if (!conn) {
                pauseMs = pauseMs == 0 ? 100 : std::min(pauseMs * 2, 2000);
                if (WaitForStop(state, pauseMs)) break;
                continue;
            }
            pauseMs = 0;
        }
        pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {state->wake[0], POLLIN, 0}};
        int ready = poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) {
            if (WaitForStop(state, 100)) break;
            continue;
        }
        if (fds[1].revents) break;
        if (fds[0].revents == 0) continue;
        if (!PQconsumeInput(conn) || !Deliver(state, conn) || PQstatus(conn) != CONNECTION_OK) {
            PQfinish(conn);
            conn = nullptr;
        }
    }
    if (conn) PQfinish(conn);
}

// ---- The backend's functions ----

PostgresStore::~PostgresStore() {
    PostgresStore* state = this;
    state->stopping.store(1);
    if (state->wake[1] >= 0) {
        char byte = 1;
        while (write(state->wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (state->listener.joinable()) state->listener.join();
    if (state->listenConn) PQfinish(state->listenConn);
    for (int fd : state->wake) {
        if (fd >= 0) close(fd);
    }
    for (PGconn* conn : state->idle) PQfinish(conn);
}

// The positions as one row each of unnest's arrays (a fixed statement,
// prepared once per connection, whatever the group's size). The rows are
// inserted in the arrays' order and draw their ids in that order: sorted,
// the ids are the positions' in turn. Each is announced at COMMIT, and only
// if the COMMIT succeeds.
const char* const kInsertPositions =
    "WITH added AS (INSERT INTO positions (login, received_ms, latitude, longitude, speed, address)"
    " SELECT * FROM unnest($1::text[], $2::bigint[], $3::float8[], $4::float8[], $5::float8[], $6::text[])"
    " RETURNING " POSITION_COLUMNS ") SELECT id, pg_notify('vestrel_positions', " NOTIFY_PAYLOAD ") FROM added";

PostgresParams PositionRows(const std::vector<Position>& positions) {
    PostgresArray login, ms, latitude, longitude, speed, address;
    for (const Position& p : positions) {
        login.Add(p.login);
        ms.AddNumber(std::to_string(p.receivedMs));
        latitude.AddNumber(PostgresFormatReal(p.latitude));
        longitude.AddNumber(PostgresFormatReal(p.longitude));
        speed.AddNumber(PostgresFormatReal(p.speed));
        address.Add(p.address);
    }
    PostgresParams params;
    for (const PostgresArray* a : {&login, &ms, &latitude, &longitude, &speed, &address}) {
        PostgresText(&params, a->Done());
    }
    return params;
}

// One group's transaction in two round trips: the first batch begins it,
// inserts the positions and locks and reads the devices' states; the events
// are decided here; the second batch writes them and the states and
// commits. `committing` is set once the COMMIT has been sent.
int AppendInBatches(PGconn* conn, PostgresZoneCache* zones, const EventOptions& options,
                    std::vector<Position>* positions, int64_t* xid, int* committing, std::string* error) {
    PostgresBatch batch;
    std::vector<PGresult*> results;
    PostgresEventSteps steps;
    PostgresBatchAdd(conn, &batch, "BEGIN", PostgresParams(), PGRES_COMMAND_OK);
    PostgresBatchAdd(conn, &batch, "SELECT txid_current()", PostgresParams(), PGRES_TUPLES_OK);
    PostgresBatchAdd(conn, &batch, kInsertPositions, PositionRows(*positions), PGRES_TUPLES_OK);
    PostgresQueueStateReads(conn, &batch, *positions, &steps);
    int ok = PostgresBatchRun(conn, &batch, &results, error);
    // A first batch whose end never came leaves the connection unfit for a
    // second one (its COMMIT could not be told apart from what came late).
    if (ok && PQpipelineStatus(conn) != PQ_PIPELINE_OFF) {
        PostgresSetError(error, "PostgreSQL: the connection broke within the group's transaction");
        ok = 0;
    }
    if (ok) {
        *xid = PostgresGetInteger(results[1], 0, 0);
        const PGresult* added = results[2];
        if (static_cast<size_t>(PQntuples(added)) != positions->size()) {
            PostgresSetError(error, "PostgreSQL: the insert returned " + std::to_string(PQntuples(added)) +
                                        " rows for " + std::to_string(positions->size()));
            ok = 0;
        }
    }
    std::vector<Event> events;
    if (ok) {
        std::vector<int64_t> ids;
        ids.reserve(positions->size());
        for (int row = 0; row < PQntuples(results[2]); ++row) ids.push_back(PostgresGetInteger(results[2], row, 0));
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < positions->size(); ++i) (*positions)[i].id = ids[i];
        ok = PostgresDecideEvents(conn, zones, options, *positions, results, &steps, &events, error);
    }
    PostgresClearResults(&results);
    if (!ok) return 0;
    PostgresQueueStateWrites(conn, &batch, events, &steps);
    PostgresBatchAdd(conn, &batch, "COMMIT", PostgresParams(), PGRES_COMMAND_OK);
    *committing = 1;
    ok = PostgresBatchRun(conn, &batch, &results, error) && PostgresTakeEventIds(results, steps, &events, error);
    PostgresClearResults(&results);
    // The events are told by the listener thread, as every instance's are.
    return ok;
}

int PostgresStore::appendPositions(std::vector<Position>* positions, std::string* error) {
    if (positions->empty()) return 1;
    const EventOptions options = GetEventOptions(this);
    PGconn* conn = TakeConnection(this, error);
    if (!conn) return 0;
    int64_t xid = 0;
    int committing = 0;
    int ok = AppendInBatches(conn, &zones, options, positions, &xid, &committing, error);
    // A COMMIT sent and then no answer: the server is asked what it did.
    const int unanswered = committing && !ok && PQstatus(conn) != CONNECTION_OK;
    if (!ok && PQstatus(conn) == CONNECTION_OK && PQpipelineStatus(conn) == PQ_PIPELINE_OFF &&
        PQtransactionStatus(conn) != PQTRANS_IDLE) {
        std::string ignored;
        PostgresCommand(conn, "ROLLBACK", &ignored);
    }
    GiveBack(this, conn);
    if (unanswered) ok = CommittedAfterAll(this, xid, error);
    if (!ok) {
        for (Position& p : *positions) p.id = 0;
        return 0;
    }
    return 1;
}

int PostgresStore::readPositions(const PositionQuery& query, std::vector<Position>* out, std::string* error) {
    // The page starts at one key, the later of the last row's and the
    // range's start: beside a second lower bound on received_ms the planner
    // may start the index scan at the row value's key even when it lies
    // before the range, and walk every row in between.
    int64_t afterMs = query.afterMs, afterId = query.afterId;
    if (afterMs < query.fromMs) {
        afterMs = query.fromMs;
        afterId = std::numeric_limits<int64_t>::min();
    }
    PostgresParams params;
    PostgresInteger(&params, afterMs);
    PostgresInteger(&params, afterId);
    PostgresInteger(&params, query.toMs);
    PostgresInteger(&params, static_cast<int64_t>(std::min<size_t>(query.limit, std::numeric_limits<int64_t>::max())));
    const char* sql;
    if (query.login.empty()) {
        sql = "SELECT " POSITION_COLUMNS
              " FROM positions WHERE (received_ms, id) > ($1, $2) AND received_ms < $3"
              " ORDER BY received_ms, id LIMIT $4";
    } else {
        PostgresText(&params, query.login);
        sql = "SELECT " POSITION_COLUMNS
              " FROM positions WHERE login = $5 AND (received_ms, id) > ($1, $2)"
              " AND received_ms < $3 ORDER BY received_ms, id LIMIT $4";
    }
    PGresult* result = RunOnce(this, sql, params, PGRES_TUPLES_OK, error);
    if (!result) return 0;
    ReadPositions(result, out);
    PQclear(result);
    return 1;
}

int PostgresStore::latestPositions(const std::string& login, std::vector<Position>* out, std::string* error) {
    PostgresParams params;
    const char* sql;
    if (login.empty()) {
        // One index probe per login (a skip scan over the login index)
        // instead of reading every position.
        sql =
            "WITH RECURSIVE logins(login) AS ("
            " (SELECT login FROM positions ORDER BY login LIMIT 1)"
            " UNION ALL SELECT (SELECT p.login FROM positions p WHERE p.login > logins.login"
            " ORDER BY p.login LIMIT 1) FROM logins WHERE logins.login IS NOT NULL)"
            " SELECT newest.* FROM logins CROSS JOIN LATERAL (SELECT " POSITION_COLUMNS
            " FROM positions p WHERE p.login = logins.login ORDER BY received_ms DESC, id DESC LIMIT 1) newest"
            " WHERE logins.login IS NOT NULL ORDER BY newest.login";
    } else {
        PostgresText(&params, login);
        sql = "SELECT " POSITION_COLUMNS " FROM positions WHERE login = $1 ORDER BY received_ms DESC, id DESC LIMIT 1";
    }
    PGresult* result = RunOnce(this, sql, params, PGRES_TUPLES_OK, error);
    if (!result) return 0;
    ReadPositions(result, out);
    PQclear(result);
    return 1;
}

int PostgresStore::purgePositions(const std::string& login, int64_t beforeMs, int64_t* removed, std::string* error) {
    PostgresParams params;
    PostgresInteger(&params, beforeMs);
    const char* sql = "DELETE FROM positions WHERE received_ms < $1";
    if (!login.empty()) {
        PostgresText(&params, login);
        sql = "DELETE FROM positions WHERE received_ms < $1 AND login = $2";
    }
    int64_t count = 0;
    if (!RunCommand(this, sql, params, &count, error)) return 0;
    if (removed) *removed = count;
    return 1;
}

int PostgresStore::purgeOldestPositions(int64_t beforeMs, int64_t limit, int64_t* removed, std::string* error) {
    PostgresParams params;
    PostgresInteger(&params, beforeMs);
    PostgresInteger(&params, limit);
    *removed = 0;
    return RunCommand(this,
                      "DELETE FROM positions WHERE id IN (SELECT id FROM positions WHERE received_ms < $1 "
                      "ORDER BY received_ms, id LIMIT $2)",
                      params, removed, error);
}

int PostgresStore::checkHealth(std::string* error) {
    PGconn* conn = TakeConnection(this, error);
    if (!conn) return 0;
    const int answered = PostgresPing(conn, kHealthTimeoutMs, error);
    // A ping that timed out leaves its query in flight: GiveBack closes
    // such a connection rather than keeping it.
    GiveBack(this, conn);
    return answered;
}

#define ACCOUNT_COLUMNS "login, password_hash, locked, admin, created_ms, interval_s, south, west"

Account ReadAccount(const PGresult* result, int row) {
    Account account;
    account.login = PostgresGetText(result, row, 0);
    account.passwordHash = PostgresGetText(result, row, 1);
    account.locked = static_cast<int>(PostgresGetInteger(result, row, 2));
    account.admin = static_cast<int>(PostgresGetInteger(result, row, 3));
    account.createdMs = PostgresGetInteger(result, row, 4);
    account.intervalS = static_cast<int>(PostgresGetInteger(result, row, 5));
    account.south = static_cast<int>(PostgresGetInteger(result, row, 6));
    account.west = static_cast<int>(PostgresGetInteger(result, row, 7));
    return account;
}

int PostgresStore::getAccount(const std::string& login, Account* account, int* found, std::string* error) {
    *found = 0;
    PostgresParams params;
    PostgresText(&params, login);
    if (params.unstorable) return 1;  // no stored login holds one
    PGresult* result =
        RunOnce(this, "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE login = $1", params, PGRES_TUPLES_OK, error, 1);
    if (!result) return 0;
    if (PQntuples(result) == 1) {
        *account = ReadAccount(result, 0);
        *found = 1;
    }
    PQclear(result);
    return 1;
}

// One round trip for both: a report's login check makes it every time.
int PostgresStore::getAccountAndAddressLock(const std::string& login, const std::string& address, Account* account,
                                            int* found, int64_t* lockedUntilMs, std::string* error) {
    *found = 0;
    *lockedUntilMs = 0;
    PostgresParams params;
    PostgresText(&params, login);
    PostgresText(&params, address);
    if (params.unstorable) return getAccount(login, account, found, error);  // no lock can name that address
    PGresult* result = RunOnce(this,
                               "SELECT " ACCOUNT_COLUMNS ", coalesce((SELECT until_ms FROM address_locks l"
                               " WHERE l.login = a.login AND l.address = $2), 0) FROM accounts a WHERE login = $1",
                               params, PGRES_TUPLES_OK, error, 1);
    if (!result) return 0;
    if (PQntuples(result) == 1) {
        *account = ReadAccount(result, 0);
        *lockedUntilMs = PostgresGetInteger(result, 0, 8);
        *found = 1;
    }
    PQclear(result);
    return 1;
}

int PostgresStore::addAccount(const Account& account, std::string* error) {
    PostgresParams params;
    PostgresText(&params, account.login);
    PostgresText(&params, account.passwordHash);
    PostgresInteger(&params, account.locked ? 1 : 0);
    PostgresInteger(&params, account.admin ? 1 : 0);
    PostgresInteger(&params, account.createdMs);
    PostgresInteger(&params, account.intervalS);
    PostgresInteger(&params, account.south ? 1 : 0);
    PostgresInteger(&params, account.west ? 1 : 0);
    int64_t added = 0;
    if (!RunCommand(this,
                    "INSERT INTO accounts (" ACCOUNT_COLUMNS ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
                    " ON CONFLICT (login) DO NOTHING",
                    params, &added, error)) {
        return 0;
    }
    if (added != 1) {
        PostgresSetError(error, "an account named " + account.login + " exists already");
        return 0;
    }
    return 1;
}

// An UPDATE of one account's row that fails when there is no such account.
// With `endSessions`, the account's web sessions end in the same
// transaction, so a stolen cookie cannot outlive the change.
int UpdateAccount(PostgresStore* state, const char* sql, const PostgresParams& params, const std::string& login,
                  int endSessions, std::string* error) {
    if (params.unstorable) return PostgresRefuseUnstorable(error);
    PostgresParams loginOnly;
    PostgresText(&loginOnly, login);
    return InTransaction(
        state,
        [&](PGconn* conn) {
            PGresult* result = PostgresRun(conn, sql, params, PGRES_COMMAND_OK, error);
            if (!result) return 0;
            int64_t changed = PostgresGetCount(result);
            PQclear(result);
            if (changed != 1) {
                PostgresSetError(error, "no account named " + login);
                return 0;
            }
            if (!endSessions) return 1;
            result = PostgresRun(conn, "DELETE FROM sessions WHERE login = $1", loginOnly, PGRES_COMMAND_OK, error);
            if (!result) return 0;
            PQclear(result);
            return 1;
        },
        error);
}

int PostgresStore::setPasswordHash(const std::string& login, const std::string& hash, std::string* error) {
    PostgresParams params;
    PostgresText(&params, login);
    PostgresText(&params, hash);
    return UpdateAccount(this, "UPDATE accounts SET password_hash = $2 WHERE login = $1", params, login, 1, error);
}

int PostgresStore::setAccountLocked(const std::string& login, int locked, std::string* error) {
    PostgresParams params;
    PostgresText(&params, login);
    PostgresInteger(&params, locked ? 1 : 0);
    return UpdateAccount(this, "UPDATE accounts SET locked = $2 WHERE login = $1", params, login, locked ? 1 : 0,
                         error);
}

int PostgresStore::setAccountSettings(const Account& settings, std::string* error) {
    PostgresParams params;
    PostgresText(&params, settings.login);
    PostgresInteger(&params, settings.intervalS);
    PostgresInteger(&params, settings.south ? 1 : 0);
    PostgresInteger(&params, settings.west ? 1 : 0);
    return UpdateAccount(this, "UPDATE accounts SET interval_s = $2, south = $3, west = $4 WHERE login = $1", params,
                         settings.login, 0, error);
}

int PostgresStore::deleteAccount(const std::string& login, int removePositions, std::string* error) {
    PostgresParams params;
    PostgresText(&params, login);
    if (params.unstorable) return PostgresRefuseUnstorable(error);
    return InTransaction(
        this,
        [&](PGconn* conn) {
            PGresult* result =
                PostgresRun(conn, "DELETE FROM accounts WHERE login = $1", params, PGRES_COMMAND_OK, error);
            if (!result) return 0;
            int64_t deleted = PostgresGetCount(result);
            PQclear(result);
            if (deleted != 1) {
                PostgresSetError(error, "no account named " + login);
                return 0;
            }
            const char* const others[] = {
                "DELETE FROM login_failures WHERE login = $1",
                "DELETE FROM address_locks WHERE login = $1",
                "DELETE FROM sessions WHERE login = $1",
                // Its state too: a deleted account is never told silent.
                "DELETE FROM device_states WHERE login = $1",
                removePositions ? "DELETE FROM positions WHERE login = $1" : nullptr,
            };
            for (const char* sql : others) {
                if (!sql) continue;
                result = PostgresRun(conn, sql, params, PGRES_COMMAND_OK, error);
                if (!result) return 0;
                PQclear(result);
            }
            return 1;
        },
        error);
}

int PostgresStore::listAccounts(std::vector<Account>* out, std::string* error) {
    PGresult* result = RunOnce(this, "SELECT " ACCOUNT_COLUMNS " FROM accounts ORDER BY login", PostgresParams(),
                               PGRES_TUPLES_OK, error);
    if (!result) return 0;
    out->clear();
    int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) out->push_back(ReadAccount(result, row));
    PQclear(result);
    return 1;
}

int PostgresStore::recordLoginFailure(const std::string& login, const std::string& address, int64_t nowMs,
                                      int64_t windowMs, int* count, std::string* error) {
    PostgresParams params;
    PostgresText(&params, login);
    PostgresText(&params, address);
    PostgresInteger(&params, nowMs);
    PostgresInteger(&params, windowMs);
    if (params.unstorable) return PostgresRefuseUnstorable(error);
    int64_t counted = 0;
    int ok = InTransaction(
        this,
        [&](PGconn* conn) {
            // Failures for one pair are counted one at a time across every
            // instance, so that two at once cannot both count four.
            PostgresParams key;
            PostgresText(&key, login);
            PostgresText(&key, address);
            PGresult* result =
                PostgresRun(conn, "SELECT pg_advisory_xact_lock(1447383893, hashtext($1 || E'\\n' || $2))", key,
                            PGRES_TUPLES_OK, error);
            if (!result) return 0;
            PQclear(result);
            // The statement reads the table as it was before its own changes,
            // hence the one added to the count.
            result = PostgresRun(conn,
                                 "WITH dropped AS (DELETE FROM login_failures WHERE login = $1 AND address = $2"
                                 " AND at_ms <= $3::bigint - $4::bigint),"
                                 " added AS (INSERT INTO login_failures (login, address, at_ms) VALUES ($1, $2, $3))"
                                 " SELECT count(*) + 1 FROM login_failures WHERE login = $1 AND address = $2"
                                 " AND at_ms > $3::bigint - $4::bigint AND at_ms <= $3::bigint",
                                 params, PGRES_TUPLES_OK, error);
            if (!result) return 0;
            counted = PostgresGetInteger(result, 0, 0);
            PQclear(result);
            return 1;
        },
        error);
    if (!ok) return 0;
    if (count) *count = static_cast<int>(std::min<int64_t>(counted, std::numeric_limits<int>::max()));
    return 1;
}

int PostgresStore::lockLoginForAddress(const std::string& login, const std::string& address, int64_t untilMs,
                                       std::string* error) {
    PostgresParams params;
    PostgresText(&params, login);
    PostgresText(&params, address);
    PostgresInteger(&params, untilMs);
    return RunCommand(this,
                      "INSERT INTO address_locks (login, address, until_ms) VALUES ($1, $2, $3)"
                      " ON CONFLICT (login, address) DO UPDATE SET until_ms = EXCLUDED.until_ms",
                      params, nullptr, error);
}

int PostgresStore::loginLockedUntil(const std::string& login, const std::string& address, int64_t* untilMs,
                                    std::string* error) {
    *untilMs = 0;
    PostgresParams params;
    PostgresText(&params, login);
    PostgresText(&params, address);
    if (params.unstorable) return 1;
    PGresult* result = RunOnce(this, "SELECT until_ms FROM address_locks WHERE login = $1 AND address = $2", params,
                               PGRES_TUPLES_OK, error, 1);
    if (!result) return 0;
    if (PQntuples(result) == 1) *untilMs = PostgresGetInteger(result, 0, 0);
    PQclear(result);
    return 1;
}

int PostgresStore::addSession(const std::string& tokenDigest, const std::string& login, int64_t expiresMs,
                              std::string* error) {
    PostgresParams params;
    PostgresText(&params, tokenDigest);
    PostgresText(&params, login);
    PostgresInteger(&params, expiresMs);
    int64_t added = 0;
    if (!RunCommand(this,
                    "INSERT INTO sessions (token_digest, login, expires_ms) VALUES ($1, $2, $3)"
                    " ON CONFLICT (token_digest) DO NOTHING",
                    params, &added, error)) {
        return 0;
    }
    if (added != 1) {
        PostgresSetError(error, "that session exists already");
        return 0;
    }
    return 1;
}

int PostgresStore::getSession(const std::string& tokenDigest, int64_t nowMs, std::string* login, int* found,
                              std::string* error) {
    *found = 0;
    PostgresParams params;
    PostgresText(&params, tokenDigest);
    PostgresInteger(&params, nowMs);
    if (params.unstorable) return 1;
    PGresult* result = RunOnce(this, "SELECT login FROM sessions WHERE token_digest = $1 AND expires_ms > $2", params,
                               PGRES_TUPLES_OK, error, 1);
    if (!result) return 0;
    if (PQntuples(result) == 1) {
        *login = PostgresGetText(result, 0, 0);
        *found = 1;
    }
    PQclear(result);
    return 1;
}

int PostgresStore::deleteSession(const std::string& tokenDigest, std::string* error) {
    PostgresParams params;
    PostgresText(&params, tokenDigest);
    if (params.unstorable) return 1;  // no such session to remove
    return RunCommand(this, "DELETE FROM sessions WHERE token_digest = $1", params, nullptr, error);
}

int PostgresStore::deleteAccountSessions(const std::string& login, std::string* error) {
    PostgresParams params;
    PostgresText(&params, login);
    if (params.unstorable) return 1;  // no such login, so no sessions
    return RunCommand(this, "DELETE FROM sessions WHERE login = $1", params, nullptr, error);
}

// Each table on its own: several instances may do this at once, and a
// DELETE of rows already gone just removes none.
int PostgresStore::removeExpired(int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed, std::string* error) {
    PostgresStore* state = this;
    PostgresParams now;
    PostgresInteger(&now, nowMs);
    PostgresParams windowStart;
    PostgresInteger(&windowStart, nowMs - failureWindowMs);
    return RunCommand(state, "DELETE FROM sessions WHERE expires_ms <= $1", now, &removed->sessions, error) &&
           RunCommand(state, "DELETE FROM login_failures WHERE at_ms <= $1", windowStart, &removed->failures, error) &&
           RunCommand(state, "DELETE FROM address_locks WHERE until_ms <= $1", now, &removed->locks, error);
}

int PostgresStore::addZone(Zone* zone, std::string* error) {
    if (!CheckZone(zone, error)) return 0;
    return InTransaction(this, [&](PGconn* conn) { return PostgresInsertZone(conn, zone, error); }, error);
}

int PostgresStore::listZones(std::vector<Zone>* out, std::string* error) {
    PGconn* conn = TakeConnection(this, error);
    if (!conn) return 0;
    int ok = PostgresListZones(conn, out, error);
    GiveBack(this, conn);
    return ok;
}

int PostgresStore::deleteZone(const std::string& name, int* found, std::string* error) {
    return InTransaction(this, [&](PGconn* conn) { return PostgresDeleteZone(conn, name, found, error); }, error);
}

int PostgresStore::readEvents(const EventQuery& query, std::vector<Event>* out, std::string* error) {
    PGconn* conn = TakeConnection(this, error);
    if (!conn) return 0;
    int ok = PostgresReadEvents(conn, query, out, error);
    GiveBack(this, conn);
    return ok;
}

int PostgresStore::markSilent(int64_t nowMs, std::vector<Event>* out, std::string* error) {
    const EventOptions options = GetEventOptions(this);
    int ok = InTransaction(this, [&](PGconn* conn) { return PostgresMarkSilent(conn, nowMs, options, out, error); },
                           error);
    if (!ok) out->clear();
    return ok;
}

// ---- Webhooks ----

int PostgresStore::addHook(Hook* hook, std::string* error) {
    PostgresParams params;
    PostgresText(&params, hook->url);
    PostgresText(&params, hook->kinds);
    PostgresText(&params, hook->sealedSecret);
    PostgresInteger(&params, hook->createdMs);
    PGresult* result = RunOnce(this,
                               "INSERT INTO hooks (url, kinds, secret, created_ms)"
                               " VALUES ($1, NULLIF($2, ''), NULLIF($3, ''), $4) RETURNING id",
                               params, PGRES_TUPLES_OK, error);
    if (!result) return 0;
    hook->id = PostgresGetInteger(result, 0, 0);
    PQclear(result);
    return 1;
}

int PostgresStore::listHooks(std::vector<HookStatus>* out, std::string* error) {
    out->clear();
    PGresult* result = RunOnce(this,
                               "SELECT h.id, h.url, h.kinds, h.secret, h.created_ms,"
                               " (SELECT count(*) FROM hook_outbox o WHERE o.hook_id = h.id),"
                               " h.last_error, h.last_error_ms, h.last_success_ms FROM hooks h ORDER BY h.id",
                               PostgresParams(), PGRES_TUPLES_OK, error);
    if (!result) return 0;
    for (int row = 0; row < PQntuples(result); ++row) {
        HookStatus status;
        status.hook.id = PostgresGetInteger(result, row, 0);
        status.hook.url = PostgresGetText(result, row, 1);
        status.hook.kinds = PostgresGetText(result, row, 2);
        status.hook.sealedSecret = PostgresGetText(result, row, 3);
        status.hook.createdMs = PostgresGetInteger(result, row, 4);
        status.backlog = PostgresGetInteger(result, row, 5);
        status.lastError = PostgresGetText(result, row, 6);
        status.lastErrorMs = PostgresGetInteger(result, row, 7);
        status.lastSuccessMs = PostgresGetInteger(result, row, 8);
        out->push_back(status);
    }
    PQclear(result);
    return 1;
}

int PostgresStore::deleteHook(int64_t id, int* found, std::string* error) {
    *found = 0;
    PostgresParams params;
    PostgresInteger(&params, id);
    return InTransaction(
        this,
        [&](PGconn* conn) {
            PGresult* result = PostgresRun(conn, "DELETE FROM hooks WHERE id = $1", params, PGRES_COMMAND_OK, error);
            if (!result) return 0;
            *found = PostgresGetCount(result) == 1;
            PQclear(result);
            result = PostgresRun(conn, "DELETE FROM hook_outbox WHERE hook_id = $1", params, PGRES_COMMAND_OK, error);
            if (!result) return 0;
            PQclear(result);
            return 1;
        },
        error);
}

// Each device's oldest waiting event per hook, due and not locked by another
// instance's take at this moment (SKIP LOCKED), is leased in the same
// statement; a row leased and committed by another instance is no longer
// due when rechecked under its lock.
int PostgresStore::takeHookDeliveries(int64_t nowMs, int64_t leaseUntilMs, size_t limit, std::vector<HookDelivery>* out,
                                      std::string* error) {
    out->clear();
    PostgresParams params;
    PostgresInteger(&params, nowMs);
    PostgresInteger(&params, static_cast<int64_t>(limit));
    PostgresInteger(&params, leaseUntilMs);
    PGresult* result = RunOnce(
        this,
        "WITH due AS ("
        " SELECT o.hook_id, o.event_id FROM hook_outbox o WHERE o.next_attempt_ms <= $1"
        " AND o.event_id = (SELECT min(p.event_id) FROM hook_outbox p"
        "  WHERE p.hook_id = o.hook_id AND p.login = o.login)"
        " ORDER BY o.next_attempt_ms, o.event_id LIMIT $2 FOR UPDATE SKIP LOCKED),"
        " taken AS (UPDATE hook_outbox o SET next_attempt_ms = $3 FROM due"
        "  WHERE o.hook_id = due.hook_id AND o.event_id = due.event_id RETURNING o.hook_id, o.event_id, o.attempts)"
        " SELECT t.hook_id, t.event_id, t.attempts, h.url, h.secret,"
        " e.id, e.login, e.kind, e.zone_id, e.zone_name, e.at_ms, e.latitude, e.longitude, e.speed, e.position_id"
        " FROM taken t JOIN hooks h ON h.id = t.hook_id JOIN events e ON e.id = t.event_id ORDER BY t.event_id",
        params, PGRES_TUPLES_OK, error);
    if (!result) return 0;
    for (int row = 0; row < PQntuples(result); ++row) {
        HookDelivery d;
        d.hookId = PostgresGetInteger(result, row, 0);
        d.eventId = PostgresGetInteger(result, row, 1);
        d.attempts = static_cast<int>(PostgresGetInteger(result, row, 2));
        d.url = PostgresGetText(result, row, 3);
        d.sealedSecret = PostgresGetText(result, row, 4);
        Event& e = d.event;
        e.id = PostgresGetInteger(result, row, 5);
        e.login = PostgresGetText(result, row, 6);
        e.kind = PostgresGetText(result, row, 7);
        e.zoneId = PostgresGetInteger(result, row, 8);
        e.zoneName = PostgresGetText(result, row, 9);
        e.atMs = PostgresGetInteger(result, row, 10);
        e.hasFix = !PQgetisnull(result, row, 11);
        e.latitude = PostgresGetReal(result, row, 11);
        e.longitude = PostgresGetReal(result, row, 12);
        e.speed = PostgresGetReal(result, row, 13);
        e.positionId = PostgresGetInteger(result, row, 14);
        out->push_back(d);
    }
    PQclear(result);
    return 1;
}

int PostgresStore::finishHookDelivery(const HookOutcome& outcome, std::string* error) {
    PostgresParams key;
    PostgresInteger(&key, outcome.hookId);
    PostgresInteger(&key, outcome.eventId);
    PostgresParams retry = key;
    PostgresInteger(&retry, outcome.attempts);
    PostgresInteger(&retry, outcome.nextAttemptMs);
    PostgresText(&retry, outcome.error);
    PostgresParams hook;
    PostgresInteger(&hook, outcome.hookId);
    if (outcome.result != kHookDelivered) PostgresText(&hook, outcome.error);
    PostgresInteger(&hook, outcome.atMs);
    if (retry.unstorable || hook.unstorable) return PostgresRefuseUnstorable(error);
    const int gone = outcome.result == kHookDelivered || outcome.result == kHookDropped;
    return InTransaction(
        this,
        [&](PGconn* conn) {
            PGresult* result = gone ? PostgresRun(conn, "DELETE FROM hook_outbox WHERE hook_id = $1 AND event_id = $2",
                                                  key, PGRES_COMMAND_OK, error)
                                    : PostgresRun(conn,
                                                  "UPDATE hook_outbox SET attempts = $3, next_attempt_ms = $4,"
                                                  " last_error = NULLIF($5, '') WHERE hook_id = $1 AND event_id = $2",
                                                  retry, PGRES_COMMAND_OK, error);
            if (!result) return 0;
            PQclear(result);
            if (outcome.result == kHookReleased) return 1;
            result = PostgresRun(conn,
                                 outcome.result == kHookDelivered
                                     ? "UPDATE hooks SET last_success_ms = $2 WHERE id = $1"
                                     : "UPDATE hooks SET last_error = $2, last_error_ms = $3 WHERE id = $1",
                                 hook, PGRES_COMMAND_OK, error);
            if (!result) return 0;
            PQclear(result);
            return 1;
        },
        error);
}

}  // namespace

Store* OpenPostgresStore(const StoreLocation& location, int migrate, std::string* error) {
    const std::string& url = location.postgresUrl;
    PostgresStore* state = new PostgresStore;
    state->url = url;
    PGconn* conn = PostgresConnect(url, kRole, error);
    if (!conn) {
        delete state;
        return nullptr;
    }
    if (!PostgresPrepareSchema(conn, migrate, &state->version, error)) {
        PQfinish(conn);
        delete state;
        return nullptr;
    }
    state->idle.push_back(conn);
    state->connections = 1;
    // Listening starts before the store is handed out, so that no position
    // committed after OpenStore returns goes untold.
    state->listenConn = ConnectListener(url, error);
    if (!state->listenConn) {
        delete state;
        return nullptr;
    }
    // Everything up to the newest id now was committed before listening
    // began, or will be notified.
    PGresult* newest = PostgresRun(state->listenConn, "SELECT coalesce(max(id), 0) FROM positions", PostgresParams(),
                                   PGRES_TUPLES_OK, error);
    if (!newest) {
        delete state;
        return nullptr;
    }
    state->settledId = PostgresGetInteger(newest, 0, 0);
    PQclear(newest);
    if (pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        PostgresSetError(error, "cannot make the listener's wake pipe");
        delete state;
        return nullptr;
    }
    state->listener = std::thread(ListenLoop, state);
    return state;
}

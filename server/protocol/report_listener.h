// The report listener: takes report requests on its own address, checks
// them, has them committed, and answers each in one write. A few event
// threads on epoll carry every connection; every login goes to the login
// pool (shared with the web page), whose hash queue keeps guesses from
// holding back other devices.
#pragma once

#include <cstdint>
#include <string>

#include "server/accounts/login_pool.h"
#include "server/store/group_commit.h"
#include "server/store/store.h"

struct ReportListenerOptions {
    std::string listen = "0.0.0.0:80";  // ADDR:PORT, [V6ADDR]:PORT; port 0 picks one
    // A request must have arrived whole this long after its connection.
    int64_t requestTimeoutMs = 10000;
    int eventThreads = 0;  // 0: chosen from the processor count
    // Logins that need no hash are checked on the event thread itself, not
    // handed to the login pool's quick threads: for a store whose lookups
    // are local and short (SQLite), a hand-off costs more than the lookup.
    int checkLoginsInline = 0;
    int logFd = 1;         // one line per report; -1 for none
    // A socket bound and listening already (by OpenListenSocket, before
    // privileges were dropped); -1 to bind `listen` here. Owned from then on.
    int listenFd = -1;
};

// Binds a non-blocking listening socket to `listen`; `port` gets its port.
int OpenListenSocket(const std::string& listen, int* fd, int* port, std::string* error);

struct ReportListener;

// Binds and starts serving; null (and error) when the address cannot be had.
// `logins` checks every report's login; stop the listener before it.
ReportListener* StartReportListener(Store* store, CommitQueue* queue, LoginPool* logins,
                                    const ReportListenerOptions& options, std::string* error);
// The port it listens on (useful with port 0).
int ReportListenerPort(ReportListener* listener);
// Stops accepting, lets every request already taken finish and be answered,
// then ends the threads.
void StopReportListener(ReportListener* listener);

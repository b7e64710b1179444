#include "server/commands/serve.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/accounts/accounts.h"
#include "server/accounts/login_pool.h"
#include "server/commands/store_claim.h"
#include "server/commands/silence_watch.h"
#include "server/commands/upkeep.h"
#include "server/metrics/metrics.h"
#include "server/hooks/hook_secret.h"
#include "server/hooks/hook_worker.h"
#include "server/protocol/report_listener.h"
#include "server/store/group_commit.h"
#include "server/store/store.h"
#include "server/web/leaflet_check.h"
#include "server/web/web.h"
#include "text/listen_address.h"

namespace {

// The claim on a SQLite file lasts as long as RunServe, whichever way it returns.
struct ClaimHold {
    int fd = -1;
    ~ClaimHold() { ReleaseSqliteClaim(fd); }
};

// Without Leaflet the page shows no map; the operator hears of it at once,
// not from the first user.
void WarnOfMissingLeaflet(const WebOptions& options) {
    std::vector<std::string> missing = MissingLeafletFiles(options.leafletDir);
    if (missing.empty()) return;
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr,
                 "vestrel-server: warning: no %s in %s: the map page cannot draw its map (install the "
                 "libjs-leaflet package, or give --leaflet DIR)\n",
                 names.c_str(), options.leafletDir.c_str());
}

// The hash queue's depth, asked of the pool at each scrape.
double HashQueueDepth(void* context) {
    LoginPoolStats stats;
    ReadLoginPoolStats(static_cast<LoginPool*>(context), &stats);
    return static_cast<double>(stats.queued);
}

// ADDR:PORT with the port a listener was given (the one chosen for 0).
std::string BoundAddress(const std::string& listen, int port) {
    std::string host;
    int asked = 0;
    if (!SplitListenAddress(listen, &host, &asked)) return listen;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

int Complain(const std::string& text) {
    std::fprintf(stderr, "vestrel-server: %s\n", text.c_str());
    return 1;
}

// Emptying the bounding set takes CAP_SETPCAP: a service started
// unprivileged with an ambient capability has not got it (its unit bounds
// the set already), so a refusal is passed over.
void EmptyBoundingSet() {
    for (int cap = 0; cap <= 63; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;  // past the last one
    }
}

// Every capability goes: the bounding set where we may, the ambient set,
// and the effective, permitted and inheritable sets; and no program run
// later could gain one (NoNewPrivs).
int DropCapabilities(std::string* error) {
    EmptyBoundingSet();
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header;
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2];
    std::memset(data, 0, sizeof data);
    if (syscall(SYS_capset, &header, data) != 0) {
        *error = std::string("cannot drop capabilities: ") + strerror(errno);
        return 0;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *error = std::string("cannot set no_new_privs: ") + strerror(errno);
        return 0;
    }
    return 1;
}

// Started as root: becomes `user` (its group, no supplementary groups).
// The bounding set is emptied first, while we still may.
int BecomeUser(const std::string& user, std::string* error) {
    errno = 0;
    passwd* account = getpwnam(user.c_str());
    if (account == nullptr) {
        *error = "started as root, but there is no user \"" + user +
                 "\" to run as (create it, e.g. useradd --system " + user + ")";
        return 0;
    }
    uid_t uid = account->pw_uid;
    gid_t gid = account->pw_gid;
    if (uid == 0) return 1;  // asked to stay root (e.g. inside a user namespace)
    EmptyBoundingSet();
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        *error = "cannot become user \"" + user + "\": " + strerror(errno);
        return 0;
    }
    return 1;
}

// Root of the machine, not root of a user namespace (`unshare -r`, a
// rootless container), where the user started us as themself and the
// user vestrel most likely has no uid: the initial namespace maps every uid.
int StartedAsRoot() {
    if (geteuid() != 0) return 0;
    FILE* map = std::fopen("/proc/self/uid_map", "r");
    if (map == nullptr) return 1;
    unsigned long inside = 0, outside = 0, count = 0;
    const int read = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
    std::fclose(map);
    return read == 3 && inside == 0 && outside == 0 && count == 4294967295UL;
}

// Called once both ports are bound: nothing later needs a privilege.
// Started as root it becomes --run-as; in a user namespace it keeps the
// user it was started as, unless --run-as asks otherwise.
int DropPrivileges(const ServeOptions& options, std::string* error) {
    if (StartedAsRoot() || (geteuid() == 0 && options.userGiven)) {
        // No user at all (a test's own process) stays as it is.
        if (!options.runAsUser.empty() && !BecomeUser(options.runAsUser, error)) return 0;
    } else if (options.userGiven && geteuid() != 0) {
        std::fprintf(stderr, "vestrel-server: --run-as %s has no effect: not started as root\n",
                     options.runAsUser.c_str());
    }
    return DropCapabilities(error);
}

// When the server became another user who cannot write the SQLite file or
// its folder, why opening it failed: the folder is most likely root's.
std::string BecameUserWhoCannotWrite(const ServeOptions& options, int startedAsRoot) {
    if (!options.store.postgresUrl.empty() || !startedAsRoot || options.runAsUser.empty()) return "";
    const passwd* account = getpwnam(options.runAsUser.c_str());
    if (account == nullptr || account->pw_uid == 0) return "";
    const std::string& path = options.store.sqlitePath;
    const size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) != nullptr) folder = resolved;
    const int fileOk = access(path.c_str(), F_OK) != 0 || access(path.c_str(), R_OK | W_OK) == 0;
    if (fileOk && access(folder.c_str(), W_OK | X_OK) == 0) return "";
    return " (started as root, the server became the user " + options.runAsUser + " once its ports were bound, and " +
           options.runAsUser + " cannot write " + (fileOk ? "the folder " + folder : path) + ": give it to " +
           options.runAsUser + " (chown), name a --db that " + options.runAsUser +
           " can write, or --run-as another user)";
}

}  // namespace

int RunServe(const ServeOptions& options) {
    // SIGTERM and SIGINT are taken by this thread alone, with sigwait; every
    // thread started below inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // One descriptor per device connected at once: thousands, where the
    // usual soft limit is 1024.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Both ports are bound first: port 80 needs root or the capability.
    int listenFd = -1;
    int port = 0;
    std::string error;
    // Before anything is bound or opened: a second server on one file is
    // refused while it has touched nothing.
    ClaimHold claim;
    const int startedAsRoot = StartedAsRoot();
    if (options.store.postgresUrl.empty() &&
        !ClaimSqliteFile(options.store.sqlitePath, startedAsRoot ? options.runAsUser : "", &claim.fd, &error)) {
        return Complain(error);
    }
    if (!OpenListenSocket(options.listen, &listenFd, &port, &error)) return Complain(error);
    int webFd = -1;
    if (options.web && !OpenWebListenSocket(options.webOptions.listen, &webFd, &error)) {
        close(listenFd);
        return Complain(error);
    }
    int metricsFd = -1;
    if (!options.metricsListen.empty() && !OpenWebListenSocket(options.metricsListen, &metricsFd, &error)) {
        close(listenFd);
        if (webFd >= 0) close(webFd);
        return Complain("--metrics: " + error);
    }
    if (!DropPrivileges(options, &error)) {
        close(listenFd);
        if (webFd >= 0) close(webFd);
        if (metricsFd >= 0) close(metricsFd);
        return Complain(error);
    }

    // Set after the switch of user, which resets it.
    prctl(PR_SET_DUMPABLE, options.allowCoreDumps ? 1 : 0, 0, 0, 0);

    if (!StartAccounts()) {
        close(listenFd);
        if (webFd >= 0) close(webFd);
        if (metricsFd >= 0) close(metricsFd);
        return Complain("cannot start libsodium");
    }
    Store* store = OpenStore(options.store, 0, &error);
    if (store == nullptr) {
        close(listenFd);
        if (webFd >= 0) close(webFd);
        if (metricsFd >= 0) close(metricsFd);
        return Complain(error + BecameUserWhoCannotWrite(options, startedAsRoot));
    }
    SetEventOptions(store, options.events);
    const int postgres = !options.store.postgresUrl.empty();
    // PostgreSQL commits side by side and syncs them together: a second
    // committer takes the next group while the first waits for its round
    // trip. SQLite has one writer.
    CommitQueue* queue = StartCommitQueue(store, postgres ? 2 : 1);
    LoginPoolOptions poolOptions;
    // A PostgreSQL lookup waits for a round trip: more threads keep the
    // reports flowing meanwhile (bench/README.md has the figures), within
    // the store's pool of eight.
    if (postgres) poolOptions.quickThreads = 6;
    LoginPool* logins = StartLoginPool(store, poolOptions);
    if (logins == nullptr) {
        close(listenFd);
        if (webFd >= 0) close(webFd);
        if (metricsFd >= 0) close(metricsFd);
        StopCommitQueue(queue);
        CloseStore(store);
        return Complain("cannot start the login threads");
    }
    ReportListenerOptions listenerOptions;
    listenerOptions.listen = options.listen;
    listenerOptions.listenFd = listenFd;
    // A SQLite lookup is a few microseconds in this process: cheaper on the
    // event thread than a hand-off to the login pool and back.
    listenerOptions.checkLoginsInline = !postgres;
    ReportListener* listener = StartReportListener(store, queue, logins, listenerOptions, &error);
    if (listener == nullptr) {
        if (webFd >= 0) close(webFd);
        if (metricsFd >= 0) close(metricsFd);
        StopLoginPool(logins);
        StopCommitQueue(queue);
        CloseStore(store);
        return Complain(error);
    }
    WebServer* web = nullptr;
    if (options.web) {
        WebOptions webOptions = options.webOptions;
        webOptions.listenFd = webFd;  // the web server's from here on
        web = StartWeb(store, logins, webOptions, &error);
        if (web == nullptr) {
            if (metricsFd >= 0) close(metricsFd);
            StopReportListener(listener);
            StopLoginPool(logins);
            StopCommitQueue(queue);
            CloseStore(store);
            return Complain(error);
        }
    }
    if (web != nullptr) WarnOfMissingLeaflet(options.webOptions);
    MetricsSetGauge("vestrel_hash_queue_depth", "Logins waiting for a hash thread.", HashQueueDepth, logins);
    WebServer* metrics = nullptr;
    if (metricsFd >= 0) {
        WebOptions metricsOptions;
        metricsOptions.listen = options.metricsListen;
        metricsOptions.listenFd = metricsFd;
        metricsOptions.tiles = "none";
        metricsOptions.metricsOnly = 1;
        metricsOptions.workerThreads = 1;
        metrics = StartWeb(store, logins, metricsOptions, &error);
        if (metrics == nullptr) {
            MetricsSetGauge("vestrel_hash_queue_depth", "", nullptr, nullptr);
            if (web != nullptr) StopWeb(web);
            StopReportListener(listener);
            StopLoginPool(logins);
            StopCommitQueue(queue);
            CloseStore(store);
            return Complain("--metrics: " + error);
        }
    }
    Upkeep* upkeep = StartUpkeep(store, UpkeepPeriodMs(), options.keepDays);
    SilenceWatch* silence = StartSilenceWatch(store, options.events.silentAfterMs);
    // A store the worker cannot open is said once; reports go on without it,
    // and the outbox keeps every event for the next start.
    HookWorker* hooks = StartHookWorker(
        HookWorkerOptionsFromEnvironment(options.store, HookKeyPath(options.store, options.hookKey)), &error);
    if (hooks == nullptr) std::fprintf(stderr, "vestrel-server: webhooks are not delivered: %s\n", error.c_str());
    std::string where = options.store.postgresUrl.empty() ? options.store.sqlitePath : "PostgreSQL";
    const std::string webAt = web != nullptr ? BoundAddress(options.webOptions.listen, WebListenPort(web)) : "";
    const std::string metricsAt = metrics != nullptr ? BoundAddress(options.metricsListen, WebListenPort(metrics)) : "";
    std::fprintf(stderr, "vestrel-server: reports on port %d (%s), store %s%s%s%s%s\n", port, options.listen.c_str(),
                 where.c_str(), web != nullptr ? ", web page on " : "", webAt.c_str(),
                 metrics != nullptr ? ", metrics on " : "", metricsAt.c_str());

    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    std::fprintf(stderr, "vestrel-server: %s, finishing the reports in flight\n", strsignal(signalNumber));
    StopSilenceWatch(silence);
    StopUpkeep(upkeep);
    StopHookWorker(hooks);
    StopReportListener(listener);
    if (web != nullptr) StopWeb(web);
    if (metrics != nullptr) StopWeb(metrics);
    MetricsSetGauge("vestrel_hash_queue_depth", "", nullptr, nullptr);
    StopLoginPool(logins);
    StopCommitQueue(queue);
    CloseStore(store);
    return 0;
}

#include "server/commands/store_claim.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The same file under another name (a symbolic link, a relative path) is
// claimed under one name. A file not made yet keeps the name it was given.
std::string ClaimPath(const std::string& sqlitePath) {
    char resolved[PATH_MAX];
    if (realpath(sqlitePath.c_str(), resolved) != nullptr) return std::string(resolved) + ".serve-lock";
    return sqlitePath + ".serve-lock";
}

// The process id the holder wrote; 0 while it has not written it yet.
long HolderPid(int fd) {
    char text[32];
    // The holder writes its id just after it takes the lock: a few tries.
    for (int attempt = 0; attempt < 50; ++attempt) {
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n > 0) {
            text[n] = '\0';
            long pid = std::strtol(text, nullptr, 10);
            if (pid > 0) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// The command name of `pid` (/proc/PID/comm), empty when it cannot be read.
std::string CommandName(long pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char name[64];
    ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    if (n <= 0) return "";
    std::string text(name, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

void GiveTo(int fd, const std::string& owner) {
    if (owner.empty() || geteuid() != 0) return;
    passwd* account = getpwnam(owner.c_str());
    if (account == nullptr || account->pw_uid == 0) return;
    if (fchown(fd, account->pw_uid, account->pw_gid) != 0) {
        // Only a later start as that user is affected, and it says why.
    }
}

}  // namespace

int ClaimSqliteFile(const std::string& sqlitePath, const std::string& owner, int* claimFd, std::string* error) {
    *claimFd = -1;
    std::string path = ClaimPath(sqlitePath);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return 0;
    }
    // flock, not fcntl: the lock belongs to this open file, so no other
    // descriptor of the process can drop it, and SQLite's own fcntl locks on
    // the database are left alone.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            *error = "cannot lock " + path + ": " + strerror(errno);
            close(fd);
            return 0;
        }
        long pid = HolderPid(fd);
        close(fd);
        std::string holder = "another process";
        if (pid > 0) {
            std::string name = CommandName(pid);
            holder = "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
        }
        *error = sqlitePath + " is being served by " + holder + ", which holds " + path +
                 ": one SQLite file takes one server (several can share a PostgreSQL database)";
        return 0;
    }
    GiveTo(fd, owner);
    std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The claim holds without the id; a second server then names no process.
    }
    *claimFd = fd;
    return 1;
}

void ReleaseSqliteClaim(int claimFd) {
    if (claimFd >= 0) close(claimFd);
}

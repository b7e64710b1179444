// One running instance per user. The first launch binds the abstract unix
// socket "vestrel-<uid>" and listens on it; a later launch finds the name
// taken, connects, and counts it as running only when the peer credentials
// of the listener give its own uid. Abstract names vanish with their
// process, so a crash leaves no stale lock.
//
// Anyone may bind any abstract name, so another user can hold ours. Such a
// name never stops a launch: the instance then lives in a directory only
// this user can write ($XDG_RUNTIME_DIR, else /tmp/vestrel-<uid> made with
// mode 700), locked by flock and reached through a socket file there.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_single_instance.h"

namespace {

// Tries to reach a listener that is still between bind and listen, or
// whose queue is full for a moment: 20 tries 25 ms apart.
const int kConnectTries = 20;
const int kConnectPauseMs = 25;
const int kBacklog = 64;
// Knocks taken per call, so a flood cannot hold the dialog up.
const int kMostKnocksPerTake = 64;

int instanceFd = -1;
int lockFd = -1;  // the fallback directory's lock, held for the life of the process

enum KnockResult { kKnockedOurs, kNotOurs, kNoAnswer };

socklen_t AbstractAddress(sockaddr_un* address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    int length = snprintf(address->sun_path + 1, sizeof address->sun_path - 1, "vestrel-%u",
                          static_cast<unsigned>(getuid()));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
}

// A socket file's address; 0 when the path does not fit.
socklen_t PathAddress(const char* path, sockaddr_un* address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length + 1 > sizeof address->sun_path) return 0;
    memcpy(address->sun_path, path, length + 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
}

int PeerIsUs(int fd) {
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
    return peer.uid == getuid() ? 1 : 0;
}

// Connects to the listener at `address`, which makes it come forward when
// it is ours. Closing at once is enough: the connection is the knock.
KnockResult Knock(const sockaddr_un* address, socklen_t length) {
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        if (attempt > 0) PlatformSleep(kConnectPauseMs);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return kNoAnswer;
        int result;
        do {
            result = connect(fd, reinterpret_cast<const sockaddr*>(address), length);
        } while (result != 0 && errno == EINTR);
        if (result == 0) {
            KnockResult answer = PeerIsUs(fd) ? kKnockedOurs : kNotOurs;
            close(fd);
            return answer;
        }
        int error = errno;
        close(fd);
        // Refused: bound but not (yet) listening. Again: the queue is full.
        // No such file: the fallback's owner holds the lock, socket to come.
        if (error != ECONNREFUSED && error != EAGAIN && error != ENOENT) return kNoAnswer;
    }
    return kNoAnswer;
}

int Listen(int fd) {
    if (listen(fd, kBacklog) != 0) return 0;
    instanceFd = fd;
    return 1;
}

// A directory that only this user can write, with `name` appended; 0 when
// there is none. Ownership is checked without following a link, so a link
// or a directory planted by someone else is refused.
int PrivatePath(const char* name, char* path, size_t capacity) {
    char directory[256];
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct stat status;
    int usable = 0;
    if (runtime != nullptr && runtime[0] == '/' && strlen(runtime) < sizeof directory) {
        snprintf(directory, sizeof directory, "%s", runtime);
        usable = lstat(directory, &status) == 0;
    }
    if (usable) usable = S_ISDIR(status.st_mode) && status.st_uid == getuid() && (status.st_mode & 077) == 0;
    if (!usable) {
        snprintf(directory, sizeof directory, "/tmp/vestrel-%u", static_cast<unsigned>(getuid()));
        if (mkdir(directory, 0700) != 0 && errno != EEXIST) return 0;
        if (lstat(directory, &status) != 0) return 0;
        if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 077) != 0) return 0;
    }
    int length = snprintf(path, capacity, "%s/%s", directory, name);
    return length > 0 && static_cast<size_t>(length) < capacity ? 1 : 0;
}

// The abstract name is someone else's: the lock and the socket move to the
// private directory. Gives 1 when an instance of ours already holds them.
int FallBackToPrivateDirectory() {
    char lockPath[sizeof(sockaddr_un::sun_path)];
    char socketPath[sizeof(sockaddr_un::sun_path)];
    sockaddr_un address;
    if (!PrivatePath("vestrel.lock", lockPath, sizeof lockPath)) return 0;
    if (!PrivatePath("vestrel.sock", socketPath, sizeof socketPath)) return 0;
    socklen_t length = PathAddress(socketPath, &address);
    if (length == 0) return 0;

    int fd;
    do {
        fd = open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // Without the lock this process runs alone, unguarded: better than not at all.
    if (fd < 0) return 0;
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        int error = errno;
        close(fd);
        if (error != EWOULDBLOCK) return 0;
        // The lock is held, so an instance of ours is alive even if it
        // cannot be reached this moment.
        Knock(&address, length);
        return 1;
    }
    lockFd = fd;
    // Whatever socket file stands there is left from an instance that ended.
    unlink(socketPath);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return 0;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || !Listen(listener)) {
        close(listener);
    }
    return 0;
}

}  // namespace

int PlatformBringRunningInstanceForward() {
    sockaddr_un address;
    socklen_t length = AbstractAddress(&address);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be found: this process runs.
    if (fd < 0) return 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        // The socket stays open for the life of the process: it is the lock.
        if (!Listen(fd)) close(fd);
        return 0;
    }
    int error = errno;
    close(fd);
    if (error == EADDRINUSE && Knock(&address, length) == kKnockedOurs) return 1;
    // Held by another user, or by something that never answers.
    return FallBackToPrivateDirectory();
}

int SingleInstanceListenFd() { return instanceFd; }

int SingleInstanceTakeKnocks() {
    if (instanceFd < 0) return 0;
    int ours = 0;
    for (int taken = 0; taken < kMostKnocksPerTake; ++taken) {
        int knock = accept4(instanceFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (knock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors, say: the knock stays queued and the socket
            // readable, so pause rather than let the dialog's wait spin.
            if (errno != EAGAIN && errno != EWOULDBLOCK) PlatformSleep(100);
            break;
        }
        // The name is open to every user; only our own launches count.
        ours += PeerIsUs(knock);
        close(knock);
    }
    return ours;
}

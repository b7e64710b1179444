// One running instance per user: the first binds an abstract unix socket,
// a later launch finds the name taken, knocks once and leaves. Abstract
// names vanish with their process, so a crash leaves no stale lock.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_dialog.h"
#include "platform/posix/posix_single_instance.h"

void (*singleInstanceComeForward)() = PosixDialogComeForward;

namespace {

const int kKnockWaitMs = 1000;

socklen_t InstanceAddress(sockaddr_un* address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    int length = snprintf(address->sun_path + 1, sizeof address->sun_path - 1, "vestrel-%u",
                          static_cast<unsigned>(getuid()));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
}

uint32_t Listen(void* parameter) {
    int listener = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
    for (;;) {
        int knock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (knock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors, say: wait a little instead of spinning.
            PlatformSleep(100);
            continue;
        }
        // The knock is one byte; a caller that never sends it is not waited
        // for long.
        pollfd entry = {knock, POLLIN, 0};
        while (poll(&entry, 1, kKnockWaitMs) < 0 && errno == EINTR) {
        }
        char byte;
        while (recv(knock, &byte, 1, MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
        close(knock);
        if (singleInstanceComeForward != nullptr) singleInstanceComeForward();
    }
    return 0;
}

// Tells the running instance that another launch happened.
void Knock(const sockaddr_un* address, socklen_t length) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(address), length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        const char byte = 1;
        while (send(fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

}  // namespace

int PlatformBringRunningInstanceForward() {
    sockaddr_un address;
    socklen_t length = InstanceAddress(&address);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be found: this process runs.
    if (fd < 0) return 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int error = errno;
        close(fd);
        if (error != EADDRINUSE) return 0;
        // The name is held, so an instance is alive, even if it cannot be
        // reached this moment.
        Knock(&address, length);
        return 1;
    }
    // The socket stays open for the life of the process: it is the lock.
    // Should the listener not start, this process still runs alone; later
    // launches find the name taken but cannot make it come forward.
    if (listen(fd, 8) == 0) {
        PlatformStartThread(Listen, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0);
    }
    return 0;
}

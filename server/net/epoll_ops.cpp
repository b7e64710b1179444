/*
 * Wraps the epoll, accept and eventfd calls that an event loop needs, and keeps no state of its
 * own: the registered flag and the pause time belong to the caller. After a pause the caller must
 * add the listening socket to epoll again, as nothing here does.
 */
#include "server/net/epoll_ops.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/clock.h"

const int64_t kAcceptPauseMs = 100;

int EpollWatch(int epollFd, int fd, void* tag, uint32_t events, int* registered) {
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = events;
    event.data.ptr = tag;
    int op = *registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    // A change replaces the whole event mask and the tag, so callers pass everything they still
    // want.
    if (epoll_ctl(epollFd, op, fd, &event) != 0) return 0;
    *registered = 1;
    return 1;
}

void EpollUnwatch(int epollFd, int fd, int* registered) {
    if (*registered) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    *registered = 0;
}

int AcceptConnection(int epollFd, int listenFd, sockaddr_storage* peer, int64_t* pausedUntilMs) {
    for (;;) {
        // Reset for each try, because accept4 overwrites it.
        socklen_t peerLength = sizeof *peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // What waits in the backlog is taken a little later.
            epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
            *pausedUntilMs = MonotonicMs() + kAcceptPauseMs;
        }
        return -1;
    }
}

void WakeLoop(int wakeFd) {
    uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;  // the counter is only full when the loop is already woken
}

void TakeWakeUp(int wakeFd) {
    // One read empties the eventfd's counter, so several wake-ups are taken as one.
    uint64_t count;
    ssize_t n = read(wakeFd, &count, sizeof count);
    (void)n;
}

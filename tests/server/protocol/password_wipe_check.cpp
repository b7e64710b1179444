// No clear password is given back to the allocator: this program replaces
// operator new and delete (so it is a test program of its own), and while a
// report is being handled, every block freed is searched for the password.
// Requests that make the read buffer grow, and ones refused after their
// password was decoded, are sent to a real listener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "server/accounts/login_pool.h"
#include "server/protocol/report_listener.h"
#include "server/store/group_commit.h"
#include "tests/server/protocol/server_fixture.h"

namespace {

// Long enough that a std::string holds it on the heap.
const char kPassword[] = "Wipe-Me-Password-7731";
std::atomic<int> watching{0};
std::atomic<int> found{0};

void Check(void* block, size_t size) {
    if (block == nullptr || !watching.load(std::memory_order_relaxed)) return;
    if (memmem(block, size, kPassword, sizeof kPassword - 1) != nullptr) found.store(1);
}

void Release(void* block) {
    if (block != nullptr) Check(block, malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void* operator new(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

namespace {

// The request in a buffer of the test's own, never freed while watched.
char request[16384];

// `fields`: the body, %s the password and then a field of `padding` bytes
// (of no meaning to the server) behind it.
size_t ProxyRequest(const char* fields, size_t padding) {
    static char body[4096];
    std::string pad(padding, 'x');  // made before the watch begins
    int bodyLength = std::snprintf(body, sizeof body, fields, kPassword, pad.c_str());
    return static_cast<size_t>(std::snprintf(request, sizeof request,
                                             "POST /soft/vestrel/Receiver.php HTTP/1.1\r\nHost: x\r\n"
                                             "Content-Type: application/x-www-form-urlencoded\r\n"
                                             "Content-Length: %d\r\n\r\n%s",
                                             bodyLength, body));
}

TEST(PasswordWipe, NoFreedBlockHoldsThePassword) {
    // The watch can see a password freed unwiped at all.
    {
        std::string copy = kPassword;
        watching.store(1);
    }
    watching.store(0);
    ASSERT_EQ(found.exchange(0), 1);

    std::string dir = MakeTempDir();
    StoreLocation location;
    location.sqlitePath = dir + "/wipe.db";
    std::string error;
    Store* store = OpenStore(location, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(StartAccounts());
    ASSERT_TRUE(AddTestAccount(store, "alice", kPassword));
    CommitQueue* queue = StartCommitQueue(store);
    LoginPool* logins = StartLoginPool(store, LoginPoolOptions());
    ASSERT_NE(logins, nullptr);
    ReportListenerOptions options;
    options.listen = "127.0.0.1:0";
    options.logFd = -1;
    ReportListener* listener = StartReportListener(store, queue, logins, options, &error);
    ASSERT_NE(listener, nullptr) << error;
    const int port = ReportListenerPort(listener);

    struct Case {
        const char* name;
        const char* fields;
        size_t padding;  // after the password: the read buffer grows with it in
        char code;
    };
    const Case cases[] = {
        {"stored, the buffer grown", "v=1.1&l=alice&p=%s&pad=%s&lat=1&lon=2&s=0", 3500, '1'},
        {"a wrong password, the buffer grown", "v=1.1&l=alice&p=%s-x&pad=%s&lat=1&lon=2&s=0", 3500, '5'},
        {"a bad latitude after the password", "v=1.1&l=alice&p=%s&pad=%s&lat=91&lon=2&s=0", 0, '6'},
        {"a field missing after the password", "v=1.1&l=alice&p=%s&pad=%s&lat=1&lon=2", 0, '6'},
        {"another version", "v=1.2&l=alice&p=%s&pad=%s&lat=1&lon=2&s=0", 0, '3'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = ProxyRequest(c.fields, c.padding);
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        watching.store(1);
        // In pieces, so that it arrives in many reads.
        int sent = 1;
        for (size_t at = 0; at < length && sent; at += 700) {
            sent = send(fd, request + at, std::min<size_t>(700, length - at), MSG_NOSIGNAL) > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        char reply[512];
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        close(fd);
        // The connection is freed once its close is seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        watching.store(0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(ReplyCode(std::string(reply, static_cast<size_t>(n))), c.code);
        EXPECT_EQ(found.exchange(0), 0);
    }
    StopReportListener(listener);
    StopLoginPool(logins);
    StopCommitQueue(queue);
    CloseStore(store);
    RemoveDir(dir);
}

}  // namespace

// The data-connection stand-in: an interface that can reach the report
// server must be up. These cases run where only loopback is up; a child in
// a further namespace has no interface up at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "integration_helpers.h"
#include "platform/platform.h"

namespace {

TEST(DataConnectionTest, LoopbackHostNeedsOnlyLoopback) {
    const wchar_t* const urls[] = {
        L"http://localhost/soft/vestrel/Receiver.php",
        L"http://LOCALHOST:8080/soft/vestrel/Receiver.php",
        L"http://127.0.0.1/soft/vestrel/Receiver.php",
        L"http://127.1.2.3:80/",
        L"http://reports.localhost/x",
        L"http://[::1]/x",
    };
    for (const wchar_t* url : urls) {
        uint64_t start = TestNowMs();
        EXPECT_EQ(PlatformRequestDataConnection(url, 15000), 1) << url;
        EXPECT_LT(TestNowMs() - start, 1000u) << "an interface that is up is found at once: " << url;
    }
}

// An IPv6 literal, bracketed or not, names this machine's loopback, so the
// connection is granted; the report server's lookup is IPv4 only and finds
// no address for it, so the upload ends as for any host it cannot open.
TEST(DataConnectionTest, AnIpv6LiteralIsGrantedButFindsNoAddress) {
    EXPECT_EQ(PlatformRequestDataConnection(L"http://::1/soft/vestrel/Receiver.php", 400), 1);
    uint32_t address = 0;
    EXPECT_EQ(PlatformLookupHost("::1", &address), 0);
}

// No interface but loopback: a server elsewhere cannot be reached; the
// request waits for its time-out and fails.
TEST(DataConnectionTest, RemoteHostFailsAtTheTimeOut) {
    for (const wchar_t* url : {L"http://192.0.2.1/soft/vestrel/Receiver.php", L"http://no-such-host.invalid/x"}) {
        uint64_t start = TestNowMs();
        EXPECT_EQ(PlatformRequestDataConnection(url, 400), 0) << url;
        uint64_t waited = TestNowMs() - start;
        EXPECT_GE(waited, 400u) << url;
        EXPECT_LT(waited, 5000u) << url;
    }
}

// A host name counts by the address it is looked up to: a private
// /etc/hosts names one loopback and one remote host.
TEST(DataConnectionTest, HostNamesCountByTheirAddress) {
    ScratchDirectory scratch = MakeScratch();
    ASSERT_TRUE(WriteFile(scratch.path + "/hosts", "127.0.0.1 localhost\n127.0.0.5 reports.example\n"
                                                   "192.0.2.7 far.example\n"));
    int code = RunInChild([&]() -> int {
        if (unshare(CLONE_NEWNS) != 0) return 10;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (mount((scratch.path + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 12;
        if (PlatformRequestDataConnection(L"http://reports.example/soft/vestrel/Receiver.php", 15000) != 1) return 1;
        if (PlatformRequestDataConnection(L"http://far.example/soft/vestrel/Receiver.php", 300) != 0) return 2;
        return 0;
    });
    EXPECT_EQ(code, 0) << "10-12: the private /etc/hosts could not be set up";
    RemoveScratch(scratch);
}

// A name server that takes the query and never answers: the resolver
// would wait its 30 s, but the request gives up at its own time-out, with
// the lookup still outstanding.
TEST(DataConnectionTest, ASilentNameServerDoesNotHoldTheRequestPastItsTimeOut) {
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "port 53 of this namespace's loopback: " << strerror(errno);
    ScratchDirectory scratch = MakeScratch();
    ASSERT_TRUE(WriteFile(scratch.path + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"));
    int code = RunInChild(
        [&]() -> int {
            if (unshare(CLONE_NEWNS) != 0) return 10;
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
            if (mount((scratch.path + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
                return 12;
            }
            uint64_t start = TestNowMs();
            // Loopback is up, so the answer matters and the name is looked up.
            if (PlatformRequestDataConnection(L"http://reports.example.org/soft/vestrel/Receiver.php", 1000) != 0) {
                return 1;
            }
            // Well before the resolver's own 30 s.
            if (TestNowMs() - start > 20000) return 2;
            return 0;
        },
        90000);
    char query[512];
    ssize_t received = recv(silent, query, sizeof query, MSG_DONTWAIT);
    close(silent);
    RemoveScratch(scratch);
    EXPECT_EQ(code, 0) << "1: granted, 2: held by the lookup, 10-12: the private resolv.conf could not be set up";
    EXPECT_GT(received, 0) << "the name was never asked for";
}

// Inside a namespace where not even loopback is up, it fails when the time
// it was given has passed, having checked a few times a second meanwhile.
TEST(DataConnectionTest, NoInterfaceUpFailsAtTheTimeOut) {
    int code = RunInChild([]() -> int {
        if (unshare(CLONE_NEWNET) != 0) return 10;
        uint64_t start = TestNowMs();
        if (PlatformRequestDataConnection(L"http://localhost/soft/vestrel/Receiver.php", 600) != 0) return 1;
        uint64_t waited = TestNowMs() - start;
        if (waited < 600) return 2;
        if (waited > 5000) return 3;
        return 0;
    });
    EXPECT_EQ(code, 0) << "1: succeeded, 2: gave up early, 3: overran the time-out, 10: no namespace";
}

}  // namespace

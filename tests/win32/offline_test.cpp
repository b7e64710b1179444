// The data-connection stand-in in a network namespace of its own (see
// offline_network.sh): with no adapter up that has an IPv4 address, only a
// loopback report server is reachable, and a remote one fails at the
// time-out, even when its name server never answers; an adapter that comes
// up while the request waits is taken.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

const wchar_t kRemoteUrl[] = L"http://192.0.2.10/soft/vestrel/Receiver.php";

TEST(Win32DataConnectionOffline, WithoutAnAdapterOnlyLoopbackIsReachable) {
    ASSERT_NE(std::getenv("VESTREL_ADAPTER_SIGNAL"), nullptr) << "run through offline_network.sh";
    EXPECT_EQ(PlatformRequestDataConnection(L"http://localhost/soft/vestrel/Receiver.php", 15000), 1);
    for (const wchar_t* url : {kRemoteUrl, L"http://report.example/x"}) {
        uint64_t before = PlatformNowMs();
        EXPECT_EQ(PlatformRequestDataConnection(url, 2000), 0);
        uint64_t waited = PlatformNowMs() - before;
        EXPECT_GE(waited, 1900u);  // it waited for an adapter
        EXPECT_LT(waited, 30000u);
    }
}

// A Linux path as Wine's Z: drive shows it.
std::wstring OnDriveZ(const char* path) {
    std::wstring wide = L"Z:";
    for (const char* p = path; *p != 0; ++p) wide += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return wide;
}

// The harness's name server takes each query and never answers; the
// resolver would wait 30 s for it.
TEST(Win32DataConnectionOffline, ASilentNameServerDoesNotHoldTheRequestPastItsTimeOut) {
    const char* queries = std::getenv("VESTREL_NAME_QUERIES");
    ASSERT_NE(queries, nullptr) << "run through offline_network.sh";
    uint64_t before = PlatformNowMs();
    EXPECT_EQ(PlatformRequestDataConnection(L"http://reports.example.org/soft/vestrel/Receiver.php", 2000), 0);
    EXPECT_LT(PlatformNowMs() - before, 20000u) << "held by the name lookup";
    WIN32_FILE_ATTRIBUTE_DATA asked;
    ASSERT_TRUE(GetFileAttributesExW(OnDriveZ(queries).c_str(), GetFileExInfoStandard, &asked))
        << "the name was never asked for";
    EXPECT_GT(asked.nFileSizeLow, 0u);
}

TEST(Win32DataConnectionOffline, AnAdapterThatComesUpWhileWaitingIsTaken) {
    const char* signal = std::getenv("VESTREL_ADAPTER_SIGNAL");
    ASSERT_NE(signal, nullptr) << "run through offline_network.sh";
    EXPECT_EQ(PlatformRequestDataConnection(kRemoteUrl, 500), 0);  // still down
    // The harness brings the adapter up once this file exists.
    std::wstring path = OnDriveZ(signal);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(PlatformRequestDataConnection(kRemoteUrl, 60000), 1);
}

}  // namespace

// The data-connection stand-in on Wine: a loopback report server needs no
// adapter and is granted at once.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(Win32DataConnection, ALoopbackHostIsReachableAtOnce) {
    const wchar_t* urls[] = {
        L"http://localhost/soft/vestrel/Receiver.php",
        L"http://LOCALHOST:80/x",
        L"http://127.0.0.1/x",
        L"http://127.9.9.9/x",
        L"http://user@localhost/x",
        L"http://[::1]/x",
        L"http://::1/soft/vestrel/Receiver.php",
    };
    for (const wchar_t* url : urls) {
        uint64_t before = PlatformNowMs();
        EXPECT_EQ(PlatformRequestDataConnection(url, 15000), 1);
        // Granted without waiting for an adapter (the wait goes in 200 ms steps).
        EXPECT_LT(PlatformNowMs() - before, 10000u);
    }
}

TEST(Win32DataConnection, AUrlWithoutAHostIsRefused) {
    EXPECT_EQ(PlatformRequestDataConnection(L"http:///soft/vestrel/Receiver.php", 500), 0);
    EXPECT_EQ(PlatformRequestDataConnection(nullptr, 500), 0);
}

}  // namespace

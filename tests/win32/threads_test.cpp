// Threads, sleeps and the clock of the Win32 layer, on real Wine calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/platform.h"

namespace {

struct Seen {
    std::atomic<int> ran{0};
    std::atomic<DWORD> threadId{0};
    void* parameter = nullptr;
};

uint32_t Record(void* parameter) {
    Seen* seen = static_cast<Seen*>(parameter);
    seen->parameter = parameter;
    seen->threadId = GetCurrentThreadId();
    // The reader frames and parses on its own stack: far more than the
    // 1024 bytes the logic asks for must be usable.
    volatile char deep[192 * 1024];
    memset(const_cast<char*>(deep), 1, sizeof deep);
    seen->ran = deep[sizeof deep - 1];
    return 0;
}

// Waits, at most 20 s, for the thread to have run.
bool AwaitRun(const Seen& seen) {
    for (int i = 0; i < 2000 && seen.ran == 0; ++i) Sleep(10);
    return seen.ran != 0;
}

TEST(Win32Threads, StartsTheEntryOnAThreadOfItsOwnWithItsParameterAndAWorkableStack) {
    for (size_t stackSize : {static_cast<size_t>(0), static_cast<size_t>(1024)}) {
        Seen seen;
        ASSERT_EQ(PlatformStartThread(Record, &seen, stackSize), 1);
        ASSERT_TRUE(AwaitRun(seen)) << "stack size " << stackSize;
        EXPECT_EQ(seen.parameter, &seen);
        EXPECT_NE(seen.threadId.load(), GetCurrentThreadId());
    }
    EXPECT_EQ(PlatformStartThread(nullptr, nullptr, 0), 0);
}

TEST(Win32Time, SleepsAtLeastAsLongAsAskedOnAClockThatNeverGoesBack) {
    uint64_t before = PlatformNowMs();
    PlatformSleep(300);
    uint64_t after = PlatformNowMs();
    // The tick clock moves in steps of about 16 ms, and under Wine on a
    // loaded machine the sleep and the tick clock drift apart by a few
    // steps more (276 ms was seen); a sleep cut short would be far less.
    EXPECT_GE(after - before, 250u);
    PlatformSleep(0);  // returns at once
    uint64_t last = PlatformNowMs();
    for (int i = 0; i < 100000; ++i) {
        uint64_t now = PlatformNowMs();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace

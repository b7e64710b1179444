// The bounded name lookup on the platform's real threads: an answer in
// time is taken, and a caller that gives up leaves the lookup to finish
// and free its record alone (what the sanitizers watch here).
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/lookup_within.h"
#include "platform/platform.h"

namespace {

std::atomic<bool> letGo{false};
std::atomic<int> lookupsDone{0};
char seenHost[64];

int AnswerAtOnce(const char* host, uint32_t* address) {
    strncpy(seenHost, host, sizeof seenHost - 1);
    *address = 0x0500007F;  // 127.0.0.5 in network order, as stored
    lookupsDone.fetch_add(1);
    return 1;
}

int NoSuchName(const char*, uint32_t*) {
    lookupsDone.fetch_add(1);
    return 0;
}

// A name server that never answers, until the test lets it go.
int HeldUntilLetGo(const char*, uint32_t* address) {
    for (int i = 0; i < 3000 && !letGo.load(); ++i) PlatformSleep(10);
    *address = 0x0100007F;
    lookupsDone.fetch_add(1);
    return 1;
}

void AwaitLookupsDone(int count) {
    for (int i = 0; i < 3000 && lookupsDone.load() < count; ++i) PlatformSleep(10);
}

TEST(LookupWithin, AnAnswerInTimeIsTakenAndAFailureIsSaid) {
    lookupsDone = 0;
    PendingLookup* found = StartLookup("reports.example", AnswerAtOnce);
    ASSERT_NE(found, nullptr);
    uint32_t address = 0;
    EXPECT_EQ(AwaitLookup(found, 30000, &address), kLookupFound);
    EXPECT_EQ(address, 0x0500007Fu);
    EXPECT_STREQ(seenHost, "reports.example");
    ReleaseLookup(found);

    PendingLookup* missing = StartLookup("no-such-host.invalid", NoSuchName);
    ASSERT_NE(missing, nullptr);
    address = 7;
    EXPECT_EQ(AwaitLookup(missing, 30000, &address), kLookupFailed);
    EXPECT_EQ(address, 7u) << "no address for a name not found";
    ReleaseLookup(missing);

    // A name longer than any host is not looked up at all.
    char tooLong[300];
    memset(tooLong, 'a', sizeof tooLong - 1);
    tooLong[sizeof tooLong - 1] = 0;
    EXPECT_EQ(StartLookup(tooLong, AnswerAtOnce), nullptr);
    AwaitLookupsDone(2);
    EXPECT_EQ(lookupsDone.load(), 2);
}

TEST(LookupWithin, ACallerThatGivesUpLeavesTheLookupToFinishAlone) {
    lookupsDone = 0;
    letGo = false;
    PendingLookup* pending = StartLookup("silent.example", HeldUntilLetGo);
    ASSERT_NE(pending, nullptr);
    uint32_t address = 0;
    EXPECT_EQ(AwaitLookup(pending, 50, &address), kLookupPending);
    EXPECT_EQ(AwaitLookup(pending, 0, &address), kLookupPending);
    ReleaseLookup(pending);  // the caller's time is up
    letGo = true;
    AwaitLookupsDone(1);
    EXPECT_EQ(lookupsDone.load(), 1);
    // The thread frees the record after its answer; give it the moment,
    // so that a leak shows at exit.
    PlatformSleep(100);

    // Released after the answer came: the caller frees it.
    lookupsDone = 0;
    pending = StartLookup("silent.example", HeldUntilLetGo);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(AwaitLookup(pending, 30000, &address), kLookupFound);
    EXPECT_EQ(address, 0x0100007Fu);
    ReleaseLookup(pending);
}

}  // namespace

/*
 * Drives the status log, the message table and the start toggle against the fake platform and
 * compares what ends up there. AppendLogLine and ShowMessage leave their text in fake.log, while
 * ToggleStartCommand changes both the global startEnabled and the fake's key state. Since these
 * outlive a single test, SetUp resets them before each one.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/messages.h"
#include "shell/status_log.h"
#include "tests/fake_platform.h"

namespace {

class StatusLog : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeReset();
        startEnabled = 1;
    }
};

TEST_F(StatusLog, AppendsWithCrLfBetweenLinesOnly) {
    AppendLogLine(L"first");
    EXPECT_EQ(fake.log, L"first");
    AppendLogLine(L"second");
    EXPECT_EQ(fake.log, L"first\r\nsecond");
}

TEST_F(StatusLog, KeepsOnlyTheFirst399CharactersOfALongLog) {
    std::wstring old(450, L'a');
    // The repeating alphabet makes positions distinguishable: index 399 holds 'j' (399 % 26 = 9),
    // and keeping the last 399 characters instead would start with 'z' (51 % 26 = 25).
    for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<wchar_t>(L'a' + i % 26);
    fake.log = old;
    AppendLogLine(L"new");
    EXPECT_EQ(fake.log, old.substr(0, 399) + L"\r\nnew");
    // The next append again keeps the first 399 and replaces the tail.
    AppendLogLine(L"newer");
    // Before this append the log has 399 + 2 + 3 = 404 characters, so the cut removes exactly the
    // line break and "new".
    EXPECT_EQ(fake.log, old.substr(0, 399) + L"\r\nnewer");
}

TEST_F(StatusLog, ANewLineIsCutAt110Characters) {
    AppendLogLine(std::wstring(130, L'x').c_str());
    EXPECT_EQ(fake.log, std::wstring(110, L'x'));
}

TEST_F(StatusLog, ShowMessageAppendsTheMessageText) {
    ShowMessage(kMsgCantFindSatellites);
    EXPECT_EQ(fake.log, L"Can't find satellites!");
    // Without clearing, the second text would follow the first after a line break.
    ClearLog();
    ShowMessage(kMsgTryingGps);
    EXPECT_EQ(fake.log, L"Trying to get data from GPS...");
}

TEST_F(StatusLog, TheMessageTableHoldsEveryTextAsQuoted) {
    struct Row {
        int number;
        const wchar_t* text;
    };
    const Row rows[] = {
        {103, L"Exit"},
        {104, L"Start"},
        {106, L"Connecting..."},
        {108, L"Wrong login!"},
        {109, L"Can't connect!"},
        {110, L"Can't open host!"},
        {111, L"Can't send data!"},
        {112, L"Service unavailable!"},
        {113, L"Sent successfully."},
        {114, L"Trying to get data from GPS..."},
        {116, L"Can't open GPS-port!"},
        {118, L"Can't configure GPS-port!"},
        {120, L"Download new version!"},
        {121, L"Can't find satellites!"},
        {122, L"Bad query!"},
        {123, L"Authorization error!"},
        {124, L"Wrong password!"},
        {125, L"Saving error. Try again..."},
    };
    for (const Row& row : rows) {
        ASSERT_NE(MessageText(row.number), nullptr) << row.number;
        EXPECT_STREQ(MessageText(row.number), row.text) << row.number;
    }
    // The gaps in the numbering and the neighbours 102 and 126 must give null, not a nearby text.
    for (int unused : {105, 107, 115, 117, 119, 102, 126}) EXPECT_EQ(MessageText(unused), nullptr) << unused;
}

TEST_F(StatusLog, ToggleStartFlipsTheFlagAndTheKeyTogether) {
    ToggleStartCommand();
    EXPECT_EQ(startEnabled.load(), 0);
    EXPECT_EQ(fake.startKeyEnabled, 0);
    ToggleStartCommand();
    EXPECT_EQ(startEnabled.load(), 1);
    EXPECT_EQ(fake.startKeyEnabled, 1);
    // Two events for two toggles show that the platform is told once per toggle, with the new
    // state.
    EXPECT_EQ(FakeEvents("enable start"), (std::vector<std::string>{"enable start 0", "enable start 1"}));
}

}  // namespace

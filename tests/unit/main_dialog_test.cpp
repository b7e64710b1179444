/*
 * Sends window messages to MainDialogProc and runs WinMain against the fake platform, then
 * compares the recorded events. The flag startEnabled is the gate the tests keep returning to:
 * pressing Start takes it from 1 to 0 and creates the report thread, and a port that fails to open
 * sets it back. The fake records threads without running them, so a test that needs the report
 * thread's work calls its entry itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report_cycle.h"
#include "shell/main_dialog.h"
#include "shell/settings.h"
#include "shell/status_log.h"
#include "tests/fake_platform.h"

namespace {

// An arbitrary non-null value, so a stored mainDialog can be told from the null it is reset to.
DialogHandle const kDialog = reinterpret_cast<DialogHandle>(0x117);

class MainDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeReset();
        // Both globals belong to the program and would carry over from the test before.
        startEnabled = 1;
        mainDialog = nullptr;
    }
};

// The key code travels in the high word of lParam: kBackKey is 27, and 27 * 65536 = 1769472, the
// number in the back key's event.
intptr_t Hotkey(uint16_t key) { return static_cast<intptr_t>(key) << 16; }

TEST_F(MainDialog, MessageTable) {
    struct Row {
        const char* what;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        int32_t startBefore;
        intptr_t returns;
        std::vector<std::string> events;  // everything the fake records
    };
    // Only the low word of wParam decides: 0x10002 still counts as activated and 0x10000 as
    // deactivated. A return of 1 means handled, which includes a Start press while greyed; 0
    // leaves the message to the platform, so the OK command does not close the dialog.
    const Row rows[] = {
        {"activated", kWmActivate, 1, 0, 1, 1, {"focus log"}},
        {"activated, high word set", kWmActivate, 0x10002, 0, 1, 1, {"focus log"}},
        {"deactivated", kWmActivate, 0x10000, 0, 1, 1, {}},
        {"start while enabled", kWmCommand, kCommandStart, 0, 1, 1,
         {"enable start 0", "clear log", "start thread"}},
        {"start with a notification code", kWmCommand, 0x10000 | kCommandStart, 0, 1, 1,
         {"enable start 0", "clear log", "start thread"}},
        {"start while greyed", kWmCommand, kCommandStart, 0, 0, 1, {}},
        {"exit", kWmCommand, kCommandExit, 0, 1, 1, {"end dialog 0"}},
        {"exit while reporting", kWmCommand, kCommandExit, 0, 0, 1, {"end dialog 0"}},
        {"the platform's OK command", kWmCommand, 1, 0, 1, 0, {}},
        {"close", kWmClose, 0, 0, 1, 1, {"end dialog 0"}},
        {"back hot key", kWmHotKey, 3, Hotkey(kBackKey), 1, 1, {"back to focus 3 1769472"}},
        {"another hot key", kWmHotKey, 3, Hotkey(0x70), 1, 1, {}},
        {"another message", 0x0F, 0, 0, 1, 0, {}},
    };
    for (const Row& row : rows) {
        FakeReset();
        startEnabled = row.startBefore;
        mainDialog = nullptr;
        EXPECT_EQ(MainDialogProc(kDialog, row.message, row.wParam, row.lParam), row.returns) << row.what;
        EXPECT_EQ(fake.events, row.events) << row.what;
        // The handle is stored whatever the message, even one that is not handled.
        EXPECT_EQ(mainDialog.load(), kDialog) << row.what;
    }
}

TEST_F(MainDialog, InitialisesInOrderAndReadsSettingsOnce) {
    fake.files[fake.exeDirectory + L"settings.ini"] = "ttyUSB0\n9600\n";
    EXPECT_EQ(MainDialogProc(kDialog, kWmInitDialog, 0, 0), 1);
    // The settings file is opened last, after the window set-up has succeeded.
    EXPECT_EQ(fake.events, (std::vector<std::string>{"soft-key bar", "full screen", "override back",
                                                     "limit input 25", "caption Vestrel",
                                                     "open file /opt/vestrel/settings.ini"}));
    EXPECT_EQ(fake.caption, L"Vestrel");
    EXPECT_EQ(settings.baudRate, 9600);
    // Start never reads the file again.
    MainDialogProc(kDialog, kWmCommand, kCommandStart, 0);
    // The count still stands at the one read made during initialisation.
    EXPECT_EQ(fake.filesOpened, 1);
}

TEST_F(MainDialog, ASetUpFailureEndsTheDialogWithMinusOne) {
    for (int failing = 0; failing < 2; ++failing) {
        FakeReset();
        // Each pass fails exactly one step: the soft-key bar in pass 0, full screen in pass 1.
        fake.softKeyBarWorks = failing != 0;
        fake.fullScreenWorks = failing == 0;
        // The value given to the end-dialog call comes back as the program's exit code.
        EXPECT_EQ(WinMain(nullptr, nullptr, L"", 1), -1);
        EXPECT_EQ(FakeEvents("end dialog"), std::vector<std::string>{"end dialog -1"});
        EXPECT_TRUE(FakeEvents("open file").empty()) << "no settings are read after a failed set-up";
        EXPECT_TRUE(FakeEvents("message").empty()) << "no message is shown";
    }
}

TEST_F(MainDialog, ExitAndCloseEndTheProgramWithZero) {
    // Command ids the fake feeds to the dialog in turn. The leading 1 is the platform's OK
    // command, which must leave the dialog open for the two after it.
    fake.dialogScript = {1, kCommandStart, kCommandExit};
    AppInstance instance = reinterpret_cast<AppInstance>(0x400000);
    EXPECT_EQ(WinMain(instance, nullptr, L"", 1), 0);
    EXPECT_EQ(appInstance, instance);
    EXPECT_EQ(fake.threads.size(), 1u);

    FakeReset();
    startEnabled = 1;
    fake.dialogScript = {};  // the fake closes the dialog when the script runs out
    EXPECT_EQ(WinMain(instance, nullptr, L"", 1), 0);
    EXPECT_EQ(FakeEvents("end dialog"), std::vector<std::string>{"end dialog 0"});
}

TEST_F(MainDialog, ASecondLaunchExitsZeroWithoutSettingsOrWindow) {
    fake.anotherInstance = true;
    // A settings file is present, so the missing open event shows that it was not looked for.
    fake.files[fake.exeDirectory + L"settings.ini"] = "ttyUSB0\n";
    EXPECT_EQ(WinMain(nullptr, nullptr, L"", 1), 0);
    EXPECT_EQ(fake.events, std::vector<std::string>{"find instance"});
}

TEST_F(MainDialog, StartTwiceCreatesOneReportThread) {
    MainDialogProc(kDialog, kWmCommand, kCommandStart, 0);
    // The first press left startEnabled at 0, so this one does nothing.
    MainDialogProc(kDialog, kWmCommand, kCommandStart, 0);
    ASSERT_EQ(fake.threads.size(), 1u);
    EXPECT_EQ(fake.threads[0].entry, &ReportThread);
    EXPECT_EQ(fake.threads[0].parameter, nullptr);
    EXPECT_EQ(startEnabled.load(), 0);
    // The flag and the visible key are separate states and have to agree.
    EXPECT_EQ(fake.startKeyEnabled, 0);
}

TEST_F(MainDialog, AFailedPortOpenGivesStartBackAndASecondStartBeginsAgain) {
    fake.portOpens = false;
    MainDialogProc(kDialog, kWmCommand, kCommandStart, 0);
    ASSERT_EQ(fake.threads.size(), 1u);
    // Runs the report thread to its end on the test's own thread, where it meets the closed port
    // and gives Start back.
    EXPECT_EQ(fake.threads[0].entry(fake.threads[0].parameter), 0u);  // the report thread ends
    EXPECT_EQ(fake.log, L"Trying to get data from GPS...\r\nCan't open GPS-port!");
    EXPECT_EQ(startEnabled.load(), 1);
    EXPECT_EQ(fake.startKeyEnabled, 1);

    MainDialogProc(kDialog, kWmCommand, kCommandStart, 0);
    // The new press cleared the old messages, and the second thread has not been run, so nothing
    // has been logged since.
    EXPECT_EQ(fake.log, L"");
    EXPECT_EQ(fake.threads.size(), 2u);
    EXPECT_EQ(startEnabled.load(), 0);
}

}  // namespace

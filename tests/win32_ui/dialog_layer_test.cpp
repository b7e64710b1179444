// The dialog operations of the Win32 layer on a real dialog 117 (the
// program's resources are linked in), inside the process, where the menu's
// state can be read: run under Wine on a screen (dialog_layer.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

const int kLog = 105;
const UINT kStart = 101;
const UINT kExit = 102;
const intptr_t kEndedByTest = 7;

// What a scripted dialog procedure saw.
struct Seen {
    int softKeyBar;
    int backHotKeys;
    int closes;
    int enabledAgrees;     // the menu followed every PlatformEnableStart
    std::wstring labels;   // the menu bar's items, in order, as "id:text "
    std::wstring logRead;  // PlatformReadLog after PlatformReplaceLog, from another thread
    int longReadCount;
};

Seen seen;
std::thread worker;

std::wstring MenuBar(HMENU menu) {
    std::wstring labels;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t text[32] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 32, MF_BYPOSITION);
        labels += std::to_wstring(GetMenuItemID(menu, i)) + L":" + text + L" ";
    }
    return labels;
}

int StartGreyed(HWND dialog) { return (GetMenuState(GetMenu(dialog), kStart, MF_BYCOMMAND) & MF_GRAYED) != 0; }

// Another thread greys and enables Start, and replaces and reads the log,
// the way the report thread does; then it presses Exit.
void FromAnotherThread(HWND dialog) {
    int agrees = 1;
    for (int enabled : {0, 1, 0, 0, 1}) {
        PlatformEnableStart(dialog, enabled);
        agrees &= StartGreyed(dialog) == (enabled == 0 ? 1 : 0);
    }
    seen.enabledAgrees = agrees;
    PlatformReplaceLog(dialog, L"one\r\ntwo");
    wchar_t text[400];
    PlatformReadLog(dialog, text, 400);
    seen.logRead = text;
    PlatformReplaceLog(dialog, std::wstring(450, L'x').c_str());
    seen.longReadCount = PlatformReadLog(dialog, text, 400);
    PostMessageW(dialog, WM_COMMAND, kExit, 0);
}

intptr_t ThreadedProc(DialogHandle handle, uint32_t message, uintptr_t wParam, intptr_t) {
    HWND dialog = static_cast<HWND>(handle);
    if (message == WM_INITDIALOG) {
        seen.softKeyBar = PlatformCreateSoftKeyBar(handle);
        seen.labels = MenuBar(GetMenu(dialog));
        worker = std::thread(FromAnotherThread, dialog);
        return 1;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == kExit) {
        PlatformEndDialog(handle, kEndedByTest);
        return 1;
    }
    return 0;
}

TEST(Win32Dialog, TheSoftKeyBarIsMenu100AndStartFollowsEveryThread) {
    seen = Seen();
    EXPECT_EQ(PlatformRunDialog(GetModuleHandleW(nullptr), ThreadedProc), kEndedByTest);
    // Every message of the worker was carried out before Exit was posted.
    worker.join();
    EXPECT_EQ(seen.softKeyBar, 1);
    EXPECT_EQ(seen.labels, L"102:Exit 101:Start ");
    EXPECT_EQ(seen.enabledAgrees, 1);
    EXPECT_EQ(seen.logRead, L"one\r\ntwo");
    EXPECT_EQ(seen.longReadCount, 399);
}

int overrideBack = 0;

intptr_t EscapeProc(DialogHandle handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    HWND dialog = static_cast<HWND>(handle);
    switch (message) {
        case WM_INITDIALOG: {
            PlatformCreateSoftKeyBar(handle);
            if (overrideBack) PlatformOverrideBackKey(handle);
            PlatformFocusLog(handle);
            // Queued behind the dialog's start-up: Esc into the log, then Exit.
            HWND log = GetDlgItem(dialog, kLog);
            PostMessageW(log, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
            PostMessageW(log, WM_CHAR, VK_ESCAPE, 0x00010001);
            PostMessageW(log, WM_KEYUP, VK_ESCAPE, 0xC0010001);
            PostMessageW(dialog, WM_COMMAND, kExit, 0);
            return 1;
        }
        case WM_HOTKEY:
            if (HIWORD(lParam) == VK_ESCAPE) {
                ++seen.backHotKeys;
                PlatformSendBackToFocus(wParam, lParam);
            }
            return 1;
        case WM_CLOSE:
            ++seen.closes;
            PlatformEndDialog(handle, 0);
            return 1;
        case WM_COMMAND:
            if (LOWORD(wParam) == kExit) PlatformEndDialog(handle, kEndedByTest);
            return LOWORD(wParam) == kExit ? 1 : 0;
        default:
            return 0;
    }
}

TEST(Win32Dialog, EscInTheLogIsTheBackKeyAndClosesNothing) {
    struct Case {
        int overridden;
        int hotKeys;
    };
    for (Case c : {Case{1, 1}, Case{0, 0}}) {
        seen = Seen();
        overrideBack = c.overridden;
        EXPECT_EQ(PlatformRunDialog(GetModuleHandleW(nullptr), EscapeProc), kEndedByTest) << c.overridden;
        EXPECT_EQ(seen.closes, 0) << c.overridden;
        EXPECT_EQ(seen.backHotKeys, c.hotKeys) << c.overridden;
    }
}

}  // namespace

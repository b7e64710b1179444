#include "shell/main_dialog.h"

#include "report/report_cycle.h"
#include "shell/settings.h"
#include "shell/status_log.h"

namespace {

const wchar_t kCaption[] = L"Vestrel";

uint16_t LowWord(uintptr_t value) { return static_cast<uint16_t>(value & 0xFFFF); }
// An lParam of 0x001B0000 gives 0x1B, which is kBackKey.
uint16_t HighWord(intptr_t value) { return static_cast<uint16_t>((static_cast<uintptr_t>(value) >> 16) & 0xFFFF); }

void StartCommand() {
    ToggleStartCommand();
    ClearLog();
    // A failed creation is not detected: Start stays greyed and nothing is shown.
    PlatformStartThread(ReportThread, nullptr, 0);
}

}  // namespace

int VESTREL_ENTRY_CALL WinMain(AppInstance instance, AppInstance, const wchar_t*, int) {
    if (PlatformBringRunningInstanceForward()) return 0;
    appInstance = instance;
    return static_cast<int>(PlatformRunDialog(appInstance, MainDialogProc));
}

int InitMainDialog() {
    DialogHandle dialog = mainDialog;
    // The steps that can fail come first; a 0 makes MainDialogProc end the dialog with -1.
    if (!PlatformCreateSoftKeyBar(dialog)) return 0;
    if (!PlatformInitFullScreen(dialog)) return 0;
    PlatformOverrideBackKey(dialog);
    PlatformLimitLogInput(dialog, kLogInputLimit);
    PlatformSetCaption(dialog, kCaption);
    LoadSettings();
    return 1;
}

intptr_t MainDialogProc(DialogHandle dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    mainDialog = dialog;
    switch (message) {
        case kWmActivate:
            // A zero low word means the dialog is losing activation, so the focus is left alone.
            if (LowWord(wParam) != 0) PlatformFocusLog(dialog);
            return 1;
        case kWmInitDialog:
            if (!InitMainDialog()) PlatformEndDialog(dialog, -1);
            return 1;
        case kWmCommand:
            switch (LowWord(wParam)) {
                case kCommandStart:
                    // Without this test a Start command arriving while Start is disabled would
                    // launch a second ReportThread.
                    if (startEnabled == 1) StartCommand();
                    return 1;
                case kCommandExit:
                    PlatformEndDialog(dialog, 0);
                    return 1;
                default:
                    return 0;
            }
        case kWmClose:
            PlatformEndDialog(dialog, 0);
            return 1;
        case kWmHotKey:
            if (HighWord(lParam) == kBackKey) PlatformSendBackToFocus(wParam, lParam);
            return 1;
        default:
            return 0;
    }
}

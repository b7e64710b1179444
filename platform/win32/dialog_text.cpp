// The log's text and the message texts. Messages sent to the log from
// another thread are carried out by the dialog's thread while the sender
// waits, so each read and each replacement is whole; the dialog's thread
// never waits for a report thread, so this cannot deadlock.
#include <windows.h>

#include "platform/platform.h"
#include "res/resource_ids.h"

int PlatformReadLog(DialogHandle dialog, wchar_t* text, int capacity) {
    if (text == nullptr || capacity <= 0) return 0;
    text[0] = L'\0';
    HWND log = GetDlgItem(static_cast<HWND>(dialog), VESTREL_CONTROL_LOG);
    if (log == nullptr) return 0;
    LRESULT count = SendMessageW(log, WM_GETTEXT, static_cast<WPARAM>(capacity), reinterpret_cast<LPARAM>(text));
    if (count < 0) count = 0;
    if (count > capacity - 1) count = capacity - 1;
    text[count] = L'\0';
    return static_cast<int>(count);
}

void PlatformReplaceLog(DialogHandle dialog, const wchar_t* text) {
    HWND log = GetDlgItem(static_cast<HWND>(dialog), VESTREL_CONTROL_LOG);
    if (log == nullptr) return;
    SendMessageW(log, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : L""));
}

// From the string table of the module (the running program without one).
int PlatformLoadMessage(AppInstance instance, int number, wchar_t* text, int capacity) {
    // A capacity of 0 would ask LoadStringW for a pointer, not a copy.
    if (text == nullptr || capacity <= 0) return 0;
    HINSTANCE module = instance != nullptr ? static_cast<HINSTANCE>(instance) : GetModuleHandleW(nullptr);
    int length = number >= 0 && number <= 0xFFFF ? LoadStringW(module, static_cast<UINT>(number), text, capacity) : 0;
    if (length <= 0) {
        text[0] = L'\0';
        return 0;
    }
    return length;
}

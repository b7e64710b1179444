// One running instance: the desktop's dialog class with the caption
// "Vestrel" is the running one, brought to the front by a later launch.
#include <windows.h>

#include "platform/platform.h"

int PlatformBringRunningInstanceForward() {
    HWND running = FindWindowW(L"#32770", L"Vestrel");
    if (running == nullptr) return 0;
    SetForegroundWindow(running);
    return 1;
}

// The main dialog on the Windows desktop: dialog 117 from the resources,
// run modally, with the desktop's stand-ins for the handheld's shell. The
// soft-key bar is menu 100 on the dialog's menu bar, full screen is a
// maximised dialog whose controls fill it, and the Back key is Esc, kept
// by the log so that it reaches the focused control and never closes the
// dialog.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "res/resource_ids.h"

namespace {

// The soft-key bar description: the menu, the count of buttons, then seven
// words for each button.
const int kBarHeaderWords = 2;
const int kBarButtonWords = 7;
const int kBarMaxButtons = 2;
const WORD kBarStateEnabled = 4;
const int kBarLabelCapacity = 32;

// Dialog units of the template, for a layout that fills any size.
const int kTemplateMargin = 1;        // left and right of the log
const int kTemplateLogTop = 3;
const int kTemplateGapBelowLog = 8;   // from the log to the About box
const int kTemplateAboutWidth = 128;
const int kTemplateAboutHeight = 42;
const int kTemplateGapBelowAbout = 22;
const int kTemplateAboutTextLeft = 8;  // the text inside the box
const int kTemplateAboutTextTop = 10;
const int kTemplateAboutTextWidth = 94;
const int kTemplateAboutTextHeight = 25;

// Until the maximised state has held for this many ticks in a row: the
// dialog box shows itself "normal" when its queue first goes idle.
const UINT_PTR kMaximiseTimer = 1;
const UINT kMaximiseTickMs = 50;
const int kMaximiseHeldTicks = 10;
const int kMaximiseMaxTicks = 400;

const WPARAM kBackHotKeyId = 0;

DialogProc dialogLogic = nullptr;
HINSTANCE dialogInstance = nullptr;
WNDPROC logOriginalProc = nullptr;
std::atomic<int> backKeyOverridden{0};
int maximiseTicks = 0;
int maximiseHeld = 0;

HWND AsWindow(DialogHandle dialog) { return static_cast<HWND>(dialog); }

int IsEscape(UINT message, WPARAM wParam) {
    return (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_CHAR) && wParam == VK_ESCAPE;
}

// The log keeps Esc: a multi-line edit in a dialog would otherwise post
// WM_CLOSE to it. Esc goes to the dialog as the Back hot key instead, as
// the handheld's soft-key bar hands it on once told to.
LRESULT CALLBACK LogProc(HWND log, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_GETDLGCODE && lParam != 0) {
        const MSG* pending = reinterpret_cast<const MSG*>(lParam);
        if (IsEscape(pending->message, pending->wParam)) {
            return CallWindowProcW(logOriginalProc, log, message, wParam, lParam) | DLGC_WANTMESSAGE;
        }
    }
    if (IsEscape(message, wParam)) {
        if (message == WM_KEYDOWN && backKeyOverridden.load()) {
            SendMessageW(GetParent(log), WM_HOTKEY, kBackHotKeyId, MAKELPARAM(0, VK_ESCAPE));
        }
        return 0;
    }
    return CallWindowProcW(logOriginalProc, log, message, wParam, lParam);
}

void SubclassLog(HWND dialog) {
    HWND log = GetDlgItem(dialog, VESTREL_CONTROL_LOG);
    if (log == nullptr) return;
    logOriginalProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(log, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LogProc)));
}

RECT DialogUnits(HWND dialog, int left, int top, int width, int height) {
    RECT rect = {left, top, left + width, top + height};
    MapDialogRect(dialog, &rect);
    return rect;
}

void Place(HWND control, int left, int top, int width, int height) {
    if (control == nullptr) return;
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    MoveWindow(control, left, top, width, height, TRUE);
}

// The log takes the whole width and every line left over; the About box
// keeps its size, centred below it.
void LayOut(HWND dialog) {
    RECT client;
    if (!GetClientRect(dialog, &client)) return;
    int width = client.right - client.left;
    int height = client.bottom - client.top;
    RECT margins = DialogUnits(dialog, kTemplateMargin, kTemplateLogTop, kTemplateGapBelowLog,
                               kTemplateGapBelowAbout);
    int margin = margins.left;
    int logTop = margins.top;
    int gapBelowLog = margins.right - margins.left;
    int gapBelowAbout = margins.bottom - margins.top;
    RECT about = DialogUnits(dialog, 0, 0, kTemplateAboutWidth, kTemplateAboutHeight);
    RECT text = DialogUnits(dialog, kTemplateAboutTextLeft, kTemplateAboutTextTop, kTemplateAboutTextWidth,
                            kTemplateAboutTextHeight);
    int aboutWidth = about.right;
    int aboutHeight = about.bottom;

    int aboutTop = height - gapBelowAbout - aboutHeight;
    int logHeight = aboutTop - gapBelowLog - logTop;
    Place(GetDlgItem(dialog, VESTREL_CONTROL_LOG), margin, logTop, width - 2 * margin, logHeight);

    int aboutLeft = (width - aboutWidth) / 2;
    HWND child = GetWindow(dialog, GW_CHILD);
    for (; child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (GetDlgCtrlID(child) == VESTREL_CONTROL_LOG) continue;
        LONG style = GetWindowLongW(child, GWL_STYLE);
        wchar_t className[16] = {};
        GetClassNameW(child, className, 16);
        if (lstrcmpiW(className, L"Button") == 0 && (style & BS_TYPEMASK) == BS_GROUPBOX) {
            Place(child, aboutLeft, aboutTop, aboutWidth, aboutHeight);
        } else if (lstrcmpiW(className, L"Static") == 0) {
            Place(child, aboutLeft + text.left, aboutTop + text.top, text.right - text.left,
                  text.bottom - text.top);
        }
    }
    InvalidateRect(dialog, nullptr, TRUE);
}

void CALLBACK KeepMaximised(HWND dialog, UINT, UINT_PTR timer, DWORD) {
    ++maximiseTicks;
    if (IsZoomed(dialog)) {
        ++maximiseHeld;
    } else {
        maximiseHeld = 0;
        ShowWindow(dialog, SW_MAXIMIZE);
    }
    if (maximiseHeld >= kMaximiseHeldTicks || maximiseTicks >= kMaximiseMaxTicks) KillTimer(dialog, timer);
}

INT_PTR CALLBACK DialogThunk(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SubclassLog(dialog);
        HICON icon = LoadIconW(dialogInstance, MAKEINTRESOURCEW(VESTREL_ICON));
        if (icon != nullptr) {
            SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
            SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
        }
    }
    INT_PTR handled = 0;
    if (dialogLogic != nullptr) {
        handled = dialogLogic(dialog, message, static_cast<uintptr_t>(wParam), static_cast<intptr_t>(lParam));
    }
    if (message == WM_SIZE && wParam != SIZE_MINIMIZED) LayOut(dialog);
    return handled;
}

// The words of the soft-key bar description, or 0 when it is missing or
// not whole.
int LoadBarDescription(HINSTANCE instance, WORD* words, int capacity) {
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(VESTREL_MENU_SOFT_KEYS), MAKEINTRESOURCEW(10));
    if (found == nullptr) return 0;
    DWORD size = SizeofResource(instance, found);
    HGLOBAL loaded = LoadResource(instance, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr || size < kBarHeaderWords * sizeof(WORD)) return 0;
    int count = static_cast<int>(size / sizeof(WORD));
    if (count > capacity) count = capacity;
    memcpy(words, bytes, static_cast<size_t>(count) * sizeof(WORD));
    return count;
}

}  // namespace

intptr_t PlatformRunDialog(AppInstance instance, DialogProc proc) {
    HINSTANCE module = instance != nullptr ? static_cast<HINSTANCE>(instance) : GetModuleHandleW(nullptr);
    dialogInstance = module;
    dialogLogic = proc;
    backKeyOverridden.store(0);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(VESTREL_DIALOG_MAIN), MAKEINTRESOURCEW(5));
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const void* dialogTemplate = loaded != nullptr ? LockResource(loaded) : nullptr;
    // Without its template there is no dialog to run.
    if (dialogTemplate == nullptr) return -1;
    return DialogBoxIndirectParamW(module, static_cast<LPCDLGTEMPLATEW>(dialogTemplate), nullptr, DialogThunk, 0);
}

void PlatformEndDialog(DialogHandle dialog, intptr_t result) { EndDialog(AsWindow(dialog), result); }

// Menu 100 becomes the dialog's menu bar, its items labelled and enabled
// as the bar description's buttons say.
int PlatformCreateSoftKeyBar(DialogHandle dialog) {
    WORD words[kBarHeaderWords + kBarMaxButtons * kBarButtonWords];
    int count = LoadBarDescription(dialogInstance, words, kBarHeaderWords + kBarMaxButtons * kBarButtonWords);
    if (count < kBarHeaderWords) return 0;
    int buttons = words[1];
    if (buttons < 1 || buttons > kBarMaxButtons || count < kBarHeaderWords + buttons * kBarButtonWords) return 0;
    HMENU menu = LoadMenuW(dialogInstance, MAKEINTRESOURCEW(words[0]));
    if (menu == nullptr) return 0;
    for (int i = 0; i < buttons; ++i) {
        const WORD* button = words + kBarHeaderWords + i * kBarButtonWords;
        UINT command = button[1];
        wchar_t label[kBarLabelCapacity];
        if (LoadStringW(dialogInstance, button[4], label, kBarLabelCapacity) <= 0 ||
            !ModifyMenuW(menu, command, MF_BYCOMMAND | MF_STRING, command, label)) {
            DestroyMenu(menu);
            return 0;
        }
        EnableMenuItem(menu, command, MF_BYCOMMAND | ((button[2] & kBarStateEnabled) != 0 ? MF_ENABLED : MF_GRAYED));
    }
    if (!SetMenu(AsWindow(dialog), menu)) {
        DestroyMenu(menu);
        return 0;
    }
    return 1;
}

int PlatformInitFullScreen(DialogHandle dialog) {
    HWND window = AsWindow(dialog);
    if (!IsWindow(window)) return 0;
    ShowWindow(window, SW_MAXIMIZE);
    maximiseTicks = 0;
    maximiseHeld = 0;
    SetTimer(window, kMaximiseTimer, kMaximiseTickMs, KeepMaximised);
    LayOut(window);
    return 1;
}

void PlatformOverrideBackKey(DialogHandle) { backKeyOverridden.store(1); }

void PlatformLimitLogInput(DialogHandle dialog, int characters) {
    SendDlgItemMessageW(AsWindow(dialog), VESTREL_CONTROL_LOG, EM_LIMITTEXT, static_cast<WPARAM>(characters), 0);
}

void PlatformSetCaption(DialogHandle dialog, const wchar_t* caption) { SetWindowTextW(AsWindow(dialog), caption); }

void PlatformFocusLog(DialogHandle dialog) {
    HWND window = AsWindow(dialog);
    SetFocus(window);
    SetFocus(GetDlgItem(window, VESTREL_CONTROL_LOG));
}

// The focused control takes Back as the handheld's controls do, as a
// backspace: the read-only log ignores it.
void PlatformSendBackToFocus(uintptr_t, intptr_t) {
    HWND focus = GetFocus();
    if (focus == nullptr) return;
    HWND dialog = GetAncestor(focus, GA_ROOT);
    if (dialog == nullptr || dialog == focus) return;
    SendMessageW(focus, WM_CHAR, VK_BACK, 1);
}

// From any thread: the menu's state changes at once, the bar is redrawn by
// the dialog's thread.
void PlatformEnableStart(DialogHandle dialog, int enabled) {
    HWND window = AsWindow(dialog);
    HMENU menu = GetMenu(window);
    if (menu == nullptr) return;
    EnableMenuItem(menu, VESTREL_COMMAND_START, MF_BYCOMMAND | (enabled != 0 ? MF_ENABLED : MF_GRAYED));
    DrawMenuBar(window);
}

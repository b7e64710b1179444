// The main dialog on a terminal: runs it modally on the UI thread, turns
// keys, clicks, resizes and signals into the dialog's messages, and keeps
// the soft-key bar, the caption and the focus that the logic sets up.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/dialog_state.h"
#include "platform/posix/posix_dialog.h"
#include "platform/posix/posix_single_instance.h"
#include "platform/posix/terminal_screen.h"
#include "shell/main_dialog.h"
#include "shell/messages.h"

namespace {

const uintptr_t kActivated = 1;

const int kCaptionCapacity = 64;
const int kLabelCapacity = 16;
// Wake-ups on which the terminal was readable yet gave nothing: more in a
// row than this and it is taken as gone, so a dead terminal cannot spin.
const int kEmptyReadLimit = 100;

struct TerminalDialog {
    std::atomic<int> ended;
    std::atomic<intptr_t> result;
    int backKeyOverridden;
    int logInputLimit;  // recorded only: the log is read-only, nothing is typed
    int logFocused;
    wchar_t caption[kCaptionCapacity];
    wchar_t exitLabel[kLabelCapacity];
    wchar_t startLabel[kLabelCapacity];
};

TerminalDialog terminalDialog;

const char* failure = "";

// Set by the signal handler; the handler's only other act is the wake-up.
volatile sig_atomic_t closeSignalled = 0;
volatile sig_atomic_t resizeSignalled = 0;
// 1 once the dialog waits for input. Before that the UI thread may be busy
// for long (loading the settings), so a close request cannot wait for it.
volatile sig_atomic_t dialogUp = 0;

const int kHandledSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGWINCH};
const int kHandledSignalCount = sizeof kHandledSignals / sizeof kHandledSignals[0];
struct sigaction previousActions[kHandledSignalCount];

void DialogSignal(int number) {
    if (number == SIGWINCH) {
        resizeSignalled = 1;
    } else if (!dialogUp) {
        // Not up yet: end now, as the signal would have without us, with
        // the terminal given back first. The signal is blocked while this
        // handler runs, so it takes effect as the handler returns.
        ScreenRestoreFromSignal();
        for (int i = 0; i < kHandledSignalCount; ++i) {
            if (kHandledSignals[i] == number) sigaction(number, &previousActions[i], nullptr);
        }
        raise(number);
        return;
    } else {
        closeSignalled = 1;
    }
    DialogWake();  // keeps errno
}

// Sets the terminal up with the close signals held back, so that one cannot
// come while the terminal is changed but not yet restorable; a signal held
// back meanwhile arrives as this returns.
int OpenScreen() {
    sigset_t closing, previous;
    sigemptyset(&closing);
    sigaddset(&closing, SIGHUP);
    sigaddset(&closing, SIGINT);
    sigaddset(&closing, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &closing, &previous);
    int opened = ScreenOpen();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return opened;
}

void InstallSignals() {
    struct sigaction action = {};
    action.sa_handler = DialogSignal;
    sigemptyset(&action.sa_mask);
    // Other threads' reads and waits go on undisturbed; the UI thread's
    // poll returns anyway, through the wake-up pipe.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kHandledSignalCount; ++i) {
        int number = kHandledSignals[i];
        sigaction(number, nullptr, &previousActions[i]);
        // A signal the starter chose to ignore (nohup, a background job)
        // stays ignored; a terminal that goes away still ends the dialog.
        if (number != SIGWINCH && previousActions[i].sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

void RestoreSignals() {
    for (int i = 0; i < kHandledSignalCount; ++i) sigaction(kHandledSignals[i], &previousActions[i], nullptr);
}

void CopyLimited(wchar_t* out, int capacity, const wchar_t* text) {
    int count = 0;
    while (text != nullptr && count < capacity - 1 && text[count] != L'\0') {
        out[count] = text[count];
        ++count;
    }
    out[count] = L'\0';
}

void Draw() {
    wchar_t log[kDialogLogCapacity];
    PlatformReadLog(&terminalDialog, log, kDialogLogCapacity);
    ScreenContent content = {
        terminalDialog.caption, log, terminalDialog.exitLabel, terminalDialog.startLabel,
        DialogStartEnabled(),   terminalDialog.logFocused,
    };
    ScreenDraw(content);
}

void Deliver(DialogProc proc, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (terminalDialog.ended.load()) return;
    proc(&terminalDialog, message, wParam, lParam);
}

// Reads every key waiting; gives how many inputs there were.
int ReadInput(DialogProc proc) {
    int count = 0;
    while (!terminalDialog.ended.load()) {
        ScreenInput input = ScreenReadInput();
        if (input.kind == kInputNone) break;
        ++count;
        switch (input.kind) {
            case kInputCommand:
                Deliver(proc, kWmCommand, static_cast<uintptr_t>(input.command), 0);
                break;
            case kInputBack:
                if (terminalDialog.backKeyOverridden) Deliver(proc, kWmHotKey, 0, static_cast<intptr_t>(kBackKey) << 16);
                break;
            case kInputRepaint:
                ScreenInvalidate();
                break;
            default:
                break;
        }
    }
    return count;
}

void RunLoop(DialogProc proc, int wakeFd) {
    int inputOpen = 1;
    int emptyReads = 0;
    while (!terminalDialog.ended.load()) {
        Draw();
        // Later launches knock on the instance socket; waiting on it here
        // spares a thread of its own.
        struct pollfd waits[3] = {
            {wakeFd, POLLIN, 0},
            {inputOpen ? ScreenInputFd() : -1, POLLIN, 0},
            {SingleInstanceListenFd(), POLLIN, 0},
        };
        if (poll(waits, 3, -1) < 0) {
            if (errno == EINTR) continue;
            // Nothing left to wait on: end rather than spin.
            failure = "waiting for the terminal failed";
            PlatformEndDialog(&terminalDialog, -1);
            break;
        }
        if (waits[0].revents != 0) DialogDrainWake();
        if (closeSignalled) {
            closeSignalled = 0;
            Deliver(proc, kWmClose, 0, 0);
        }
        if (resizeSignalled) {
            resizeSignalled = 0;
            ScreenResize();
        }
        if (waits[2].revents != 0 && SingleInstanceTakeKnocks() > 0) ScreenFlash();

        short input = waits[1].revents;
        int hungUp = (input & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!hungUp && (input & POLLIN) != 0) {
            emptyReads = ReadInput(proc) > 0 ? 0 : emptyReads + 1;
            hungUp = emptyReads > kEmptyReadLimit;
        }
        if (hungUp) {
            // The terminal is gone: a close request, and no more waiting on it.
            inputOpen = 0;
            Deliver(proc, kWmClose, 0, 0);
        }
    }
}

}  // namespace

intptr_t PlatformRunDialog(AppInstance, DialogProc proc) {
    TerminalDialog& dialog = terminalDialog;
    dialog.ended.store(0);
    dialog.result.store(0);
    dialog.backKeyOverridden = 0;
    dialog.logInputLimit = 0;
    dialog.logFocused = 0;
    dialog.caption[0] = L'\0';
    dialog.exitLabel[0] = L'\0';
    dialog.startLabel[0] = L'\0';
    // A new dialog starts with an empty log and Start enabled.
    PlatformReplaceLog(&dialog, L"");
    DialogResetState();
    closeSignalled = 0;
    resizeSignalled = 0;
    dialogUp = 0;
    failure = "";

    int wakeFd = DialogOpenWakePipe();
    if (wakeFd < 0) {
        failure = "the dialog could not be created (no pipe)";
        return -1;
    }
    // Before the terminal is set up, so that ncurses leaves these signals to us.
    InstallSignals();

    Deliver(proc, kWmInitDialog, 0, 0);
    // A dialog always shows; set the terminal up if the logic did not.
    if (!dialog.ended.load() && !ScreenIsOpen() && !OpenScreen()) PlatformEndDialog(&dialog, -1);
    if (!dialog.ended.load()) {
        Draw();
        dialogUp = 1;
        Deliver(proc, kWmActivate, kActivated, 0);
        RunLoop(proc, wakeFd);
    }

    ScreenClose();
    RestoreSignals();
    intptr_t result = dialog.result.load();
    if (result == -1 && failure[0] == '\0') {
        failure = ScreenFailure()[0] != '\0' ? ScreenFailure() : "the dialog could not be set up";
    }
    if (result != -1) failure = "";
    return result;
}

const char* PosixDialogFailure() { return failure; }

void PlatformEndDialog(DialogHandle, intptr_t result) {
    terminalDialog.result.store(result);
    terminalDialog.ended.store(1);
    DialogWake();
}

int PlatformCreateSoftKeyBar(DialogHandle) {
    int exitLength = PlatformLoadMessage(nullptr, kMsgExitLabel, terminalDialog.exitLabel, kLabelCapacity);
    int startLength = PlatformLoadMessage(nullptr, kMsgStartLabel, terminalDialog.startLabel, kLabelCapacity);
    return exitLength > 0 && startLength > 0 ? 1 : 0;
}

int PlatformInitFullScreen(DialogHandle) { return OpenScreen(); }

void PlatformOverrideBackKey(DialogHandle) { terminalDialog.backKeyOverridden = 1; }

void PlatformLimitLogInput(DialogHandle, int characters) { terminalDialog.logInputLimit = characters; }

void PlatformSetCaption(DialogHandle, const wchar_t* caption) {
    CopyLimited(terminalDialog.caption, kCaptionCapacity, caption);
    DialogWake();
}

void PlatformFocusLog(DialogHandle) {
    terminalDialog.logFocused = 1;
    DialogWake();
}

// The focused control is the read-only log, which has no use for Back.
void PlatformSendBackToFocus(uintptr_t, intptr_t) {}

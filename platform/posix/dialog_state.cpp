#include "platform/posix/dialog_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cwchar>
#include <mutex>

#include "platform/platform.h"
#include "shell/messages.h"

namespace {

// The log and the Start key, each read and change whole under `lock`.
struct DialogShared {
    std::mutex lock;
    wchar_t log[kDialogLogCapacity] = {};
    int startEnabled = 1;
};

DialogShared dialogShared;
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};
std::mutex pipeLock;

// Copies at most capacity - 1 characters and terminates; gives the count.
int CopyText(wchar_t* out, int capacity, const wchar_t* text) {
    if (out == nullptr || capacity <= 0) return 0;
    int count = 0;
    if (text != nullptr) {
        while (count < capacity - 1 && text[count] != L'\0') {
            out[count] = text[count];
            ++count;
        }
    }
    out[count] = L'\0';
    return count;
}

}  // namespace

int DialogOpenWakePipe() {
    std::lock_guard<std::mutex> guard(pipeLock);
    if (wakeRead.load() >= 0) return wakeRead.load();
    int fds[2];
    // Both ends non-blocking: a full pipe already holds a wake-up, and the
    // UI thread drains it without waiting.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    wakeRead.store(fds[0]);
    wakeWrite.store(fds[1]);
    return fds[0];
}

int DialogWakeWriteFd() { return wakeWrite.load(); }

void DialogWake() {
    int fd = wakeWrite.load();
    if (fd < 0) return;
    int saved = errno;
    const char byte = 'w';
    // EAGAIN means the pipe is full of wake-ups already; nothing is lost.
    ssize_t written = write(fd, &byte, 1);
    (void)written;
    errno = saved;
}

void DialogDrainWake() {
    int fd = wakeRead.load();
    if (fd < 0) return;
    char bytes[256];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

int DialogStartEnabled() {
    std::lock_guard<std::mutex> guard(dialogShared.lock);
    return dialogShared.startEnabled;
}

void DialogResetState() {
    std::lock_guard<std::mutex> guard(dialogShared.lock);
    dialogShared.startEnabled = 1;
}

// ---- The operations of platform.h that any thread may call ----------------

int PlatformReadLog(DialogHandle, wchar_t* text, int capacity) {
    std::lock_guard<std::mutex> guard(dialogShared.lock);
    return CopyText(text, capacity, dialogShared.log);
}

void PlatformReplaceLog(DialogHandle, const wchar_t* text) {
    {
        std::lock_guard<std::mutex> guard(dialogShared.lock);
        CopyText(dialogShared.log, kDialogLogCapacity, text);
    }
    DialogWake();
}

void PlatformEnableStart(DialogHandle, int enabled) {
    {
        std::lock_guard<std::mutex> guard(dialogShared.lock);
        dialogShared.startEnabled = enabled != 0 ? 1 : 0;
    }
    DialogWake();
}

int PlatformLoadMessage(AppInstance, int number, wchar_t* text, int capacity) {
    return CopyText(text, capacity, MessageText(number));
}

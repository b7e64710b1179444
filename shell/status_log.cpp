/*
 * Keeps the log by rewriting it whole: an append reads the current text, joins the new line after
 * CR LF and puts the result back, and numbered messages take the same path.
 */
#include "shell/status_log.h"

#include <cwchar>

AppInstance appInstance = nullptr;
std::atomic<DialogHandle> mainDialog{nullptr};
std::atomic<int32_t> startEnabled{1};

void AppendLogLine(const wchar_t* line) {
    // Room for 399 characters of the log, CR LF, the new line and the terminator.
    wchar_t text[512];
    int length = PlatformReadLog(mainDialog, text, kLogReadLimit + 1);
    if (length < 0) length = 0;
    if (length > kLogReadLimit) length = kLogReadLimit;
    // An empty log gets no CR LF, so its first line is not preceded by a blank one.
    if (length > 0) {
        text[length++] = L'\r';
        text[length++] = L'\n';
    }
    for (int i = 0; line[i] != L'\0' && i < kLogLineLimit; ++i) text[length++] = line[i];
    text[length] = L'\0';
    PlatformReplaceLog(mainDialog, text);
}

void ShowMessage(int number) {
    wchar_t text[kMessageTextLimit + 1];
    if (PlatformLoadMessage(appInstance, number, text, kMessageTextLimit + 1) <= 0) text[0] = L'\0';
    AppendLogLine(text);
}

void ToggleStartCommand() {
    int32_t enabled = startEnabled.load() == 0 ? 1 : 0;
    startEnabled.store(enabled);
    PlatformEnableStart(mainDialog, enabled & 0xFFFF);
}

void ClearLog() { PlatformReplaceLog(mainDialog, L""); }

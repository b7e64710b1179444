// Drives vestrel.exe from outside, as a user would, and checks what it
// shows. Run under Wine inside the end-to-end harness (dialog_end_to_end.sh),
// which provides the simulated GPS on COM1, the report server on
// 127.0.0.1:80 and the working folders:
//
//   dialog_driver.exe WORKDIR LATITUDE LONGITUDE
//
// WORKDIR holds main\ (vestrel.exe with settings.ini naming COM1:),
// noport\ (settings.ini naming a port that does not exist), nobar\ (a
// vestrel.exe built without its soft-key bar) and ask\, where the driver
// leaves a file NAME for the harness to act on and waits for NAME.done
// ("screenshot", "stop-server"). Prints one line per check and the log's
// coordinates line as "coordinates: ..."; the exit code is the number of
// failed checks.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The ids have to match those of the dialog in vestrel.exe: the driver finds the log by this
// number and sends the two commands below as the whole WPARAM of WM_COMMAND.
const int kLogControl = 105;
const WPARAM kCommandStart = 101;
const WPARAM kCommandExit = 102;

// Bounded waits, generous for a loaded machine: Wine starts slowly.
const DWORD kPollMs = 100;
// Also bounds the wait for launches that are expected to end by themselves, such as the one
// without a soft-key bar.
const DWORD kLaunchWaitMs = 90000;
const DWORD kExitWaitMs = 30000;
const DWORD kPortFailureWaitMs = 30000;
// The first report comes 30 s after Start; the next one an interval (30 s)
// after the first ended.
const DWORD kReportWaitMs = 120000;
const DWORD kAskWaitMs = 60000;
// A fixed pause rather than a poll: that Esc has no effect can only be seen by giving it time to
// have one.
const DWORD kEscapeSettleMs = 2000;

// Raised by Check alone and returned by wmain as the exit code.
int failures = 0;

// Expands the message table into one case per entry. L"" in front of each text joins with the
// literal and makes it wide, so the table's texts must be string literals and its numbers
// distinct.
std::wstring Message(int number) {
    switch (number) {
#define MESSAGE(number, text) \
    case number:              \
        return L"" text;
#include "shell/message_table.inc"
#undef MESSAGE
    }
    return L"";
}

// Converts in two passes, the first only to measure. The length is passed explicitly, so no
// terminator is counted; an empty text measures 0 and comes back empty.
std::string Utf8(const std::wstring& text) {
    std::string out;
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return out;
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// The text with its line ends shown, for the report.
std::string Shown(const std::wstring& text) {
    std::wstring shown;
    for (wchar_t c : text) {
        if (c == L'\r') {
            shown += L"\\r";
        } else if (c == L'\n') {
            shown += L"\\n";
        } else {
            shown += c;
        }
    }
    return Utf8(shown);
}

// Counts and prints one check and returns its result, so that a caller can give up when later
// steps depend on it. The detail is printed only on failure.
int Check(bool condition, const char* what, const std::wstring& detail = L"") {
    if (condition) {
        printf("ok   %s\n", what);
    } else {
        ++failures;
        printf("FAIL %s%s%s\n", what, detail.empty() ? "" : ": ", Shown(detail).c_str());
    }
    // Output to a pipe or file is buffered; flushing keeps the lines so far even if the driver is
    // ended from outside.
    fflush(stdout);
    return condition ? 1 : 0;
}

// Sends WM_GETTEXT itself because GetWindowTextW does not fetch the text of a control in another
// process. Texts are cut at 2047 characters.
std::wstring WindowText(HWND window) {
    wchar_t text[2048];
    LRESULT length = SendMessageW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text));
    // The result becomes an index into `text`, so it is held to 0..2047 before the terminator is
    // written there.
    if (length < 0) length = 0;
    if (length > 2047) length = 2047;
    text[length] = L'\0';
    return text;
}

std::wstring LogText(HWND dialog) {
    HWND log = GetDlgItem(dialog, kLogControl);
    // The placeholder keeps a missing control apart from an empty log: the check for an empty log
    // then fails and shows it.
    return log != nullptr ? WindowText(log) : L"<no log>";
}

// Splits at each CR LF and gives at least one element: an empty text is one empty line, and
// "a\r\nb\r\n" is three, the last one empty. The line counts checked below therefore also rule out
// a trailing line end.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(L"\r\n", start);
        lines.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) break;
        start = end + 2;
    }
    return lines;
}

// `running` says that the handles in `process` are open and still to be closed, not that the
// program is alive; Running() asks the system for that.
struct Launched {
    PROCESS_INFORMATION process;
    bool running;
};

Launched Launch(const std::wstring& folder) {
    Launched launched = {};
    std::wstring program = folder + L"\\vestrel.exe";
    // Quoted so that a folder with spaces stays one argument, and kept in a string of its own
    // because CreateProcessW may write into the command line it is given.
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    launched.running = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                      folder.c_str(), &startup, &launched.process) != 0;
    return launched;
}

// The exit code, or STILL_ACTIVE when it did not end in time.
DWORD WaitExit(Launched* launched, DWORD timeoutMs) {
    // Also the answer for a program that never started or was already waited for. After a time-out
    // the handles stay open, so that Stop can still end the program.
    if (!launched->running) return STILL_ACTIVE;
    if (WaitForSingleObject(launched->process.hProcess, timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(launched->process.hProcess, &code);
    CloseHandle(launched->process.hProcess);
    CloseHandle(launched->process.hThread);
    launched->running = false;
    return code;
}

// Ends whatever is left of a launch. After a successful WaitExit it does nothing, so every path
// may call it; otherwise the WaitExit inside it closes the handles.
void Stop(Launched* launched) {
    if (!launched->running) return;
    TerminateProcess(launched->process.hProcess, 99);
    WaitExit(launched, kExitWaitMs);
}

bool Running(const Launched& launched) {
    // A wait of 0 ms returns at once; WAIT_TIMEOUT means that the process has not ended.
    return launched.running && WaitForSingleObject(launched.process.hProcess, 0) == WAIT_TIMEOUT;
}

// The dialog titled "Vestrel" of the desktop's dialog class, owned by the
// launched process.
HWND FindDialog(const Launched& launched) {
    // Gives up as soon as the program ends instead of waiting out the full 90 s.
    for (DWORD waited = 0; waited < kLaunchWaitMs && Running(launched); waited += kPollMs) {
        HWND dialog = FindWindowW(L"#32770", L"Vestrel");
        DWORD owner = 0;
        if (dialog != nullptr) GetWindowThreadProcessId(dialog, &owner);
        // Class and title alone could match another process's dialog, and a dialog exists before
        // it is shown, so the owner and the visibility are checked too.
        if (dialog != nullptr && owner == launched.process.dwProcessId && IsWindowVisible(dialog)) return dialog;
        Sleep(kPollMs);
    }
    if (!Running(launched)) {
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(launched.process.hProcess, &code);
        printf("     the program ended before its dialog appeared, exit code %ld\n", static_cast<long>(code));
    }
    return nullptr;
}

// Counts matching dialogs of any process on the desktop. Each search goes on behind the window
// found last; the limit of 100 ends the walk even if the window order keeps changing.
int CountDialogs() {
    int count = 0;
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"#32770", L"Vestrel")) != nullptr && count < 100) ++count;
    return count;
}

// Waits until the log satisfies `wanted`; gives the last text read.
template <typename Wanted>
std::wstring WaitLog(HWND dialog, DWORD timeoutMs, Wanted wanted) {
    // The text is returned whether the condition was met, the time ran out or the dialog went
    // away, so callers have to check it again.
    std::wstring text = LogText(dialog);
    for (DWORD waited = 0; waited < timeoutMs && !wanted(text) && IsWindow(dialog); waited += kPollMs) {
        Sleep(kPollMs);
        text = LogText(dialog);
    }
    return text;
}

// Leaves a request for the harness and waits until it has been done.
bool Ask(const std::wstring& askFolder, const wchar_t* name) {
    // A NAME.done that is already there counts as the answer, so the folder has to start without
    // one.
    std::wstring request = askFolder + L"\\" + name;
    std::wstring done = request + L".done";
    HANDLE file = CreateFileW(request.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    for (DWORD waited = 0; waited < kAskWaitMs; waited += kPollMs) {
        if (GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        Sleep(kPollMs);
    }
    return false;
}

// Carries the search through EnumChildWindows: the class and text to look for go in, `found` comes
// out.
struct ChildSearch {
    const wchar_t* className;
    std::wstring text;
    bool found;
};

BOOL CALLBACK FindChild(HWND child, LPARAM parameter) {
    ChildSearch* search = reinterpret_cast<ChildSearch*>(parameter);
    wchar_t className[32] = {};
    GetClassNameW(child, className, 32);
    // Window class names ignore case, so they are compared that way; the text must match exactly.
    if (lstrcmpiW(className, search->className) == 0 && WindowText(child) == search->text) {
        search->found = true;
        return FALSE;
    }
    return TRUE;
}

bool HasChild(HWND dialog, const wchar_t* className, const std::wstring& text) {
    ChildSearch search = {className, text, false};
    // FindChild returns FALSE to stop at a match, which makes EnumChildWindows return FALSE as
    // well; hence the answer is read from `found`.
    EnumChildWindows(dialog, FindChild, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Caption, About box, empty log, and a maximised dialog that the log fills.
void CheckFirstLook(HWND dialog) {
    Check(WindowText(dialog) == L"Vestrel", "the caption is \"Vestrel\"", WindowText(dialog));
    Check(HasChild(dialog, L"Static", L"Vestrel v1.3\nby the Vestrel team\nvestrel.example.org"),
          "the About text stands in the dialog");
    Check(HasChild(dialog, L"Button", L"About"), "the About box stands round it");
    Check(LogText(dialog).empty(), "the log is empty", LogText(dialog));
    bool zoomed = false;
    // The loop condition also stores the state, so `zoomed` tells afterwards whether the dialog
    // was maximised within 10 s.
    for (DWORD waited = 0; waited < 10000 && !(zoomed = IsZoomed(dialog) != 0); waited += kPollMs) Sleep(kPollMs);
    // A maximised dialog holds: it is still maximised a while later.
    Sleep(1000);
    Check(zoomed && IsZoomed(dialog), "the dialog is maximised and stays so");
    RECT client = {};
    RECT log = {};
    RECT screen = {};
    GetClientRect(dialog, &client);
    // These are screen coordinates while `client` starts at 0,0; only widths and heights are
    // compared, so the two can be mixed.
    GetWindowRect(GetDlgItem(dialog, kLogControl), &log);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
    // Nine tenths in whole numbers: a work area 800 wide needs a client width of at least 720. The
    // log below needs nine tenths of the client's width and half its height.
    Check(client.right * 10 >= (screen.right - screen.left) * 9, "the dialog fills the screen's width");
    Check((log.right - log.left) * 10 >= client.right * 9 && (log.bottom - log.top) * 2 >= client.bottom,
          "the log fills the dialog's width and most of its height");
}

// Builds the exact log text for a list of messages: {114, 116} gives text 114, CR LF, text 116,
// with no line end after the last.
std::wstring Expected(std::initializer_list<int> numbers) {
    std::wstring text;
    for (int number : numbers) {
        if (!text.empty()) text += L"\r\n";
        text += Message(number);
    }
    return text;
}

// A dialog that cannot be set up ends the program with -1.
void RunWithoutSoftKeyBar(const std::wstring& work) {
    Launched launched = Launch(work + L"\\nobar");
    if (!Check(launched.running, "vestrel.exe without its soft-key bar starts")) return;
    DWORD code = WaitExit(&launched, kLaunchWaitMs);
    // The exit code is unsigned, so -1 arrives as 4294967295; the cast back to long makes the
    // detail read -1 again.
    Check(code == static_cast<DWORD>(-1), "without its soft-key bar it exits with -1",
          std::to_wstring(static_cast<long>(code)));
    Check(CountDialogs() == 0, "and leaves no dialog behind");
    Stop(&launched);
}

// A port that does not exist: 116, and Start works again.
void RunWithoutPort(const std::wstring& work) {
    Launched launched = Launch(work + L"\\noport");
    HWND dialog = FindDialog(launched);
    if (!Check(dialog != nullptr, "the dialog of a launch with no such port appears")) {
        Stop(&launched);
        return;
    }
    const std::wstring failed = Expected({114, 116});
    SendMessageW(dialog, WM_COMMAND, kCommandStart, 0);
    std::wstring log = WaitLog(dialog, kPortFailureWaitMs, [&](const std::wstring& text) { return text == failed; });
    Check(log == failed, "Start on a port that does not exist shows 114 and 116", log);
    // Something the next Start must clear away.
    SendMessageW(GetDlgItem(dialog, kLogControl), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"(before the second Start)"));
    SendMessageW(dialog, WM_COMMAND, kCommandStart, 0);
    // Without the planted text the old log would already equal `failed`, and this wait would end
    // on it without showing a second try.
    log = WaitLog(dialog, kPortFailureWaitMs, [&](const std::wstring& text) { return text == failed; });
    Check(log == failed, "Start works again: the log is cleared and the port tried again", log);
    // Posted, not sent, so the driver does not wait on a window that is about to go away; the end
    // is seen from the process instead.
    PostMessageW(dialog, WM_COMMAND, kCommandExit, 0);
    DWORD code = WaitExit(&launched, kExitWaitMs);
    Check(code == 0, "Exit ends it with 0", std::to_wstring(static_cast<long>(code)));
    Stop(&launched);
}

bool IsNumber(const std::wstring& text, double* value) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    *value = wcstod(text.c_str(), &end);
    // The whole text must be used up: "12.5x" stops at the x and is refused. The empty text is
    // refused above, since wcstod would also end at its terminator.
    return end != nullptr && *end == L'\0';
}

// "longitude latitude speed", near the receiver's track.
bool IsCoordinatesLine(const std::wstring& line, double latitude, double longitude) {
    size_t first = line.find(L' ');
    // Exactly two spaces are allowed. In "11.5167 48.1173 41.5" they stand at 7 and 15, so the
    // fields are characters 0 to 6, 8 to 14 and from 16 on. Longitude comes first here, unlike on
    // the command line.
    size_t second = first == std::wstring::npos ? first : line.find(L' ', first + 1);
    if (second == std::wstring::npos || line.find(L' ', second + 1) != std::wstring::npos) return false;
    double lon = 0;
    double lat = 0;
    double speed = 0;
    return IsNumber(line.substr(0, first), &lon) && IsNumber(line.substr(first + 1, second - first - 1), &lat) &&
           IsNumber(line.substr(second + 1), &speed) && std::fabs(lon - longitude) < 0.01 &&
           std::fabs(lat - latitude) < 0.01 && speed >= 0;
}

// Esc typed at the dialog, and Esc handed straight to the log, close nothing.
void CheckEscape(HWND dialog, const Launched& launched) {
    std::wstring before = LogText(dialog);
    // SendInput types into whichever window has the focus, so the dialog has to be in front first.
    SetForegroundWindow(dialog);
    INPUT keys[2] = {};
    keys[0].type = INPUT_KEYBOARD;
    keys[0].ki.wVk = VK_ESCAPE;
    keys[1] = keys[0];
    keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, keys, sizeof(INPUT));
    Sleep(kEscapeSettleMs);
    Check(IsWindow(dialog) && Running(launched), "Esc typed at the dialog leaves it open");
    HWND log = GetDlgItem(dialog, kLogControl);
    // The low word is a repeat count of 1 and the next byte is the scan code of Esc, 1. The key-up
    // adds the two top bits: the key was down and is being released.
    PostMessageW(log, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(log, WM_CHAR, VK_ESCAPE, 0x00010001);
    PostMessageW(log, WM_KEYUP, VK_ESCAPE, 0xC0010001);
    Sleep(kEscapeSettleMs);
    Check(IsWindow(dialog) && Running(launched), "Esc in the log leaves the dialog open");
    Check(LogText(dialog) == before, "and changes nothing in the log", LogText(dialog));
}

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// A second launch exits with 0 and brings the running dialog to the front.
void CheckSecondLaunch(HWND dialog, const std::wstring& folder) {
    // The driver puts a window of its own in front first; otherwise the dialog might already be
    // there and the last check would prove nothing.
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = PlainWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"VestrelDriverWindow";
    RegisterClassW(&windowClass);
    HWND other = CreateWindowW(L"VestrelDriverWindow", L"driver", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 300, 200,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(other);
    MSG message;
    // The window belongs to this thread, so its messages must be dispatched here while waiting, or
    // its activation would not be handled.
    for (DWORD waited = 0; waited < 5000 && GetForegroundWindow() != other; waited += kPollMs) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(kPollMs);
    }
    Check(GetForegroundWindow() == other, "another window is in front before the second launch");

    Launched second = Launch(folder);
    DWORD code = WaitExit(&second, kLaunchWaitMs);
    Check(code == 0, "a second launch exits with 0", std::to_wstring(static_cast<long>(code)));
    Stop(&second);
    // The change of foreground may come after the second program has ended, so it is polled for,
    // again with the driver's own messages dispatched.
    for (DWORD waited = 0; waited < 10000 && GetForegroundWindow() != dialog; waited += kPollMs) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(kPollMs);
    }
    Check(GetForegroundWindow() == dialog, "and the running dialog came to the front");
    Check(CountDialogs() == 1, "one dialog is open");
    DestroyWindow(other);
}

void RunReporting(const std::wstring& work, double latitude, double longitude) {
    const std::wstring folder = work + L"\\main";
    const std::wstring ask = work + L"\\ask";
    Launched launched = Launch(folder);
    HWND dialog = FindDialog(launched);
    if (!Check(dialog != nullptr, "the dialog appears")) {
        Stop(&launched);
        return;
    }
    CheckFirstLook(dialog);

    SendMessageW(dialog, WM_COMMAND, kCommandStart, 0);
    // Waits for any text, not for 114 in particular, so that a wrong first message is reported at
    // once.
    std::wstring log = WaitLog(dialog, kPortFailureWaitMs, [](const std::wstring& text) { return !text.empty(); });
    Check(log == Message(114), "Start shows 114 alone", log);

    // Its two pauses take about 4 s, well inside the 30 s before the first report, so the log
    // should not change by itself meanwhile.
    CheckEscape(dialog, launched);
    CheckSecondLaunch(dialog, folder);

    // 114, the coordinates line, 106, 113.
    auto reported = [&](const std::wstring& text) {
        // Three lines ending in 106 mean that the request is still under way. A longer or
        // unexpected log also ends the wait and is then judged by `whole`.
        std::vector<std::wstring> lines = Lines(text);
        return lines.size() >= 4 && lines.back() != Message(106);
    };
    log = WaitLog(dialog, kReportWaitMs, reported);
    std::vector<std::wstring> lines = Lines(log);
    bool whole = lines.size() == 4 && lines[0] == Message(114) && IsCoordinatesLine(lines[1], latitude, longitude) &&
                 lines[2] == Message(106) && lines[3] == Message(113);
    Check(whole, "after the first wait: 114, the coordinates line, \"Connecting...\", \"Sent successfully.\"", log);
    if (lines.size() >= 2) printf("coordinates: %s\n", Utf8(lines[1]).c_str());
    fflush(stdout);
    // Has to come before the next cycle, which clears the log that the picture is to show.
    Check(Ask(ask, L"screenshot"), "the harness took the screenshot");

    // The next cycle finds nobody listening: 110 on a cleared log.
    Check(Ask(ask, L"stop-server"), "the harness stopped the report server");
    auto refused = [&](const std::wstring& text) {
        // The four lines of the finished report do not satisfy this, so the wait lasts until the
        // next cycle has cleared them and written its own result.
        std::vector<std::wstring> next = Lines(text);
        return next.size() == 3 && next[2] != Message(106);
    };
    log = WaitLog(dialog, kReportWaitMs, refused);
    lines = Lines(log);
    Check(lines.size() == 3 && IsCoordinatesLine(lines[0], latitude, longitude) && lines[1] == Message(106) &&
              lines[2] == Message(110),
          "a refused connection: the coordinates line, \"Connecting...\", \"Can't open host!\"", log);

    PostMessageW(dialog, WM_COMMAND, kCommandExit, 0);
    DWORD code = WaitExit(&launched, kExitWaitMs);
    Check(code == 0, "Exit while reporting ends the program with 0", std::to_wstring(static_cast<long>(code)));
    Stop(&launched);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: dialog_driver.exe WORKDIR LATITUDE LONGITUDE\n");
        return 100;
    }
    const std::wstring work = argv[1];
    double latitude = wcstod(argv[2], nullptr);
    double longitude = wcstod(argv[3], nullptr);
    // Nothing of an earlier run may answer for this one.
    if (!Check(CountDialogs() == 0, "no Vestrel dialog is open before the start")) return failures;
    // The runs go one after another, each stopping its program before it returns: CountDialogs
    // sees the whole desktop, and a launch beside a running dialog would exit with 0 instead of
    // opening its own.
    RunWithoutSoftKeyBar(work);
    RunWithoutPort(work);
    RunReporting(work, latitude, longitude);
    return failures;
}

#include "platform/posix/terminal_screen.h"

#include "platform/posix/posix_serial_port.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// The wide-character interface of ncursesw; its macros (erase, move, ...)
// come last so that they cannot clash with the standard headers.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

namespace {

const wchar_t kAboutTitle[] = L" About ";
const wchar_t* const kAboutLines[] = {
    L"Vestrel v1.3",
    L"GPS position reporter by the Vestrel developers",
    L"https://vestrel.example.org",
};
const int kAboutLineCount = 3;
const int kAboutHeight = kAboutLineCount + 2;
const int kLogMinHeight = 3;  // a border and one line
const wchar_t kExitHint[] = L"[F1]";
const wchar_t kStartHint[] = L"[F2]";

// Longest line drawn in one call; wider terminals are cut there.
const int kLineLimit = 512;
// Room for the terminal's reset strings, written from a fatal-signal handler.
const int kResetLimit = 256;

enum ColourPair : short { kPairCaption = 1, kPairBar = 2, kPairFocus = 3 };

// The columns of one soft-key label on the bar, for clicks.
struct KeySpan {
    int from;
    int to;  // one past the last column
    int command;
};

struct TerminalScreen {
    SCREEN* screen;
    int open;
    int inputFd;
    int outputFd;
    int colours;
    int barRow;
    KeySpan keys[2];
    int pressedCommand;  // the label under a press, until its release
    // What a fatal signal needs to put the terminal back, prepared while
    // ncurses is still usable: the shell's modes and the strings that
    // leave the dialog's screen.
    struct termios shellModes;
    int haveShellModes;
    char reset[kResetLimit];
    size_t resetLength;
};

TerminalScreen terminal = {};
volatile sig_atomic_t fatalRestoreArmed = 0;
int atExitRegistered = 0;
char failure[160] = "";

// TERM as it may be quoted in a message: printable ASCII, cut short.
void QuoteTerm(char* out, size_t capacity) {
    const char* term = std::getenv("TERM");
    size_t count = 0;
    for (const char* c = term; c != nullptr && *c != '\0' && count + 4 < capacity; ++c) {
        out[count++] = (*c > 0x20 && *c < 0x7F) ? *c : '?';
        if (count == 40) {
            out[count++] = '.';
            out[count++] = '.';
            out[count++] = '.';
            break;
        }
    }
    out[count] = '\0';
}

int Fail(const char* format) {
    char term[48];
    QuoteTerm(term, sizeof term);
    std::snprintf(failure, sizeof failure, format, term);
    return 0;
}

// ---- Restoring the terminal from anywhere ---------------------------------

// Appends a terminfo string without its "$<...>" delays.
void AppendReset(const char* capability) {
    if (capability == nullptr || capability == reinterpret_cast<char*>(-1)) return;
    for (const char* c = capability; *c != '\0'; ++c) {
        if (c[0] == '$' && c[1] == '<') {
            const char* end = std::strchr(c, '>');
            if (end != nullptr) {
                c = end;
                continue;
            }
        }
        if (terminal.resetLength + 1 >= sizeof terminal.reset) return;
        terminal.reset[terminal.resetLength++] = *c;
    }
}

int IsCapability(const char* value) {
    return value != nullptr && value != reinterpret_cast<char*>(-1);
}

void PrepareReset() {
    terminal.resetLength = 0;
    AppendReset(tigetstr("sgr0"));
    const char* mouseMode = tigetstr("XM");
    if (IsCapability(mouseMode)) {
        AppendReset(tiparm(mouseMode, 0));
    } else if (IsCapability(tigetstr("kmous"))) {
        AppendReset("\033[?1000l");
    }
    AppendReset(tigetstr("rmkx"));
    AppendReset(tigetstr("cnorm"));
    AppendReset(tigetstr("rmcup"));
}

void FatalSignal(int number) {
    ScreenRestoreFromSignal();
    // A crash skips atexit: give the receiver's line back as well.
    PosixRestoreSerialPorts();
    // The handler was reset on entry: the signal now does what it would have.
    raise(number);
}

void ArmFatalSignals() {
    const int fatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGTRAP, SIGSYS};
    for (int number : fatal) {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) != 0) continue;
        // A handler someone else installed (a sanitizer, a debugger) stays.
        if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
        struct sigaction action = {};
        action.sa_handler = FatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(number, &action, nullptr);
    }
}

void RestoreAtExit() { ScreenClose(); }

// ---- Drawing ----------------------------------------------------------------

int CharacterWidth(wchar_t c) {
    int width = wcwidth(c);
    return width < 0 ? 1 : width;
}

wchar_t Printable(wchar_t c) {
    if (c == L'\t') return L' ';
    if (c < 0x20 || c == 0x7F || wcwidth(c) < 0) return L'?';
    return c;
}

// Draws up to `length` characters of `text` from (row, column), cut at
// `width` cells; CR is left out. Gives the cells used.
int PutText(int row, int column, int width, const wchar_t* text, int length) {
    if (width <= 0 || row < 0 || row >= LINES || column < 0 || column >= COLS) return 0;
    if (column + width > COLS) width = COLS - column;
    wchar_t line[kLineLimit + 1];
    int count = 0;
    int used = 0;
    for (int i = 0; i < length && text[i] != L'\0' && count < kLineLimit; ++i) {
        if (text[i] == L'\r') continue;
        wchar_t c = Printable(text[i]);
        int cells = CharacterWidth(c);
        if (used + cells > width) break;
        line[count++] = c;
        used += cells;
    }
    line[count] = L'\0';
    if (count > 0) mvaddnwstr(row, column, line, count);
    return used;
}

int TextLength(const wchar_t* text) { return text == nullptr ? 0 : static_cast<int>(std::wcslen(text)); }

void DrawBox(int top, int left, int height, int width, attr_t attributes) {
    if (height < 2 || width < 2) return;
    attrset(attributes);
    mvadd_wch(top, left, WACS_ULCORNER);
    mvhline_set(top, left + 1, WACS_HLINE, width - 2);
    mvadd_wch(top, left + width - 1, WACS_URCORNER);
    mvvline_set(top + 1, left, WACS_VLINE, height - 2);
    mvvline_set(top + 1, left + width - 1, WACS_VLINE, height - 2);
    mvadd_wch(top + height - 1, left, WACS_LLCORNER);
    mvhline_set(top + height - 1, left + 1, WACS_HLINE, width - 2);
    mvadd_wch(top + height - 1, left + width - 1, WACS_LRCORNER);
}

attr_t Colour(short pair, attr_t fallback) {
    return terminal.colours ? static_cast<attr_t>(COLOR_PAIR(pair)) : fallback;
}

// The last `rows` lines of the log, each cut at `width` cells.
void DrawLog(int top, int left, int rows, int width, const wchar_t* log) {
    int length = TextLength(log);
    if (length == 0 || rows <= 0) return;
    int lines = 1;
    for (int i = 0; i < length; ++i) {
        if (log[i] == L'\n') ++lines;
    }
    int skip = lines > rows ? lines - rows : 0;
    int start = 0;
    for (int i = 0; i < length && skip > 0; ++i) {
        if (log[i] == L'\n') {
            --skip;
            start = i + 1;
        }
    }
    attrset(A_NORMAL);
    for (int row = top; start <= length && row < top + rows; ++row) {
        int end = start;
        while (end < length && log[end] != L'\n') ++end;
        PutText(row, left, width, log + start, end - start);
        start = end + 1;
    }
}

void DrawAbout(int top) {
    int inner = 0;
    for (const wchar_t* line : kAboutLines) {
        int length = TextLength(line);
        if (length > inner) inner = length;
    }
    int width = inner + 4;
    if (width > COLS) width = COLS;
    int left = (COLS - width) / 2;
    DrawBox(top, left, kAboutHeight, width, A_NORMAL);
    attrset(A_BOLD);
    PutText(top, left + 2, width - 4, kAboutTitle, TextLength(kAboutTitle));
    attrset(A_NORMAL);
    for (int i = 0; i < kAboutLineCount; ++i) {
        PutText(top + 1 + i, left + 2, width - 4, kAboutLines[i], TextLength(kAboutLines[i]));
    }
}

// "Exit [F1]" on the left; "[F2] Start " on the right, or "[F2] (Start)"
// dimmed while Start is greyed, so that the state reads from the text too.
void DrawSoftKeys(int row, const ScreenContent& content) {
    attr_t bar = Colour(kPairBar, A_REVERSE);
    attrset(bar);
    mvhline(row, 0, ' ', COLS);
    terminal.barRow = row;

    int exitLength = TextLength(content.exitLabel);
    int startLength = TextLength(content.startLabel);
    int hints = COLS >= exitLength + startLength + 20;

    int column = 1;
    attrset(bar | A_BOLD);
    column += PutText(row, column, COLS - column, content.exitLabel, exitLength);
    if (hints) {
        attrset(bar);
        column += 1;
        column += PutText(row, column, COLS - column, kExitHint, TextLength(kExitHint));
    }
    terminal.keys[0] = {0, column + 1, kLeftSoftKeyCommand};

    int field = startLength + 2;
    int fieldLeft = COLS - 1 - field;
    if (fieldLeft < column + 1) fieldLeft = column + 1;
    int from = fieldLeft;
    if (hints) {
        int hintLength = TextLength(kStartHint);
        from = fieldLeft - 1 - hintLength;
        attrset(bar);
        PutText(row, from, hintLength, kStartHint, hintLength);
    }
    if (content.startEnabled) {
        attrset(bar | A_BOLD);
        PutText(row, fieldLeft + 1, COLS - fieldLeft - 1, content.startLabel, startLength);
    } else {
        attrset(bar | A_DIM);
        PutText(row, fieldLeft, 1, L"(", 1);
        PutText(row, fieldLeft + 1, COLS - fieldLeft - 1, content.startLabel, startLength);
        PutText(row, fieldLeft + 1 + startLength, 1, L")", 1);
    }
    terminal.keys[1] = {from, COLS, kRightSoftKeyCommand};
}

int CommandAt(int row, int column) {
    if (row != terminal.barRow) return 0;
    for (const KeySpan& key : terminal.keys) {
        if (column >= key.from && column < key.to) return key.command;
    }
    return 0;
}

ScreenInput MouseInput() {
    MEVENT event;
    if (getmouse(&event) != OK) return {kInputIgnored, 0};
    int command = CommandAt(event.y, event.x);
    if ((event.bstate & BUTTON1_PRESSED) != 0) {
        terminal.pressedCommand = command;
        return {kInputIgnored, 0};
    }
    // A click counts where it is released, on the label it began on.
    if ((event.bstate & BUTTON1_RELEASED) != 0) {
        int pressed = terminal.pressedCommand;
        terminal.pressedCommand = 0;
        if (command != 0 && command == pressed) return {kInputCommand, command};
        return {kInputIgnored, 0};
    }
    if ((event.bstate & BUTTON1_CLICKED) != 0 && command != 0) return {kInputCommand, command};
    return {kInputIgnored, 0};
}

}  // namespace

// Only async-signal-safe calls: the modes and the prepared strings.
void ScreenRestoreFromSignal() {
    if (!fatalRestoreArmed) return;
    fatalRestoreArmed = 0;
    if (terminal.haveShellModes) tcsetattr(terminal.outputFd, TCSANOW, &terminal.shellModes);
    ssize_t written = write(terminal.outputFd, terminal.reset, terminal.resetLength);
    (void)written;
}

const char* ScreenFailure() { return failure; }

int ScreenOpen() {
    if (terminal.open) return 1;
    failure[0] = '\0';
    if (!isatty(STDIN_FILENO)) return Fail("standard input is not a terminal");
    if (!isatty(STDOUT_FILENO)) return Fail("standard output is not a terminal");
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0') return Fail("TERM is not set: no terminal type to drive");
    // The user's character set for UTF-8 text; numbers keep the "C" rules.
    std::setlocale(LC_CTYPE, "");

    terminal.inputFd = STDIN_FILENO;
    terminal.outputFd = STDOUT_FILENO;
    terminal.haveShellModes = tcgetattr(terminal.outputFd, &terminal.shellModes) == 0;

    switch (ScreenCheckTerminalType()) {
        case kTerminalUnknown:
            return Fail("TERM=%s names no terminal type known here");
        case kTerminalWithoutCursorAddressing:
            return Fail("TERM=%s names a terminal that cannot move the cursor");
        case kTerminalUsable:
            break;
    }
    // newterm, unlike initscr, reports a terminal it cannot use instead of
    // ending the process.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) return Fail("the terminal (TERM=%s) could not be set up");
    set_term(screen);
    terminal.screen = screen;
    terminal.open = 1;
    terminal.pressedCommand = 0;

    cbreak();  // Ctrl-C stays an interrupt: a close request
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // A lone Esc is the Back key; waiting a second for a sequence behind
    // it would make the key feel dead. The user's ESCDELAY still wins.
    if (std::getenv("ESCDELAY") == nullptr) set_escdelay(100);
    mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON1_CLICKED, nullptr);
    mouseinterval(0);
    curs_set(0);
    terminal.colours = 0;
    if (has_colors() && start_color() == OK) {
        short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
        init_pair(kPairCaption, COLOR_WHITE, COLOR_BLUE);
        init_pair(kPairBar, COLOR_BLACK, COLOR_CYAN);
        init_pair(kPairFocus, COLOR_CYAN, background);
        terminal.colours = 1;
    }

    PrepareReset();
    fatalRestoreArmed = 1;
    ArmFatalSignals();
    if (!atExitRegistered) {
        atExitRegistered = 1;
        std::atexit(RestoreAtExit);
    }
    return 1;
}

void ScreenClose() {
    if (!terminal.open) return;
    fatalRestoreArmed = 0;
    terminal.open = 0;
    endwin();
    delscreen(terminal.screen);
    terminal.screen = nullptr;
}

int ScreenIsOpen() { return terminal.open; }

int ScreenInputFd() { return terminal.inputFd; }

void ScreenDraw(const ScreenContent& content) {
    if (!terminal.open) return;
    werase(stdscr);
    int rows = LINES;
    if (rows >= 1 && COLS >= 1) {
        attrset(Colour(kPairCaption, A_REVERSE) | A_BOLD);
        mvhline(0, 0, ' ', COLS);
        PutText(0, 1, COLS - 2, content.caption, TextLength(content.caption));
    }
    terminal.barRow = -1;
    if (rows >= 2) DrawSoftKeys(rows - 1, content);

    // Between the caption and the bar: the log, and the About box under it
    // when there is room for both.
    int bodyTop = 1;
    int bodyHeight = rows - 2;
    int aboutHeight = bodyHeight >= kLogMinHeight + kAboutHeight ? kAboutHeight : 0;
    int logHeight = bodyHeight - aboutHeight;
    if (logHeight >= kLogMinHeight && COLS >= 3) {
        attr_t border = content.logFocused ? (Colour(kPairFocus, A_NORMAL) | A_BOLD) : A_NORMAL;
        DrawBox(bodyTop, 0, logHeight, COLS, border);
        DrawLog(bodyTop + 1, 1, logHeight - 2, COLS - 2, content.log);
    } else if (logHeight > 0) {
        DrawLog(bodyTop, 0, logHeight, COLS, content.log);
    }
    if (aboutHeight > 0) DrawAbout(bodyTop + logHeight);
    attrset(A_NORMAL);
    wnoutrefresh(stdscr);
    doupdate();
}

void ScreenResize() {
    if (!terminal.open) return;
    struct winsize size;
    if (ioctl(terminal.outputFd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        resize_term(size.ws_row, size.ws_col);
    }
    ScreenInvalidate();
}

void ScreenInvalidate() {
    if (terminal.open) clearok(curscr, TRUE);
}

void ScreenFlash() {
    if (!terminal.open) return;
    // ncurses falls back to the bell itself; a terminal with neither is silent.
    if (flash() == ERR) beep();
}

ScreenInput ScreenReadInput() {
    if (!terminal.open) return {kInputNone, 0};
    wint_t key = 0;
    int kind = wget_wch(stdscr, &key);
    if (kind == ERR) return {kInputNone, 0};
    if (kind == KEY_CODE_YES) {
        switch (key) {
            case KEY_F(1):
                return {kInputCommand, kLeftSoftKeyCommand};
            case KEY_F(2):
                return {kInputCommand, kRightSoftKeyCommand};
            case KEY_MOUSE:
                return MouseInput();
            case KEY_RESIZE:
                return {kInputRepaint, 0};
            default:
                return {kInputIgnored, 0};
        }
    }
    if (key == 0x1B) return {kInputBack, 0};
    if (key == 0x0C) return {kInputRepaint, 0};  // Ctrl-L, as in most terminal programs
    return {kInputIgnored, 0};
}

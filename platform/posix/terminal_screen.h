// The terminal under the dialog (ncursesw): setting it up and restoring it,
// drawing the dialog, and turning its input into soft-key and Back events.
// UI thread only.
#pragma once

// The commands of the two soft keys, as the soft-key bar binds them.
const int kLeftSoftKeyCommand = 102;   // Exit
const int kRightSoftKeyCommand = 101;  // Start

// What one drawing shows.
struct ScreenContent {
    const wchar_t* caption;
    const wchar_t* log;         // lines separated by CR LF
    const wchar_t* exitLabel;   // the left soft key
    const wchar_t* startLabel;  // the right soft key
    int startEnabled;
    int logFocused;
};

enum ScreenInputKind {
    kInputNone,     // nothing more to read now
    kInputCommand,  // a soft key: `command` is its command number
    kInputBack,     // the Back key (Esc)
    kInputRepaint,  // redraw everything (a resize, Ctrl-L)
    kInputIgnored,  // a key that means nothing here
};

struct ScreenInput {
    ScreenInputKind kind;
    int command;
};

enum ScreenTerminalType { kTerminalUsable, kTerminalUnknown, kTerminalWithoutCursorAddressing };

// Sets the terminal up on standard input and output. Fails, leaving the
// terminal untouched, when either is no terminal or TERM names a terminal
// that cannot be driven; ScreenFailure then says which.
int ScreenOpen();
// Why the last ScreenOpen failed, one line; "" after a success.
const char* ScreenFailure();
// Whether TERM names a known terminal with cursor addressing; touches nothing.
ScreenTerminalType ScreenCheckTerminalType();
// Puts the terminal back as the shell had it, from a signal handler: only
// async-signal-safe calls. Does nothing when the dialog's screen is not set
// up; after it, only the process's end may follow.
void ScreenRestoreFromSignal();
// Restores the terminal; does nothing when it is not set up.
void ScreenClose();
int ScreenIsOpen();
// The descriptor to wait on for input.
int ScreenInputFd();

void ScreenDraw(const ScreenContent& content);
// Takes the terminal's new size after SIGWINCH.
void ScreenResize();
// Makes the next drawing repaint every cell.
void ScreenInvalidate();
void ScreenFlash();
// Reads the next input without waiting.
ScreenInput ScreenReadInput();

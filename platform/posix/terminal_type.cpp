// Whether TERM names a terminal the dialog can drive. Kept apart because
// term.h defines a macro for every terminal capability (lines, columns, ...).
#include <unistd.h>

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

#include "platform/posix/terminal_screen.h"

ScreenTerminalType ScreenCheckTerminalType() {
    // Asked before newterm, which on an unknown type fails but keeps part of
    // what it set up; setupterm gives its description back whole.
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return kTerminalUnknown;
    const char* cursorAddress = tigetstr("cup");
    int usable = cursorAddress != nullptr && cursorAddress != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    return usable ? kTerminalUsable : kTerminalWithoutCursorAddressing;
}

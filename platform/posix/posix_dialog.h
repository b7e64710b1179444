// What the process entry needs from the terminal dialog.
#pragma once

// Why the last run of the dialog ended with -1, as one line for standard
// error ("standard input is not a terminal", ...); "" otherwise.
const char* PosixDialogFailure();

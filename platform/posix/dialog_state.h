// The part of the terminal dialog that any thread may touch: the log's
// text, the Start key's state, and the wake-up
// pipe that tells the UI thread to redraw. It works before and without a
// terminal; only the UI thread draws.
#pragma once

// Characters of log text held, terminator included; a longer text is cut.
// The log's own rules never make it longer than 511 characters.
const int kDialogLogCapacity = 4096;

// Creates the wake-up pipe once for the process (it is never closed, so a
// late writer cannot hit a reused descriptor). Gives its read end, -1 when
// it cannot be made.
int DialogOpenWakePipe();
// The write end, -1 before the pipe exists. Safe in a signal handler.
int DialogWakeWriteFd();
// Asks the UI thread to look at the state again; harmless without a pipe.
void DialogWake();
// Empties the pipe after a wake-up (UI thread).
void DialogDrainWake();

int DialogStartEnabled();
// Puts the Start key back to enabled, for a new run of the dialog.
void DialogResetState();

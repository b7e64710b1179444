// What the Linux platform needs from the terminal dialog.
#pragma once

// Asks the running dialog to come forward (it flashes or beeps). Callable
// from any thread; the dialog does the work on its own thread.
void PosixDialogComeForward();

// The single-instance rule's hook, for tests that have no dialog.
#pragma once

// Called on the listener's thread for every later launch that knocks;
// PosixDialogComeForward unless a test puts its own function here before
// PlatformBringRunningInstanceForward runs.
extern void (*singleInstanceComeForward)();

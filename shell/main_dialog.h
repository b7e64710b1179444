// The program entry and the main dialog's logic. Every front end turns its
// keys, clicks and window events into these same dialog messages.
#pragma once

#include <cstdint>

#include "platform/platform.h"

const uint32_t kWmClose = 0x10;
const uint32_t kWmActivate = 6;
const uint32_t kWmInitDialog = 0x110;
const uint32_t kWmCommand = 0x111;
const uint32_t kWmHotKey = 0x312;

const uint16_t kCommandStart = 101;
const uint16_t kCommandExit = 102;
const uint16_t kBackKey = 0x1B;  // the hot key's code, in the high word of lParam

const int kLogInputLimit = 25;

// Gives the process exit code: 0 after Exit, a close request or a second
// launch; -1 when the dialog could not be set up.
int WinMain(AppInstance instance, AppInstance previous, const wchar_t* commandLine, int showCommand);
intptr_t MainDialogProc(DialogHandle dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
int InitMainDialog();

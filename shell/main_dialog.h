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

// The system's start-up calls WinMain with the stdcall convention, which on
// 32-bit x86 Windows is a convention (and a symbol, WinMain@16) of its own;
// everywhere else it is the ordinary one.
#if defined(_WIN32) && defined(__i386__)
#define VESTREL_ENTRY_CALL __stdcall
#else
#define VESTREL_ENTRY_CALL
#endif

// Gives the process exit code: 0 after Exit, a close request or a second
// launch; -1 when the dialog could not be set up.
int VESTREL_ENTRY_CALL WinMain(AppInstance instance, AppInstance previous, const wchar_t* commandLine, int showCommand);
intptr_t MainDialogProc(DialogHandle dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
int InitMainDialog();

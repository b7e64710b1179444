// Every operation the logic needs from the system, and nothing more.
//
// Exactly one implementation is linked into each binary: platform/posix,
// platform/win32, or the scripted fake in tests/. Operations report 1 for
// success and 0 for failure unless they say otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Handles -------------------------------------------------------------

typedef void* AppInstance;    // the module instance
typedef void* DialogHandle;   // the main dialog's window
typedef intptr_t PortHandle;  // a serial port
typedef intptr_t SocketHandle;
typedef intptr_t FileHandle;

// "No port" has all bits set, as a failed open gives.
const PortHandle kNoPort = -1;
const SocketHandle kNoSocket = -1;
const FileHandle kNoFile = -1;

// ---- Serial port ---------------------------------------------------------

// The port's line settings as the port reports them. The logic writes
// `length` and `baudRate` and hands everything else back unchanged.
struct PortSettings {
    uint32_t length;
    int32_t baudRate;
    unsigned char reserved[56];  // the rest of the platform's record
};

// Opens the device by name for reading and writing, not shared.
// Gives kNoPort when it cannot be opened.
PortHandle PlatformOpenPort(const wchar_t* name);
// Fails for kNoPort.
int PlatformGetPortSettings(PortHandle port, PortSettings* settings);
// Fails when the port refuses the settings (an unsupported rate, say).
int PlatformSetPortSettings(PortHandle port, const PortSettings* settings);
// Waits until bytes arrive and places up to `capacity` of them.
// Gives their count, 0 when none came, -1 when the read failed.
long PlatformReadPort(PortHandle port, void* area, size_t capacity);
void PlatformClosePort(PortHandle port);

// ---- Threads and time ----------------------------------------------------

typedef uint32_t (*ThreadEntry)(void* parameter);

// Starts `entry` at once on a new thread that is never waited for.
// `stackSize` 0 is the platform's default; the platform may round it up.
int PlatformStartThread(ThreadEntry entry, void* parameter, size_t stackSize);
void PlatformSleep(uint64_t milliseconds);
// A monotonic clock in milliseconds, for deadlines.
uint64_t PlatformNowMs();

// ---- The main dialog -----------------------------------------------------

// Dialog messages, the same numbers on every front end.
typedef intptr_t (*DialogProc)(DialogHandle dialog, uint32_t message, uintptr_t wParam,
                               intptr_t lParam);

// Looks for a running instance. When one exists it is brought to the front
// and 1 is given; otherwise this process becomes the running instance and
// 0 is given.
int PlatformBringRunningInstanceForward();
// Creates the main dialog and runs it modally on the calling thread,
// delivering its messages to `proc`. Gives the value passed to
// PlatformEndDialog.
intptr_t PlatformRunDialog(AppInstance instance, DialogProc proc);
void PlatformEndDialog(DialogHandle dialog, intptr_t result);
int PlatformCreateSoftKeyBar(DialogHandle dialog);
int PlatformInitFullScreen(DialogHandle dialog);
// Makes the soft-key bar pass the Back key to the dialog as a hot key.
void PlatformOverrideBackKey(DialogHandle dialog);
// Limits what a user may type into the log; text set by the program is not limited.
void PlatformLimitLogInput(DialogHandle dialog, int characters);
void PlatformSetCaption(DialogHandle dialog, const wchar_t* caption);
// Gives the keyboard focus to the dialog, then to the log.
void PlatformFocusLog(DialogHandle dialog);
// Hands a Back hot key on to the window that has the focus.
void PlatformSendBackToFocus(uintptr_t wParam, intptr_t lParam);

// The status log. Each call is whole, from any thread.
// Reads at most capacity - 1 characters of the log's text and terminates
// them; gives their count.
int PlatformReadLog(DialogHandle dialog, wchar_t* text, int capacity);
void PlatformReplaceLog(DialogHandle dialog, const wchar_t* text);
// Enables (1) or greys (0) the Start soft key.
void PlatformEnableStart(DialogHandle dialog, int enabled);
// Loads a message's text, at most capacity - 1 characters, terminated.
// Gives its length; 0 (and an empty text) for an unknown number.
int PlatformLoadMessage(AppInstance instance, int number, wchar_t* text, int capacity);

// ---- Files ---------------------------------------------------------------

// The directory of the running executable with its trailing separator,
// terminated; fails when it does not fit.
int PlatformExecutableDirectory(wchar_t* path, size_t capacity);
// Opens a regular file for reading without waiting; anything else (a
// directory, a FIFO, a device) counts as no file: kNoFile.
FileHandle PlatformOpenFile(const wchar_t* path);
// Gives the count of bytes placed, 0 at the end, -1 on a read error.
long PlatformReadFile(FileHandle file, void* area, size_t capacity);
void PlatformCloseFile(FileHandle file);

// ---- Network -------------------------------------------------------------

// Asks for a data connection that reaches `url`, waiting at most
// `timeoutMs`. 1: a connection is up.
int PlatformRequestDataConnection(const wchar_t* url, uint32_t timeoutMs);
// Start and release the socket library; a platform that needs neither
// succeeds and does nothing.
int PlatformNetStartup();
void PlatformNetCleanup();
SocketHandle PlatformOpenSocket();
// The first IPv4 address of `host`, in network byte order.
int PlatformLookupHost(const char* host, uint32_t* address);
int PlatformConnect(SocketHandle socket, uint32_t address, uint16_t port, uint32_t timeoutMs);
// Gives the count of bytes sent (possibly fewer than `length`), 0 or -1
// when nothing could be sent within the time-out.
long PlatformSend(SocketHandle socket, const void* data, size_t length, uint32_t timeoutMs);
// Gives the count of bytes received, 0 when the peer closed the
// connection, -1 on an error or when nothing came within the time-out.
long PlatformReceive(SocketHandle socket, void* area, size_t capacity, uint32_t timeoutMs);
void PlatformCloseSocket(SocketHandle socket);

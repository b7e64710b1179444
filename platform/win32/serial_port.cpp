// The GPS receiver's serial port on Win32: opened by its name as given,
// used by this process alone, read with time-outs that give each burst as
// it arrives and wait (never spin) while nothing comes.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"

namespace {

static_assert(sizeof(DCB) == 28, "the logic writes a 28-byte settings record");
static_assert(offsetof(DCB, BaudRate) == 4, "the rate follows the record's length");
static_assert(sizeof(DCB) <= sizeof(PortSettings), "the record fits the logic's settings");
static_assert(offsetof(PortSettings, baudRate) == offsetof(DCB, BaudRate), "same layout as the logic's");

// The rates a Linux port can make. A Windows driver refuses the rates it
// cannot make, but Wine takes any number (and 0 hangs the line up), so the
// rate is checked here, and the same rates work on every build.
const int32_t kStandardRates[] = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,    2400,
    4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,  921600,
    1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

bool IsStandardRate(int32_t rate) {
    for (int32_t standard : kStandardRates) {
        if (standard == rate) return true;
    }
    return false;
}

// A read gives what has come once the line has been quiet for 50 ms after
// the first byte, or the full block; with nothing at all it gives 0 bytes
// after 2 s, and the reader pauses before it reads again. (All zeros
// would wait for 512 bytes; MAXDWORD intervals do not return early under
// Wine.)
const COMMTIMEOUTS kReadTimeouts = {50, 0, 2000, 0, 0};

// Windows refuses a second open of a port opened without sharing; Wine
// lets it through. A named mutex per port name, held while the port is
// open, keeps the port to one opener of this program on both.
const int kMostOpenPorts = 8;
struct OpenPort {
    HANDLE port;
    HANDLE claim;
};
OpenPort openPorts[kMostOpenPorts];
SRWLOCK openPortsLock = SRWLOCK_INIT;

const wchar_t kClaimPrefix[] = L"Local\\Vestrel.SerialPort.";
const size_t kClaimCapacity = 128;

// "COM1:", "com1" and "\\.\COM1" name the same port: one claim name.
bool ClaimName(const wchar_t* name, wchar_t* claim, size_t capacity) {
    if (wcsncmp(name, L"\\\\.\\", 4) == 0) name += 4;
    size_t length = wcslen(name);
    if (length > 0 && name[length - 1] == L':') --length;
    size_t prefix = wcslen(kClaimPrefix);
    if (length == 0 || prefix + length + 1 > capacity) return false;
    wcscpy(claim, kClaimPrefix);
    for (size_t i = 0; i < length; ++i) {
        wchar_t c = name[i];
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        if (c == L'\\') c = L'/';  // a backslash would name a namespace
        claim[prefix + i] = c;
    }
    claim[prefix + length] = 0;
    return true;
}

HANDLE TakeClaim(const wchar_t* name) {
    wchar_t claim[kClaimCapacity];
    if (!ClaimName(name, claim, kClaimCapacity)) return nullptr;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, claim);
    if (mutex == nullptr) return nullptr;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return nullptr;
    }
    return mutex;
}

bool Remember(HANDLE port, HANDLE claim) {
    bool kept = false;
    AcquireSRWLockExclusive(&openPortsLock);
    for (OpenPort& entry : openPorts) {
        if (entry.port == nullptr) {
            entry.port = port;
            entry.claim = claim;
            kept = true;
            break;
        }
    }
    ReleaseSRWLockExclusive(&openPortsLock);
    return kept;
}

HANDLE Forget(HANDLE port) {
    HANDLE claim = nullptr;
    AcquireSRWLockExclusive(&openPortsLock);
    for (OpenPort& entry : openPorts) {
        if (entry.port == port) {
            claim = entry.claim;
            entry.port = nullptr;
            entry.claim = nullptr;
            break;
        }
    }
    ReleaseSRWLockExclusive(&openPortsLock);
    return claim;
}

HANDLE Handle(PortHandle port) { return reinterpret_cast<HANDLE>(port); }

}  // namespace

PortHandle PlatformOpenPort(const wchar_t* name) {
    if (name == nullptr || name[0] == 0) return kNoPort;
    HANDLE claim = TakeClaim(name);
    if (claim == nullptr) return kNoPort;
    HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        CloseHandle(claim);
        return kNoPort;
    }
    // Something that is no serial port (a file, say) opens, but takes no
    // time-outs and fails at its settings, as the logic expects.
    COMMTIMEOUTS timeouts = kReadTimeouts;
    SetCommTimeouts(port, &timeouts);
    if (!Remember(port, claim)) {
        CloseHandle(port);
        CloseHandle(claim);
        return kNoPort;
    }
    return reinterpret_cast<PortHandle>(port);
}

int PlatformGetPortSettings(PortHandle port, PortSettings* settings) {
    if (port == kNoPort || settings == nullptr) return 0;
    DCB line;
    memset(&line, 0, sizeof line);
    line.DCBlength = sizeof line;
    if (!GetCommState(Handle(port), &line)) return 0;
    memset(settings, 0, sizeof *settings);
    memcpy(settings, &line, sizeof line);
    return 1;
}

int PlatformSetPortSettings(PortHandle port, const PortSettings* settings) {
    if (port == kNoPort || settings == nullptr) return 0;
    // An unknown rate is refused before anything reaches the line.
    if (!IsStandardRate(settings->baudRate)) return 0;
    HANDLE handle = Handle(port);
    DCB before;
    memset(&before, 0, sizeof before);
    before.DCBlength = sizeof before;
    if (!GetCommState(handle, &before)) return 0;
    DCB line;
    memcpy(&line, settings, sizeof line);
    line.DCBlength = sizeof line;
    if (!SetCommState(handle, &line)) return 0;
    // The rate must really have been taken.
    DCB after;
    memset(&after, 0, sizeof after);
    after.DCBlength = sizeof after;
    if (!GetCommState(handle, &after) || after.BaudRate != line.BaudRate) {
        SetCommState(handle, &before);
        return 0;
    }
    return 1;
}

long PlatformReadPort(PortHandle port, void* area, size_t capacity) {
    if (port == kNoPort) return -1;
    if (capacity == 0) return 0;
    DWORD wanted = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(capacity);
    DWORD count = 0;
    if (!ReadFile(Handle(port), area, wanted, &count, nullptr)) return -1;
    return static_cast<long>(count);
}

void PlatformClosePort(PortHandle port) {
    if (port == kNoPort) return;
    HANDLE handle = Handle(port);
    HANDLE claim = Forget(handle);
    CloseHandle(handle);
    if (claim != nullptr) CloseHandle(claim);
}

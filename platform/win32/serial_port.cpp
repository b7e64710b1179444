// The GPS receiver's serial port on Win32: opened by its name as given,
// used by this process alone, read with time-outs that give each burst as
// it arrives and wait (never spin) while nothing comes. A device that goes
// away is opened again by name behind the same handle once it is back.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32/serial_rates.h"

namespace {

static_assert(sizeof(DCB) == 28, "the logic writes a 28-byte settings record");
static_assert(offsetof(DCB, BaudRate) == 4, "the rate follows the record's length");
static_assert(sizeof(DCB) <= sizeof(PortSettings), "the record fits the logic's settings");
static_assert(offsetof(PortSettings, baudRate) == offsetof(DCB, BaudRate), "same layout as the logic's");

// A read gives what has come once the line has been quiet for 50 ms after
// the first byte, or the full block; with nothing at all it gives 0 bytes
// after 2 s, and the reader pauses before it reads again. (All zeros
// would wait for 512 bytes; MAXDWORD intervals do not return early under
// Wine.)
const COMMTIMEOUTS kReadTimeouts = {50, 0, 2000, 0, 0};

// Windows refuses a second open of a port opened without sharing; Wine
// lets it through. A named mutex per port name, held while the port is
// open, keeps the port to one opener of this program on both.
//
// A port whose device goes away (a USB receiver pulled, a pseudo-terminal
// whose other side ends) is closed and opened again by its name about
// once a second, behind the same PortHandle, with the claim kept, until
// it is back with the settings last written.
const int kMostOpenPorts = 8;
const size_t kNameCapacity = 128;
const uint64_t kReopenEveryMs = 1000;
// Failed reads in a row, whatever the error, after which the device is
// taken for gone.
const int kFailuresMeaningGone = 3;
struct OpenPort {
    bool used;
    HANDLE port;  // INVALID_HANDLE_VALUE while the device is gone
    HANDLE claim;
    wchar_t name[kNameCapacity];
    DCB wanted;
    bool hasWanted;
    // The reader's own.
    int failures;
    uint64_t nextAttemptMs;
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

HANDLE OpenDevice(const wchar_t* name) {
    HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return port;
    // Something that is no serial port (a file, say) opens, but takes no
    // time-outs and fails at its settings, as the logic expects.
    COMMTIMEOUTS timeouts = kReadTimeouts;
    SetCommTimeouts(port, &timeouts);
    return port;
}

// The handle the logic holds is its slot: it stays the same while the
// device behind it is closed and opened again.
OpenPort* Remember(HANDLE port, HANDLE claim, const wchar_t* name) {
    OpenPort* kept = nullptr;
    AcquireSRWLockExclusive(&openPortsLock);
    for (OpenPort& entry : openPorts) {
        if (!entry.used) {
            memset(&entry, 0, sizeof entry);
            entry.used = true;
            entry.port = port;
            entry.claim = claim;
            wcscpy(entry.name, name);
            kept = &entry;
            break;
        }
    }
    ReleaseSRWLockExclusive(&openPortsLock);
    return kept;
}

OpenPort* Find(PortHandle port) {
    for (OpenPort& entry : openPorts) {
        if (reinterpret_cast<PortHandle>(&entry) == port) return entry.used ? &entry : nullptr;
    }
    return nullptr;
}

HANDLE Handle(PortHandle port) {
    OpenPort* entry = Find(port);
    return entry == nullptr ? INVALID_HANDLE_VALUE : entry->port;
}

uint64_t NowMs() { return GetTickCount64(); }

// Errors of a device that is no longer there: what Windows drivers give
// for a pulled USB adapter, a surprise removal or a handle gone bad.
bool MeansGone(DWORD error) {
    switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_ACCESS_DENIED:
    case ERROR_GEN_FAILURE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NOT_READY:
        return true;
    default:
        return false;
    }
}

// Wine reads a pseudo-terminal whose other side has gone as an empty
// read after the full time-out, with no error; only the line's state then
// fails (ERROR_NOT_READY). An empty read is therefore checked this way.
bool LineGone(HANDLE port) {
    DCB line;
    memset(&line, 0, sizeof line);
    line.DCBlength = sizeof line;
    if (GetCommState(port, &line)) return false;
    return MeansGone(GetLastError());
}

void LosePort(OpenPort* entry) {
    AcquireSRWLockExclusive(&openPortsLock);
    HANDLE port = entry->port;
    entry->port = INVALID_HANDLE_VALUE;
    ReleaseSRWLockExclusive(&openPortsLock);
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    entry->failures = 0;
    entry->nextAttemptMs = NowMs() + kReopenEveryMs;
}

// Looks for the device again, at most once a second; the wait is spent
// here, so a reader that keeps asking costs nothing.
bool ReopenPort(OpenPort* entry) {
    uint64_t now = NowMs();
    if (now < entry->nextAttemptMs) Sleep(static_cast<DWORD>(entry->nextAttemptMs - now));
    entry->nextAttemptMs = NowMs() + kReopenEveryMs;
    HANDLE port = OpenDevice(entry->name);
    if (port == INVALID_HANDLE_VALUE) return false;
    if (entry->hasWanted) {
        DCB line = entry->wanted;
        DCB after;
        memset(&after, 0, sizeof after);
        after.DCBlength = sizeof after;
        if (!SetCommState(port, &line) || !GetCommState(port, &after) || after.BaudRate != line.BaudRate) {
            CloseHandle(port);
            return false;
        }
    }
    // The port may have been closed while this waited.
    AcquireSRWLockExclusive(&openPortsLock);
    bool open = entry->used;
    if (open) entry->port = port;
    ReleaseSRWLockExclusive(&openPortsLock);
    if (!open) CloseHandle(port);
    return open;
}

}  // namespace

PortHandle PlatformOpenPort(const wchar_t* name) {
    if (name == nullptr || name[0] == 0 || wcslen(name) >= kNameCapacity) return kNoPort;
    HANDLE claim = TakeClaim(name);
    if (claim == nullptr) return kNoPort;
    HANDLE port = OpenDevice(name);
    if (port == INVALID_HANDLE_VALUE) {
        CloseHandle(claim);
        return kNoPort;
    }
    OpenPort* entry = Remember(port, claim, name);
    if (entry == nullptr) {
        CloseHandle(port);
        CloseHandle(claim);
        return kNoPort;
    }
    return reinterpret_cast<PortHandle>(entry);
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
    // SetCommState sets the line in steps (the rate first) and stops at
    // the first that fails; a rate that was not really taken fails too.
    // Either way the line goes back to what it was.
    DCB after;
    memset(&after, 0, sizeof after);
    after.DCBlength = sizeof after;
    if (!SetCommState(handle, &line) || !GetCommState(handle, &after) || after.BaudRate != line.BaudRate) {
        SetCommState(handle, &before);
        return 0;
    }
    // What a reopened device gets again.
    AcquireSRWLockExclusive(&openPortsLock);
    OpenPort* entry = Find(port);
    if (entry != nullptr) {
        entry->wanted = after;
        entry->hasWanted = true;
    }
    ReleaseSRWLockExclusive(&openPortsLock);
    return 1;
}

long PlatformReadPort(PortHandle port, void* area, size_t capacity) {
    if (port == kNoPort) return -1;
    if (capacity == 0) return 0;
    OpenPort* entry = Find(port);
    if (entry == nullptr) return -1;
    if (entry->port == INVALID_HANDLE_VALUE && !ReopenPort(entry)) return -1;
    DWORD wanted = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(capacity);
    DWORD count = 0;
    if (!ReadFile(entry->port, area, wanted, &count, nullptr)) {
        DWORD error = GetLastError();
        if (MeansGone(error) || ++entry->failures >= kFailuresMeaningGone) LosePort(entry);
        return -1;
    }
    entry->failures = 0;
    if (count == 0 && LineGone(entry->port)) {
        LosePort(entry);
        return -1;
    }
    return static_cast<long>(count);
}

void PlatformClosePort(PortHandle port) {
    if (port == kNoPort) return;
    AcquireSRWLockExclusive(&openPortsLock);
    OpenPort* entry = Find(port);
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE claim = nullptr;
    if (entry != nullptr) {
        handle = entry->port;
        claim = entry->claim;
        entry->used = false;
        entry->port = INVALID_HANDLE_VALUE;
        entry->claim = nullptr;
    }
    ReleaseSRWLockExclusive(&openPortsLock);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (claim != nullptr) CloseHandle(claim);
}

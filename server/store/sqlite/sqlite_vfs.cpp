/*
 * Wraps the process's default SQLite VFS in a second one that forwards each call to it and changes
 * a single read result. StoreVfsName registers the wrapper once and hands out its name for opening
 * databases. From then on SQLite calls Open, which opens the base VFS's file in the memory just
 * behind the wrapper's own header and picks a method table to match it. Later file calls find the
 * base file through that header, while calls on the VFS itself go through the shared base pointer,
 * which must therefore be set before registration.
 */
#include "server/store/sqlite/sqlite_vfs.h"

#include <sqlite3.h>

#include <mutex>

namespace {

const char* const kName = "vestrel";

sqlite3_vfs* base = nullptr;  // the default VFS when this one was registered
// SQLite keeps a pointer to this object in its list of VFSes, so it has static storage and must
// stay in place once registered.
sqlite3_vfs vfs;

// Each open file is ours followed by the base VFS's own (szOsFile covers both).
struct ShimFile {
    // Must stay the first member: SQLite holds a sqlite3_file pointer, and Real casts it back to a
    // ShimFile.
    sqlite3_file file;
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }

// Only the base's file has anything to release here; the memory of both parts belongs to SQLite.
int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }

// Every other code passes through untouched, SQLITE_IOERR_SHORT_READ included, which SQLite
// expects when it reads past the end of a file.
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    int rc = Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
    // errno is left as the failed read set it, for xGetLastError.
    return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
}

int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}

int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}

void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }

// Pages handed out here come from a memory mapping, so they don't pass through Read. When the base
// sets *out to null, SQLite falls back to an ordinary read.
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}

int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
}

// One table per version of the methods, so a file offers exactly what the
// base VFS's file offers (version 1 has no shared memory, and no WAL).
#define SHIM_METHODS(version)                                                                                  \
    {                                                                                                          \
        version, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,   \
            SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch           \
    }
// Indexed by version minus one. All three tables hold the same functions; SQLite checks iVersion
// before it uses the shared-memory methods (2) or Fetch and Unfetch (3).
const sqlite3_io_methods kMethods[3] = {SHIM_METHODS(1), SHIM_METHODS(2), SHIM_METHODS(3)};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    ShimFile* shim = reinterpret_cast<ShimFile*>(file);
    // The base's file starts right after the header, in the extra bytes that szOsFile asked for.
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    // Cleared first so that a base open that fails without setting it is seen as null below, not
    // as leftover memory.
    shim->real->pMethods = nullptr;
    int rc = base->xOpen(base, name, shim->real, flags, outFlags);
    // SQLite closes a file whose methods are set, even after a failed open.
    const sqlite3_io_methods* methods = shim->real->pMethods;
    // The base's methods decide this, not rc: if a failed open left them set, the shim needs a
    // table too, so that SQLite's close reaches the base file.
    if (!methods) {
        shim->file.pMethods = nullptr;
    } else {
        // Clamped to the tables that exist: 0 gives version 1 and kMethods[0], 2 gives
        // kMethods[1], and 5 gives version 3 and kMethods[2].
        int version = methods->iVersion < 1 ? 1 : methods->iVersion > 3 ? 3 : methods->iVersion;
        shim->file.pMethods = &kMethods[version - 1];
    }
    return rc;
}

// This and the forwards below pass base instead of the VFS they were called with, since the base's
// functions expect their own object.
int Delete(sqlite3_vfs*, const char* name, int syncDir) { return base->xDelete(base, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return base->xAccess(base, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base->xFullPathname(base, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void DlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*DlSym(sqlite3_vfs*, void* library, const char* symbol))(void) { return base->xDlSym(base, library, symbol); }
void DlClose(sqlite3_vfs*, void* library) { base->xDlClose(base, library); }
int Randomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return base->xSleep(base, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) { return base->xGetLastError(base, size, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return base->xCurrentTimeInt64(base, out); }
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return base->xSetSystemCall(base, name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) { return base->xGetSystemCall(base, name); }
const char* NextSystemCall(sqlite3_vfs*, const char* name) { return base->xNextSystemCall(base, name); }

void Register() {
    base = sqlite3_vfs_find(nullptr);
    if (!base) return;
    vfs = sqlite3_vfs{};
    // Capped at 3, the newest layout filled in here; an older base keeps its own lower number, so
    // SQLite doesn't look for members it lacks.
    vfs.iVersion = base->iVersion < 3 ? base->iVersion : 3;
    // SQLite allocates this many bytes per open file. With 8-byte pointers the header takes 16, so
    // a base needing 120 gives 136.
    vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    // For an older base the later members stay null from the reset above.
    if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (vfs.iVersion >= 3) {
        vfs.xSetSystemCall = SetSystemCall;
        vfs.xGetSystemCall = GetSystemCall;
        vfs.xNextSystemCall = NextSystemCall;
    }
    // Clearing base makes StoreVfsName return null instead of a name that SQLite would not find.
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) base = nullptr;
}

}  // namespace

const char* StoreVfsName() {
    static std::once_flag once;
    // Concurrent first callers wait until Register has finished, so base is settled when it is
    // read below. A failed registration isn't tried again; later calls return null too.
    std::call_once(once, Register);
    // Without it (no default VFS: never on Linux) SQLite's default is used.
    return base ? kName : nullptr;
}

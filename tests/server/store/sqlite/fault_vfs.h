// A SQLite VFS for tests, registered as the process's default beneath the
// store's own: it forwards every call to the system's VFS and, on the way,
// counts the writes to main files (and which the calling thread made),
// numbers the syncs of the write-ahead log as they begin and keeps the
// number of the latest begun that succeeded, can hold log syncs until the
// test lets each through, can fail the log's or the main database file's
// syncs, or (in the system VFS's read calls, so SQLite's own handling of a
// failed read is what is tested) its reads.
#pragma once

#include <errno.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct FaultVfsState {
    std::atomic<long> walSyncsBegun{0};
    // The highest number (walSyncsBegun's count when it began) of a log
    // sync that succeeded: every log write made before that sync began is
    // on disk.
    std::atomic<long> walSyncedBegun{0};
    std::atomic<int> failWalSyncs{0};
    std::atomic<long> failedWalSyncs{0};
    std::atomic<int> failMainSyncs{0};
    std::atomic<long> failedMainSyncs{0};
    // While holdWalSyncs is set, a log sync waits (counted in heldWalSyncs)
    // until the test passes one through (passWalSyncs) or clears the hold.
    std::mutex holdLock;
    std::condition_variable holdChanged;
    int holdWalSyncs = 0;
    int heldWalSyncs = 0;
    int passWalSyncs = 0;
    // A read of the file with this inode fails with readErrno (0: none).
    std::atomic<ino_t> failReadsOf{0};
    std::atomic<int> readErrno{0};
};

// Writes to main database files: all, and those made on the calling thread.
inline std::atomic<long>& MainWrites() {
    static std::atomic<long> writes{0};
    return writes;
}
inline long& MainWritesOnThisThread() {
    thread_local long writes = 0;
    return writes;
}

inline FaultVfsState& FaultVfs() {
    static FaultVfsState state;
    return state;
}

namespace fault_vfs {

inline sqlite3_vfs*& Base() {
    static sqlite3_vfs* base = nullptr;
    return base;
}

enum Kind { kOther, kMain, kWal };

struct File {
    sqlite3_file file;
    sqlite3_file* real;
    Kind kind;
};

inline File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
inline sqlite3_file* Real(sqlite3_file* f) { return Of(f)->real; }

inline int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
inline int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); }
inline int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (Of(f)->kind == kMain) {
        MainWrites() += 1;
        MainWritesOnThisThread() += 1;
    }
    return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
inline int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
// Waits while log syncs are held, at most a minute (the test has failed by then).
inline void WaitWhileHeld(FaultVfsState& state) {
    std::unique_lock<std::mutex> hold(state.holdLock);
    if (!state.holdWalSyncs) return;
    state.heldWalSyncs += 1;
    state.holdChanged.notify_all();
    state.holdChanged.wait_for(hold, std::chrono::seconds(60),
                               [&] { return !state.holdWalSyncs || state.passWalSyncs > 0; });
    if (state.passWalSyncs > 0) state.passWalSyncs -= 1;
    state.heldWalSyncs -= 1;
    state.holdChanged.notify_all();
}
inline int Sync(sqlite3_file* f, int flags) {
    FaultVfsState& state = FaultVfs();
    if (Of(f)->kind == kMain && state.failMainSyncs) {
        state.failedMainSyncs += 1;
        errno = EIO;
        return SQLITE_IOERR_FSYNC;
    }
    if (Of(f)->kind != kWal) return Real(f)->pMethods->xSync(Real(f), flags);
    long number = ++state.walSyncsBegun;
    WaitWhileHeld(state);
    if (state.failWalSyncs) {
        state.failedWalSyncs += 1;
        errno = EIO;
        return SQLITE_IOERR_FSYNC;
    }
    int rc = Real(f)->pMethods->xSync(Real(f), flags);
    if (rc == SQLITE_OK) {
        long synced = state.walSyncedBegun.load();
        while (synced < number && !state.walSyncedBegun.compare_exchange_weak(synced, number)) {
        }
    }
    return rc;
}
inline int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
inline int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
inline int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
inline int CheckReserved(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
inline int Control(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
inline int Sector(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
inline int Device(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
inline int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
inline int ShmLock(sqlite3_file* f, int at, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), at, n, flags);
}
inline void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
inline int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
inline int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
    return Real(f)->pMethods->xFetch(Real(f), o, n, out);
}
inline int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); }

inline const sqlite3_io_methods* Methods() {
    static const sqlite3_io_methods methods = {3,       Close,      Read,          Write,   Truncate, Sync,   FileSize,
                                               Lock,    Unlock,     CheckReserved, Control, Sector,   Device, ShmMap,
                                               ShmLock, ShmBarrier, ShmUnmap,      Fetch,   Unfetch};
    return &methods;
}

inline int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = Of(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->real->pMethods = nullptr;
    file->kind = (flags & SQLITE_OPEN_MAIN_DB) ? kMain : (flags & SQLITE_OPEN_WAL) ? kWal : kOther;
    int rc = Base()->xOpen(Base(), name, file->real, flags, outFlags);
    file->file.pMethods = file->real->pMethods ? Methods() : nullptr;
    return rc;
}

// The system VFS's read calls, failing for the chosen file.
typedef ssize_t (*PreadCall)(int, void*, size_t, off_t);
typedef ssize_t (*ReadCall)(int, void*, size_t);
inline PreadCall& RealPread64() {
    static PreadCall call = nullptr;
    return call;
}
inline ReadCall& RealRead() {
    static ReadCall call = nullptr;
    return call;
}
inline int ReadFails(int fd) {
    FaultVfsState& state = FaultVfs();
    struct stat st;
    if (!state.readErrno || fstat(fd, &st) != 0 || st.st_ino != state.failReadsOf) return 0;
    errno = state.readErrno;
    return 1;
}
inline ssize_t FailingPread64(int fd, void* buffer, size_t count, off_t offset) {
    return ReadFails(fd) ? -1 : RealPread64()(fd, buffer, count, offset);
}
inline ssize_t FailingRead(int fd, void* buffer, size_t count) {
    return ReadFails(fd) ? -1 : RealRead()(fd, buffer, count);
}

// Registers the VFS as the default once; 1 when it is.
inline int Register() {
    static int registered = [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (!base) return 0;
        Base() = base;
        // The unix VFS reads with pread64 on Linux (read after a seek
        // elsewhere); both are replaced, each only where it is used.
        RealPread64() = reinterpret_cast<PreadCall>(base->xGetSystemCall(base, "pread64"));
        RealRead() = reinterpret_cast<ReadCall>(base->xGetSystemCall(base, "read"));
        if (RealPread64()) base->xSetSystemCall(base, "pread64", reinterpret_cast<sqlite3_syscall_ptr>(FailingPread64));
        if (RealRead()) base->xSetSystemCall(base, "read", reinterpret_cast<sqlite3_syscall_ptr>(FailingRead));
        static sqlite3_vfs vfs = *base;
        vfs.pNext = nullptr;
        vfs.zName = "vestrel-test-faults";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
        vfs.xOpen = Open;
        return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK ? 1 : 0;
    }();
    return registered;
}

}  // namespace fault_vfs

// The VFS the store opens its files through: the process's default VFS with
// one change. SQLite's unix VFS answers a read that the system failed with
// EIO or ENXIO (a disk that has gone away) with SQLITE_IOERR_CORRUPTFS,
// which reaches the caller as "database disk image is malformed" and sends
// an operator looking for corruption instead of at the disk; through this
// VFS such a read is an I/O error, and the error keeps the system's reason
// (sqlite3_system_errno).
#pragma once

// The VFS's name for sqlite3_open_v2, registered (not as the default) on
// first use.
const char* StoreVfsName();

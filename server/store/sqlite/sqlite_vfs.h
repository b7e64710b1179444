// The VFS the store opens its files through: the process's default VFS with
// one change. Since 3.34 SQLite turns a read that the system failed with EIO
// or ENXIO (a disk that has gone away) into "database disk image is
// malformed", which sends an operator looking for corruption instead of at
// the disk; through this VFS such a read is an I/O error, and the error
// keeps the system's reason (sqlite3_system_errno).
#pragma once

// The VFS's name for sqlite3_open_v2, registered (not as the default) on
// first use.
const char* StoreVfsName();

// A copy of a SQLite store taken while the server writes to it.
#pragma once

#include <string>

// Copies the database at `from` into `to` as one consistent snapshot: the
// copy is made page by page inside one read transaction (which in WAL mode
// never holds the writer back), written to `to`.tmp, synced, and renamed
// to `to`, so `to` is either the old file or a whole new copy. 0 and
// `error` on failure, `to` left as it was.
int SqliteBackupFile(const std::string& from, const std::string& to, std::string* error);

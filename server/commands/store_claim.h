// One `serve` per SQLite file: a second server on the same file would run
// a second group commit beside the first, each waiting on the other's
// write lock, and a restart script that forgot the old one would go
// unnoticed. PostgreSQL is made for several instances and is never claimed.
#pragma once

#include <string>

// Claims the file at `sqlitePath` for this process, through a lock file
// beside it (PATH.serve-lock) that holds this process's id. The claim lasts
// until ReleaseSqliteClaim or the process's end, however it ends (SIGKILL
// too), so a file left by a dead server claims nothing. Gives 1 and
// `claimFd`, or 0 and `error`, which names the process that holds the claim.
// `owner` (when not empty, and started as root) is the user the server will
// run as, who is given the lock file, so that its later starts can claim it.
int ClaimSqliteFile(const std::string& sqlitePath, const std::string& owner, int* claimFd, std::string* error);
void ReleaseSqliteClaim(int claimFd);

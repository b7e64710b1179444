#!/usr/bin/env bash
# Fills a SQLite store for the growth benchmarks, by SQL with no server
# running: LOGINS accounts dev0 ... dev(LOGINS-1) sharing one password, and
# POSITIONS positions reported by them in turn, one a second each, ending an
# hour before now (so the server's new reports come after them in time, as
# they would).
#
#   bench/fill_store.sh VESTREL_SERVER DB POSITIONS [PASSWORD]
#   environment: LOGINS (10000)
#
# The store's schema is made by the server itself (`account add`), so it is
# the layout of the server given. One account's Argon2id hash is copied to the
# others: each login's first report still pays a full verification.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: fill_store.sh VESTREL_SERVER DB POSITIONS [PASSWORD]" >&2; exit 2; }
server=$1 db=$2 positions=$3 password=${4:-bench-pw}
logins=${LOGINS:-10000}
command -v sqlite3 >/dev/null || { echo "fill_store.sh: sqlite3 is missing" >&2; exit 1; }
[ ! -e "$db" ] || { echo "fill_store.sh: $db exists already" >&2; exit 1; }

printf '%s\n' "$password" | "$server" account add dev0 --password-stdin --db "$db" >/dev/null
now_ms=$(($(date +%s) * 1000))
start_ms=$((now_ms - 3600000 - (positions / logins + 1) * 1000))
# A large cache keeps the login-ordered structures in memory while the rows
# go in; ids are given, so the fill does not depend on how the layout makes
# them.
# A store that keeps positions in login order takes them there directly
# (what its intake would have moved there), its ids going on after them.
table=positions
[ "$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE name = 'positions_sorted'")" = 1 ] && table=positions_sorted
sqlite3 "$db" >/dev/null <<SQL
PRAGMA cache_size=-1000000;
BEGIN;
INSERT INTO accounts(login, password_hash, locked, created_ms)
  WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $logins - 1)
  SELECT 'dev' || k.i, a.password_hash, 0, a.created_ms FROM accounts a, k WHERE a.login = 'dev0';
INSERT INTO $table(id, login, received_ms, latitude, longitude, speed, address)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $positions - 1)
  SELECT i + 1, 'dev' || (i % $logins), $start_ms + (i / $logins) * 1000,
         48.1173 + (i % 1000) * 0.0001, 11.5167 - (i % 777) * 0.0001, (i % 50) * 0.5, '192.0.2.7'
  FROM n WHERE $positions > 0;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
# A store that numbers its positions in a table of its own continues after
# the ids given here.
if [ "$table" = positions_sorted ]; then
  sqlite3 "$db" "UPDATE sqlite_sequence SET seq = max(seq, $positions) WHERE name = 'positions_intake';
    INSERT INTO sqlite_sequence(name, seq) SELECT 'positions_intake', $positions
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'positions_intake')"
fi
if [ "$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE name = 'position_ids'")" = 1 ]; then
  sqlite3 "$db" "UPDATE position_ids SET last = max(last, $positions)"
fi

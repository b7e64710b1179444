#!/usr/bin/python3
"""How the SQLite store's write cost grows with the positions it holds.

For each layout and each stored size, a store is filled by SQL (10,000
logins reporting in turn, one report a second each), then group commits as
the server makes them are timed: GROUP reports from random logins in one
transaction, WAL, synchronous=FULL, SQLite's automatic checkpoint at 1,000
log pages as the server leaves it. Printed per layout and size: reports a
second, bytes written per report (wchar from /proc/self/io: the log's frames
and the checkpoints' pages), and the pages of each index and table.

    bench/store_growth.py [SIZE...]          (default 0 1000000 10000000)
    environment: DIR (where the stores go; default a temporary directory,
                 removed afterwards), GROUP (64), COMMITS (3000),
                 LAYOUTS ("today"), PAGE_SIZE (SQLite's default, 4096)

With --server BUILD_DIR it measures the server itself instead of the model:
each store is filled by bench/fill_store.sh (the server's own schema, 10,000
logins, the server stopped), copied afresh for each run, and served by
BUILD_DIR/server/vestrel-server; every device reports once (so their
passwords are verified), then BUILD_DIR/bench/report_load sends SECONDS of
reports at CONCURRENCY connections. Printed per run: durable reports a
second (answered 1 and stored) and the bytes the server wrote to disk per
report (write_bytes of /proc/PID/io over the sustained load: the log and the
checkpoints), and the median and spread over RUNS runs.

    bench/store_growth.py --server BUILD_DIR[,BUILD_DIR...] [SIZE...]
      (several builds, such as the code before and after a change, are
      measured in turn within each round)
    environment: DIR, SECONDS (20), CONCURRENCY (256), RUNS (3),
                 LOAD_THREADS (4)

Layouts: "today" is the schema the server wrote up to schema version 2
(rowid table, indexes (login, received_ms, id) and (received_ms, id));
"clustered" keeps the rows in a WITHOUT ROWID table ordered by (login,
received_ms, id) with only the time index beside it, as the server does
since.
"""
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

LAYOUTS = {
    "today": [
        "CREATE TABLE positions(id INTEGER PRIMARY KEY AUTOINCREMENT, login TEXT NOT NULL,"
        " received_ms INTEGER NOT NULL, latitude DOUBLE, longitude DOUBLE, speed DOUBLE, address TEXT NOT NULL)",
        "CREATE INDEX positions_login_time ON positions(login, received_ms, id)",
        "CREATE INDEX positions_time ON positions(received_ms, id)",
    ],
    "clustered": [
        "CREATE TABLE positions(login TEXT NOT NULL, received_ms INTEGER NOT NULL, id INTEGER NOT NULL,"
        " latitude DOUBLE, longitude DOUBLE, speed DOUBLE, address TEXT NOT NULL,"
        " PRIMARY KEY(login, received_ms, id)) WITHOUT ROWID",
        "CREATE INDEX positions_time ON positions(received_ms, id)",
    ],
}
LOGINS = 10000
START_MS = 1796083200000


def written():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def fill(db, size):
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
        " INSERT INTO positions(id, login, received_ms, latitude, longitude, speed, address)"
        " SELECT i + 1, 'device' || (i % ?), ? + (i / ?) * 1000, 48.1, 11.5, 22.4, '192.0.2.7' FROM n",
        (size - 1, LOGINS, START_MS, LOGINS))
    db.commit()


def pages(db):
    rows = db.execute("SELECT name, count(*) FROM dbstat GROUP BY name ORDER BY name").fetchall()
    return " ".join("%s=%d" % row for row in rows if not row[0].startswith("sqlite_"))


def run(directory, layout, size, group, commits):
    page_size = int(os.environ.get("PAGE_SIZE", "4096"))
    path = os.path.join(directory, "%s-%d-%d.db" % (layout, page_size, size))
    if not os.path.exists(path):
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA page_size=%d" % page_size)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("BEGIN")
        for sql in LAYOUTS[layout]:
            db.execute(sql)
        if size:
            fill(db, size)
        else:
            db.execute("COMMIT")
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    next_id = db.execute("SELECT coalesce(max(id), 0) + 1 FROM positions").fetchone()[0]
    now = START_MS + (size // LOGINS + 1) * 1000
    rng = random.Random(7)
    before = written()
    started = time.monotonic()
    for _ in range(commits):
        db.execute("BEGIN IMMEDIATE")
        rows = []
        for _ in range(group):
            rows.append((next_id, "device%d" % rng.randrange(LOGINS), now, 48.1, 11.5, 22.4, "192.0.2.7"))
            next_id += 1
            now += 1
        db.executemany("INSERT INTO positions(id, login, received_ms, latitude, longitude, speed, address)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
        db.execute("COMMIT")
    seconds = time.monotonic() - started
    reports = group * commits
    bytes_per_report = (written() - before) / reports
    print("%-10s %5d %10d %12.0f %12.0f   %s" % (layout, page_size, size, reports / seconds, bytes_per_report,
                                                pages(db)),
          flush=True)
    db.close()


def written_by(pid):
    """write_bytes (what reached the storage layer) and wchar (what the
    process handed to write calls) of a process."""
    fields = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            name, value = line.split(":")
            fields[name] = int(value)
    return fields["write_bytes"], fields["wchar"]


def load(build, port, args):
    command = [os.path.join(build, "bench", "report_load"), "--port", str(port), "--devices", str(LOGINS),
               "--password", "bench-pw", "--threads", os.environ.get("LOAD_THREADS", "4")] + args
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return dict(field.split("=", 1) for field in out.split())


def serve_once(build, filled, work):
    path = os.path.join(work, "run.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    shutil.copyfile(filled, path)
    # The copy leaves the file in the page cache in the large folios of its
    # sequential writes, and a later 4 KB write into one counts (and is
    # written back) as the whole folio: write_bytes would then measure the
    # copy, not the server. Dropped here, the file comes back in as the
    # server reads it.
    with open(path, "rb+") as copy:
        os.fsync(copy.fileno())
        os.posix_fadvise(copy.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    log = open(os.path.join(work, "serve.log"), "w+")
    server = subprocess.Popen([os.path.join(build, "server", "vestrel-server"), "serve", "--listen",
                               "127.0.0.1:0", "--web", "none", "--run-as", "root", "--db", path],
                              stdout=subprocess.DEVNULL, stderr=log)
    try:
        port = None
        for _ in range(600):
            log.seek(0)
            found = re.search(r"reports on port (\d+)", log.read())
            if found:
                port = int(found.group(1))
                break
            if server.poll() is not None:
                break
            time.sleep(0.1)
        if port is None:
            log.seek(0)
            raise SystemExit("store_growth.py: vestrel-server did not start: " + log.read())
        load(build, port, ["--reports", str(LOGINS), "--concurrency", "2000", "--timeout-ms", "600000"])
        count = sqlite3.connect(path).execute("SELECT count(*) FROM positions").fetchone()[0]
        before = written_by(server.pid)
        result = load(build, port, ["--duration", os.environ.get("SECONDS", "20"),
                                    "--concurrency", os.environ.get("CONCURRENCY", "256")])
        after = written_by(server.pid)
        written = [a - b for a, b in zip(after, before)]
        stored = sqlite3.connect(path).execute("SELECT count(*) FROM positions").fetchone()[0] - count
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)
    durable = min(int(result.get("code1", 0)), stored)
    durable = max(durable, 1)
    return durable / float(result["seconds"]), written[0] / durable, written[1] / durable, result["p99_ms"]


def measure_server(builds, sizes):
    """Each size on each build, the builds' runs interleaved (A, B, A, B, ...)
    so a shared machine's changing load falls on all of them alike."""
    directory = os.environ.get("DIR") or tempfile.mkdtemp()
    runs = int(os.environ.get("RUNS", "3"))
    fill = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fill_store.sh")
    print("%-28s %10s %4s %10s %13s %13s %7s" % ("build", "stored", "run", "durable/s", "write_bytes/r",
                                                  "wchar/r", "p99 ms"), flush=True)
    try:
        for size in sizes:
            filled = {}
            for index, build in enumerate(builds):
                # Each build's own schema: a store filled by that server.
                filled[build] = os.path.join(directory, "filled-%d-%d.db" % (index, size))
                if not os.path.exists(filled[build]):
                    subprocess.run([fill, os.path.join(build, "server", "vestrel-server"), filled[build], str(size),
                                    "bench-pw"], check=True)
            figures = {build: ([], []) for build in builds}
            for run in range(runs):
                for build in builds:
                    rate, per_report, handed, p99 = serve_once(build, filled[build], directory)
                    figures[build][0].append(rate)
                    figures[build][1].append(per_report)
                    print("%-28s %10d %4d %10.0f %13.0f %13.0f %7s" % (build[-28:], size, run + 1, rate, per_report,
                                                                       handed, p99), flush=True)
            for build in builds:
                rates, bytes_ = figures[build]
                print("%-28s %10d  med %10.0f %13.0f   spread %.0f-%.0f/s, %.0f-%.0f B" % (
                    build[-28:], size, statistics.median(rates), statistics.median(bytes_), min(rates), max(rates),
                    min(bytes_), max(bytes_)), flush=True)
    finally:
        if not os.environ.get("DIR"):
            shutil.rmtree(directory)


def main():
    if sys.argv[1:2] == ["--server"]:
        measure_server(sys.argv[2].split(","), [int(a) for a in sys.argv[3:]] or [0, 1000000, 10000000])
        return
    sizes = [int(a) for a in sys.argv[1:]] or [0, 1000000, 10000000]
    group = int(os.environ.get("GROUP", "64"))
    commits = int(os.environ.get("COMMITS", "3000"))
    layouts = os.environ.get("LAYOUTS", "today").split()
    directory = os.environ.get("DIR") or tempfile.mkdtemp()
    print("%-10s %5s %10s %12s %12s   %s" % ("layout", "page", "stored", "reports/s", "bytes/report", "pages"))
    try:
        for layout in layouts:
            for size in sizes:
                run(directory, layout, size, group, commits)
    finally:
        if not os.environ.get("DIR"):
            shutil.rmtree(directory)


if __name__ == "__main__":
    main()

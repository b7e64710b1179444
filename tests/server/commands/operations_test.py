#!/usr/bin/python3
"""Running vestrel-server as an operator does: /metrics read by Prometheus'
own parser, /healthz, backup and restore while reports arrive, and the
retention that removes old positions as the server runs.

Usage: operations_test.py VESTREL_SERVER STORE_TOOL [unittest arguments]
The Postgres group runs under postgres_test_server.sh run, which gives
VESTREL_TEST_POSTGRES_URL, _DIR and _SCRIPT.
"""
import os
import re
import shutil
import signal
import sqlite3
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import commands_test as ct  # noqa: E402  (its serve and command helpers)

DAY_MS = 86400000


def report(port, login, password, version="1.1", lat="48.117298", body=None):
    """Posts one report as the device does and gives the reply's character."""
    if body is None:
        body = "v=%s&l=%s&p=%s&lat=%s&lon=11.516666&s=6.3" % (version, login, password, lat)
    return ct.post_report(port, body.encode())[-1:].decode()


def address_of(started_line, what):
    match = re.search(what + r" on 127\.0\.0\.1:(\d+)", started_line)
    if match is None:
        raise AssertionError("no %s address in %r" % (what, started_line))
    return int(match.group(1))


def get(port, path):
    """Status and body of a GET; an HTTP error status is an answer too."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=60) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def scrape(port):
    status, text = get(port, "/metrics")
    assert status == 200, (status, text)
    return {family.name: family for family in text_string_to_metric_families(text)}


def sample_value(families, family, sample_name, **labels):
    for sample in families[family].samples:
        if sample.name == sample_name and all(sample.labels.get(k) == v for k, v in labels.items()):
            return sample.value
    raise AssertionError("no sample %s %r" % (sample_name, labels))


def reports_by_code(families):
    return {s.labels["code"]: s.value for s in families["vestrel_reports"].samples if s.name == "vestrel_reports_total"}


def wait_for(check, what, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Base(ct.Base):
    def serve(self, *extra, env=None, store=None):
        server, port, said = ct.start_serve(self.db if store is None else None, *(store or []), *extra, env=env)
        self.addCleanup(lambda: server.poll() is None and ct.stop_serve(server))
        return server, port, said

    def stop(self, server):
        code, err = ct.stop_serve(server)
        self.assertEqual(code, 0, err)
        return err


class Metrics(Base):
    def test_counts_by_code_equal_what_was_sent_and_the_histograms_parse(self):
        self.add_user("alice", "pw")
        self.add_user("locked", "pw")
        self.vs("account", "lock", "locked")
        server, port, said = self.serve("--metrics", "127.0.0.1:0", "--web", "none")
        metrics = address_of(said, "metrics")
        sent = {"1": 5, "2": 2, "3": 1, "4": 3, "5": 2, "6": 4}
        cases = {
            "1": dict(login="alice", password="pw"),
            "2": dict(login="nobody", password="pw"),
            "3": dict(login="alice", password="pw", version="9.9"),
            "4": dict(login="locked", password="pw"),
            "5": dict(login="alice", password="wrong"),
            "6": dict(login="alice", password="pw", body="v=1.1&l=alice"),
        }
        for code, count in sent.items():
            for _ in range(count):
                self.assertEqual(report(port, **cases[code]), code)
        families = scrape(metrics)
        expected = {code: float(sent.get(code, 0)) for code in "0123456"}
        self.assertEqual(reports_by_code(families), expected)
        # Every stored report went through a commit: the group sizes add up.
        self.assertEqual(sample_value(families, "vestrel_commit_group_size", "vestrel_commit_group_size_sum"), 5)
        commits = sample_value(families, "vestrel_commit_duration_seconds", "vestrel_commit_duration_seconds_count")
        self.assertGreaterEqual(commits, 1)
        self.assertEqual(sample_value(families, "vestrel_commit_duration_seconds",
                                      "vestrel_commit_duration_seconds_bucket", le="+Inf"), commits)
        # The first report of each pair is hashed: it waited in the queue.
        self.assertGreaterEqual(sample_value(families, "vestrel_hash_queue_wait_seconds",
                                             "vestrel_hash_queue_wait_seconds_count"), 1)
        self.assertEqual(families["vestrel_hash_queue_depth"].type, "gauge")
        self.assertEqual(sample_value(families, "vestrel_store_errors", "vestrel_store_errors_total"), 0)
        # Every report's connection is counted out once closed (the server
        # may still be seeing the last one's close).
        wait_for(lambda: sample_value(scrape(metrics), "vestrel_open_connections", "vestrel_open_connections",
                                      listener="report") == 0, "the report connections to be counted out")
        self.stop(server)

    def test_live_streams_and_connections_are_counted_while_open(self):
        self.add_user("alice", "pw")
        server, port, said = self.serve("--metrics", "127.0.0.1:0", "--web", "127.0.0.1:0")
        metrics, web = address_of(said, "metrics"), address_of(said, "web page")
        login = urllib.request.Request("http://127.0.0.1:%d/api/login" % web, data=b"login=alice&password=pw",
                                       headers={"Origin": "http://127.0.0.1:%d" % web,
                                                "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(login, timeout=60) as answer:
            cookie = answer.headers["Set-Cookie"].split(";")[0]
        idle = socket.create_connection(("127.0.0.1", port), timeout=60)
        live = urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d/api/live" % web,
                                                             headers={"Cookie": cookie}), timeout=60)
        try:
            live.readline()  # the stream has begun
            # The idle connection is counted once the listener has taken it,
            # which a loaded machine may do after this scrape.
            wait_for(lambda: sample_value(scrape(metrics), "vestrel_open_connections", "vestrel_open_connections",
                                          listener="report") == 1, "the idle report connection to be counted")
            families = scrape(metrics)
            self.assertEqual(sample_value(families, "vestrel_live_streams", "vestrel_live_streams"), 1)
            self.assertEqual(sample_value(families, "vestrel_open_connections", "vestrel_open_connections",
                                          listener="report"), 1)
            self.assertGreaterEqual(sample_value(families, "vestrel_open_connections", "vestrel_open_connections",
                                                 listener="web"), 2)  # the stream and this scrape
        finally:
            live.close()
            idle.close()
        wait_for(lambda: sample_value(scrape(metrics), "vestrel_live_streams", "vestrel_live_streams") == 0,
                 "the live stream to be counted out")
        wait_for(lambda: sample_value(scrape(metrics), "vestrel_open_connections", "vestrel_open_connections",
                                      listener="report") == 0, "the report connection to be counted out")
        self.stop(server)

    def test_metrics_only_where_asked_and_healthz_on_both_addresses(self):
        server, _, said = self.serve("--web", "127.0.0.1:0")
        web = address_of(said, "web page")
        self.assertNotIn("metrics on", said)
        self.assertEqual(get(web, "/metrics")[0], 404)
        self.assertEqual(get(web, "/healthz"), (200, "ok\n"))
        self.stop(server)
        server, _, said = self.serve("--web", "127.0.0.1:0", "--metrics", "127.0.0.1:0")
        web, metrics = address_of(said, "web page"), address_of(said, "metrics")
        for port, path, status in ((web, "/metrics", 404), (web, "/healthz", 200), (metrics, "/healthz", 200),
                                   (metrics, "/metrics", 200), (metrics, "/", 404), (metrics, "/api/devices", 404),
                                   (metrics, "/login", 404)):
            with self.subTest(port=port, path=path):
                self.assertEqual(get(port, path)[0], status)
        self.stop(server)

    def test_bad_metrics_and_keep_days_values_are_usage_errors(self):
        for args, message in ((["--metrics", "9464"], "--metrics is ADDR:PORT"),
                              (["--metrics", "127.0.0.1:http"], "--metrics is ADDR:PORT"),
                              (["--keep-days", "0"], "--keep-days is a whole number of days from 1"),
                              (["--keep-days", "-3"], "--keep-days is a whole number"),
                              (["--keep-days", "7d"], "--keep-days is a whole number"),
                              (["--keep-days", "36501"], "--keep-days is a whole number")):
            with self.subTest(args=args):
                _, err = self.vs("serve", "--listen", "127.0.0.1:0", *args, expect=2)
                self.assertIn(message, err)


def positions_in(path):
    with sqlite3.connect(path, timeout=60) as db:
        rows = db.execute("SELECT login, latitude FROM positions").fetchall()
    db.close()
    return rows


class Load:
    """Devices reporting at once from threads until stopped; `acked` holds
    each acknowledged report's index in the order the answers came."""

    def __init__(self, port, login, password, threads=4):
        self.port, self.login, self.password = port, login, password
        self.lock = threading.Lock()
        self.acked, self.refused = [], []
        self.next = 0
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.run) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def run(self):
        while not self.stopping.is_set():
            with self.lock:
                index = self.next
                self.next += 1
            # The index rides in the latitude: 10.000001 is report 1.
            code = report(self.port, self.login, self.password, lat="%.6f" % (10 + index / 1e6))
            with self.lock:
                (self.acked if code == "1" else self.refused).append((index, code))

    def acked_so_far(self):
        with self.lock:
            return [index for index, _ in self.acked]

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=120)


class Backup(Base):
    def test_a_backup_during_a_load_holds_every_report_acknowledged_before_it_and_restores(self):
        self.add_user("alice", "pw")
        # Many pages, so the copy takes many steps while reports commit.
        self.assertEqual(ct.tool(self.db, "append", "old", 200000, 1000, 1), 0)
        server, port, _ = self.serve()
        load = Load(port, "alice", "pw")
        try:
            wait_for(lambda: len(load.acked_so_far()) >= 100, "reports to be acknowledged")
            before = load.acked_so_far()
            copy = os.path.join(self.dir, "copy.db")
            out, _ = self.vs("backup", "--to", copy)
            self.assertIn("Copied", out)
            wait_for(lambda: len(load.acked_so_far()) >= len(before) + 50, "reports after the backup")
        finally:
            load.stop()
        self.assertEqual(load.refused, [])
        self.assertFalse(os.path.exists(copy + ".tmp"))
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        db.close()
        rows = positions_in(copy)
        kept = {round((lat - 10) * 1e6) for login, lat in rows if login == "alice"}
        self.assertEqual(set(before) - kept, set())
        self.assertEqual(sum(1 for login, _ in rows if login == "old"), 200000)
        self.stop(server)

        # Restore as the docs say: stop, put the copy in place of the store
        # (without the old -wal and -shm), start.
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.db + suffix):
                os.remove(self.db + suffix)
        shutil.copyfile(copy, self.db)
        server, port, _ = self.serve()
        self.assertEqual(report(port, "alice", "pw", lat="11.0"), "1")
        self.stop(server)
        self.assertEqual(len(positions_in(self.db)), len(rows) + 1)

    def test_refusals_name_what_to_do(self):
        cases = (
            (["--postgres", "postgresql://u:secret@db.example/vestrel", "--to", "/tmp/x.dump"], 1,
             "pg_dump --format=custom --file='/tmp/x.dump' 'postgresql://u:***@db.example/vestrel'"),
            (["--db", os.path.join(self.dir, "none.db"), "--to", os.path.join(self.dir, "b.db")], 1, "no store at"),
            (["--db", self.db], 2, "needs --to FILE"),
        )
        for args, code, message in cases:
            with self.subTest(args=args):
                _, err = self.vs("backup", *args, expect=code, db=False)
                self.assertIn(message, err)
                self.assertNotIn("secret", err)
        self.add_user("alice", "pw")
        _, err = self.vs("backup", "--to", self.db, expect=1)
        self.assertIn("names the store itself", err)


class Retention(Base):
    def test_old_positions_go_and_recent_ones_stay_while_reports_are_acknowledged(self):
        self.add_user("alice", "pw")
        now = int(time.time() * 1000)
        # 40 days ago, a row a second: many batches of the retention pass.
        old = 100000
        self.assertEqual(ct.tool(self.db, "append", "old", old, now - 40 * DAY_MS, 1000), 0)
        self.assertEqual(ct.tool(self.db, "append", "recent", 50, now - 29 * DAY_MS, 1000), 0)

        def left(login):
            with sqlite3.connect(self.db, timeout=60) as db:
                count = db.execute("SELECT count(*) FROM positions WHERE login = ?", (login,)).fetchone()[0]
            db.close()
            return count

        server, port, said = self.serve("--keep-days", "30")
        # The old rows left after each acknowledged report: a purge in small
        # transactions shows reports answered between many of its batches,
        # one long transaction shows none between its start and its end.
        seen = []
        deadline = time.monotonic() + 240
        while (not seen or seen[-1] > 0) and time.monotonic() < deadline:
            self.assertEqual(report(port, "alice", "pw"), "1")
            seen.append(left("old"))
        self.assertEqual(seen[-1], 0)
        acked_during = len(seen)
        err = self.stop(server)
        between = {count for count in seen if 0 < count < old}
        self.assertGreaterEqual(len(between), 3, seen)
        self.assertEqual(left("recent"), 50)
        self.assertEqual(left("alice"), acked_during)
        self.assertIn("removed %d positions older than 30 days" % old, said + err)


class Postgres(unittest.TestCase):
    """/healthz and a report's code 0 while the test's PostgreSQL is
    stopped, and the retention on PostgreSQL."""

    def setUp(self):
        self.url = os.environ["VESTREL_TEST_POSTGRES_URL"]
        self.pg_dir = os.environ["VESTREL_TEST_POSTGRES_DIR"]
        self.pg_script = os.environ["VESTREL_TEST_POSTGRES_SCRIPT"]
        if os.geteuid() == 0:
            # serve drops every capability, root's right to pass any folder
            # too; the test server's socket folder is closed to all but its
            # owner otherwise.
            os.chmod(os.path.join(self.pg_dir, "socket"), 0o711)
        self.dir = ct.tempfile.mkdtemp(prefix="vestrel-operations-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def psql(self, sql):
        argv = ["/usr/lib/postgresql/15/bin/psql", self.url, "-Atq", "-v", "ON_ERROR_STOP=1", "-c", sql]
        return subprocess.run(argv, check=True, stdout=subprocess.PIPE, timeout=120).stdout.decode().strip()

    def add_alice(self):
        result = ct.run(["account", "add", "alice", "--password-stdin", "--postgres", self.url], "pw\n")
        self.assertIn(result.returncode, (0, 1), result.stderr)  # 1: there from another test

    def serve(self, *extra):
        self.add_alice()
        server, port, said = ct.start_serve(None, "--postgres", self.url, *extra)
        self.addCleanup(lambda: server.poll() is None and ct.stop_serve(server))
        return server, port, said

    def test_healthz_follows_the_database_and_a_report_it_cannot_store_is_counted(self):
        server, port, said = self.serve("--metrics", "127.0.0.1:0", "--web", "127.0.0.1:0")
        metrics, web = address_of(said, "metrics"), address_of(said, "web page")
        self.assertEqual(report(port, "alice", "pw"), "1")
        for where in (metrics, web):
            self.assertEqual(get(where, "/healthz")[0], 200)
        subprocess.run([self.pg_script, "stop", self.pg_dir], check=True, timeout=120)
        try:
            for where in (metrics, web):
                self.assertEqual(get(where, "/healthz"), (503, "the store does not answer\n"))
            self.assertEqual(report(port, "alice", "pw"), "0")
            families = scrape(metrics)
            self.assertEqual(reports_by_code(families)["0"], 1)
            self.assertGreaterEqual(sample_value(families, "vestrel_store_errors", "vestrel_store_errors_total"), 1)
        finally:
            subprocess.run([self.pg_script, "start", self.pg_dir], check=True, timeout=120,
                           stdout=subprocess.DEVNULL)
        wait_for(lambda: get(metrics, "/healthz")[0] == 200 and get(web, "/healthz")[0] == 200,
                 "/healthz to answer 200 again")
        self.assertEqual(report(port, "alice", "pw"), "1")
        code, err = ct.stop_serve(server)
        self.assertEqual(code, 0, err)

    def postgres_processes(self):
        with open(os.path.join(self.pg_dir, "data", "postmaster.pid")) as f:
            postmaster = int(f.readline())
        children = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        children.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
        return [postmaster] + children

    def test_healthz_answers_503_while_the_database_is_frozen(self):
        server, _, said = self.serve("--metrics", "127.0.0.1:0")
        metrics = address_of(said, "metrics")
        self.assertEqual(get(metrics, "/healthz")[0], 200)  # leaves a pooled connection
        # Frozen, not stopped: its sockets stay open and nothing answers.
        frozen = self.postgres_processes()
        # runuser, when it started the test's server, stops itself once its
        # child is stopped, and must be woken as well.
        with open("/proc/%d/stat" % frozen[0]) as f:
            parent = int(f.read().rsplit(")", 1)[1].split()[1])
        with open("/proc/%d/comm" % parent) as f:
            woken = frozen + ([parent] if f.read().strip() == "runuser" else [])
        for pid in frozen:
            os.kill(pid, signal.SIGSTOP)
        try:
            self.assertEqual(get(metrics, "/healthz")[0], 503)
        finally:
            for pid in woken:
                os.kill(pid, signal.SIGCONT)
        wait_for(lambda: get(metrics, "/healthz")[0] == 200, "/healthz to answer 200 again")
        code, err = ct.stop_serve(server)
        self.assertEqual(code, 0, err)

    def test_retention_removes_old_positions_and_keeps_recent_ones(self):
        self.add_alice()  # makes the schema
        now = int(time.time() * 1000)
        self.psql("INSERT INTO positions(login, received_ms, latitude, longitude, speed, address) "
                  "SELECT 'ret', %d - g * 1000, 1, 2, 3, '192.0.2.1' FROM generate_series(1, 2500) g" %
                  (now - 10 * DAY_MS))
        self.psql("INSERT INTO positions(login, received_ms, latitude, longitude, speed, address) "
                  "VALUES ('ret', %d, 1, 2, 3, '192.0.2.1')" % (now - 8 * DAY_MS))
        server, _, _ = self.serve("--keep-days", "9")
        wait_for(lambda: self.psql("SELECT count(*) FROM positions WHERE login = 'ret'") == "1",
                 "the old positions to go")
        self.assertEqual(self.psql("SELECT received_ms FROM positions WHERE login = 'ret'"), str(now - 8 * DAY_MS))
        code, err = ct.stop_serve(server)
        self.assertEqual(code, 0, err)


def main():
    ct.SERVER, ct.TOOL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()

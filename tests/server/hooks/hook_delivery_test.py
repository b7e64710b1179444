#!/usr/bin/python3
"""Webhook delivery end to end: devices' reports cross a zone while the
hook's receiver is down (and vestrel-server restarts meanwhile), then slow,
then answering 500, then well. Every event arrives at least once, in order
per device, signed; the backlog drains; every report is acknowledged while
the receiver is down.

Usage: hook_delivery_test.py VESTREL_SERVER
"""
import hashlib
import hmac
import http.server
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from serve_process import Serve, command, free_port, report, wait_for  # noqa: E402

SERVER = None
SECRET = b"receiver's shared secret"
# Retries and looks at the outbox every fraction of a second, not every
# second to ten minutes.
ENV = dict(os.environ, VESTREL_SERVER_HOOK_RETRY_MS="100", VESTREL_SERVER_HOOK_RETRY_MAX_MS="800",
           VESTREL_SERVER_HOOK_POLL_MS="100")
# The zone: a circle of 200 m; reports alternate between its centre and a
# point 2 km away, so each pair of reports is one enter and one leave.
CENTRE = (48.117300, 11.516700)
AWAY = (48.135300, 11.516700)


class Receiver:
    """The hook's receiver; `mode` says how it answers: "slow" (after 1.5 s),
    "500", or "well" (204). Every request is kept, with its arrival order."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.requests = []
        self.modes = []  # (mode, count): each mode for that many requests, then the next
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with receiver.lock:
                    receiver.requests.append((dict(self.headers), body))
                    mode = receiver.next_mode()
                if mode == "slow":
                    time.sleep(1.5)
                status = 500 if mode == "500" else 204
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def next_mode(self):
        while self.modes and self.modes[0][1] == 0:
            self.modes.pop(0)
        if not self.modes:
            return "well"
        mode, count = self.modes[0]
        self.modes[0] = (mode, count - 1)
        return mode

    def start(self, modes):
        self.modes = list(modes)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def run(*args, stdin_text=None):
    return command(SERVER, *args, stdin_text=stdin_text)


def cross(port, logins, times):
    """Each device goes in and out `times` times; the count of reports
    acknowledged."""
    acknowledged = 0
    for _ in range(times):
        for point in (CENTRE, AWAY):
            for login in logins:
                acknowledged += report(port, login, "pw", point[0], point[1], 3.5)
    return acknowledged


def hook_list(db):
    return run("hook", "list", "--db", db)


def check_requests(test, requests, stored, logins):
    """Every request signed and well formed; every stored event arrived, and
    each device's in order: a later event is never sent before an earlier
    one is taken (a retry repeats the same id)."""
    seen = {}
    for headers, body in requests:
        test.assertEqual(headers["Content-Type"], "application/json")
        want = "sha256=" + hmac.new(SECRET, body, hashlib.sha256).hexdigest()
        test.assertTrue(hmac.compare_digest(headers["X-Vestrel-Signature"], want), headers)
        event = json.loads(body)
        test.assertEqual(headers["X-Vestrel-Event-Id"], str(event["id"]))
        test.assertIn(event["kind"], ("enter", "leave"))
        test.assertEqual(event["zone"]["name"], "Depot")
        seen.setdefault(event["login"], []).append(event["id"])
    for login in logins:
        want = [i for i, who in stored if who == login]
        got = seen.get(login, [])
        test.assertEqual(sorted(set(got)), want, login)
        test.assertEqual(got, sorted(got), login)


class HookDelivery(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vestrel-hooks-")
        self.db = os.path.join(self.dir, "store.db")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_every_event_arrives_signed_in_order_per_device_through_outage_restart_slowness_and_errors(self):
        logins = ["alice", "bob", "carol"]
        for login in logins:
            run("account", "add", login, "--password-stdin", "--db", self.db, stdin_text="pw\n")
        run("zone", "add", "Depot", "--circle", "%f,%f,200" % CENTRE, "--db", self.db)
        port = free_port()
        run("hook", "add", "http://127.0.0.1:%d/events" % port, "--secret-stdin", "--db", self.db,
            stdin_text=SECRET.decode() + "\n")

        # Down: nothing listens on the hook's port. Every report is still
        # acknowledged, and the events wait in the outbox.
        serve = Serve(SERVER, self.db, env=ENV)
        sent = 2 * len(logins) * 4
        self.assertEqual(cross(serve.port, logins, 4), sent)
        wait_for("the first failure", lambda: "last error: -" not in hook_list(self.db))
        # A restart during the outage loses no pending event.
        code, err = serve.stop()
        self.assertEqual(code, 0, err)
        serve = Serve(SERVER, self.db, env=ENV)
        self.assertEqual(cross(serve.port, logins, 3), 2 * len(logins) * 3)

        with sqlite3.connect(self.db) as db:
            stored = db.execute("SELECT id, login FROM events ORDER BY id").fetchall()
        self.assertGreaterEqual(len(stored), 2 * len(logins) * 6)
        backlog = int(re.search(r"backlog: (\d+)", hook_list(self.db)).group(1))
        self.assertEqual(backlog, len(stored))

        # Back: slow at first, then failing, then well.
        receiver = Receiver(port)
        receiver.start([("slow", 4), ("500", 6)])
        try:
            listing = wait_for("the backlog drained", lambda: "backlog: 0" in hook_list(self.db) and hook_list(self.db),
                               timeout=180)
            code, err = serve.stop()
            self.assertEqual(code, 0, err)
        finally:
            receiver.stop()
        self.assertIn("last success: 2", listing)

        with receiver.lock:
            requests = list(receiver.requests)
        self.assertGreater(len(requests), len(stored))  # the 500s were tried again
        check_requests(self, requests, stored, logins)


class HookDeliveryOnPostgres(unittest.TestCase):
    """Two instances on one PostgreSQL (the test's own, from
    postgres_test_server.sh), both delivering: every event arrives, and a
    device's in order, though either instance may post it."""

    def test_two_instances_deliver_every_event_each_devices_in_order(self):
        url = os.environ.get("VESTREL_TEST_POSTGRES_URL", "")
        self.assertTrue(url, "run through tests/server/store/postgres/postgres_test_server.sh run")
        work = tempfile.mkdtemp(prefix="vestrel-hooks-pg-")
        self.addCleanup(shutil.rmtree, work, True)
        # As root, serve runs as the test server's user, the one that may
        # reach its socket; the key that hook add makes in this folder is
        # then that user's too.
        user = None
        if os.geteuid() == 0:
            user = "postgres"
            shutil.chown(work, user)
        store = ["--postgres", url]
        key = ["--hook-key", os.path.join(work, "hook-key")]
        logins = ["alice", "bob", "carol", "dave"]
        for login in logins:
            run("account", "add", login, "--password-stdin", *store, stdin_text="pw\n")
        run("zone", "add", "Depot", "--circle", "%f,%f,200" % CENTRE, *store)
        port = free_port()
        run("hook", "add", "http://127.0.0.1:%d/events" % port, "--secret-stdin", *store, *key,
            stdin_text=SECRET.decode() + "\n")
        receiver = Receiver(port)
        receiver.start([("500", 8)])
        first = Serve(SERVER, None, *store, *key, env=ENV, user=user)
        second = Serve(SERVER, None, *store, *key, env=ENV, user=user)
        try:
            # Each device's reports alternate between the instances.
            sent = acknowledged = 0
            for _ in range(4):
                for index, point in enumerate((CENTRE, AWAY)):
                    for login in logins:
                        port_of = (first, second)[(index + logins.index(login)) % 2].port
                        acknowledged += report(port_of, login, "pw", point[0], point[1], 3.5)
                        sent += 1
            self.assertEqual(acknowledged, sent)
            wait_for("the backlog drained", lambda: "backlog: 0" in run("hook", "list", *store), timeout=180)
        finally:
            for serve in (first, second):
                code, err = serve.stop()
                self.assertEqual(code, 0, err)
            receiver.stop()
        rows = subprocess.run(["psql", url, "-Atc", "SELECT id, login FROM events ORDER BY id"],
                              stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode().split()
        stored = [(int(row.split("|")[0]), row.split("|")[1]) for row in rows]
        self.assertEqual(len(stored), 2 * 4 * len(logins))
        with receiver.lock:
            requests = list(receiver.requests)
        check_requests(self, requests, stored, logins)

def main():
    global SERVER
    SERVER = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()

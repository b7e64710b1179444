#!/usr/bin/python3
"""vestrel-server's commands, run as a user runs them, on real SQLite files.

Usage: commands_test.py VESTREL_SERVER STORE_TOOL [unittest arguments]
"""
import http.client
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import termios
import time
import unittest

# The device's request, shared with the other server tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from serve_process import post_report  # noqa: E402

SERVER = None
TOOL = None
DAY_MS = 86400000
# 2026-12-01T00:00:00Z
DEC_1 = 1796083200000


def run(args, stdin_text=None, cwd=None, env=None, db=None):
    """Runs vestrel-server with `args` (and --db when given), detached from
    any terminal, so that only --password-stdin can give a password, and
    with the usual umask 022 of a shell."""
    argv = [SERVER] + list(args)
    if db is not None:
        argv += ["--db", db]
    return subprocess.run(argv, input=(stdin_text or "").encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=cwd, env=env, timeout=120,
                          start_new_session=True, umask=0o022)


def file_mode(path):
    return os.stat(path).st_mode & 0o777


def tool(*args):
    return subprocess.run([TOOL] + [str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300).returncode


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vestrel-commands-")
        self.db = os.path.join(self.dir, "test.db")
        self.outputs = []

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def vs(self, *args, stdin_text=None, expect=0, db=True):
        result = run(args, stdin_text, db=self.db if db else None)
        self.outputs.append(result.stdout + result.stderr)
        self.assertEqual(result.returncode, expect,
                         f"{args}: {result.stdout.decode()} {result.stderr.decode()}")
        return result.stdout.decode(), result.stderr.decode()

    def assert_no_secret(self, secrets):
        stored = b""
        for name in os.listdir(self.dir):
            with open(os.path.join(self.dir, name), "rb") as f:
                stored += f.read()
        for secret in secrets:
            self.assertNotIn(secret.encode(), stored)
            for output in self.outputs:
                self.assertNotIn(secret.encode(), output)

    def add_user(self, login, password, *extra):
        self.vs("account", "add", login, "--password-stdin", *extra, stdin_text=password + "\n")


class CommandLineErrors(Base):
    def test_bad_command_lines_are_usage_errors_with_one_line(self):
        open(self.db, "wb").close()
        rows = [
            ([], "Usage: vestrel-server COMMAND"),
            (["frobnicate"], "unknown command frobnicate"),
            (["account"], "needs a command"),
            (["account", "rename", "x"], "unknown command rename"),
            (["account", "add"], "needs a login"),
            (["account", "add", "a", "b"], "takes one login"),
            (["account", "add", "x", "--bogus"], "unknown option --bogus"),
            (["account", "add", "x", "--password", "hunter2"], "unknown option --password"),
            (["account", "add", "x", "--admin=yes"], "--admin takes no value"),
            (["account", "add", "", "--password-stdin"], "1 to 64 bytes"),
            (["account", "add", "a" * 65, "--password-stdin"], "1 to 64 bytes"),
            (["account", "add", "tab\there", "--password-stdin"], "control characters"),
            (["account", "add", "del\x7f", "--password-stdin"], "control characters"),
            (["account", "add", b"caf\xe9", "--password-stdin"], "UTF-8"),
            (["account", "add", b"\xc0\xafx", "--password-stdin"], "UTF-8"),      # overlong '/'
            (["account", "add", b"\xed\xa0\x80x", "--password-stdin"], "UTF-8"),  # a surrogate
            (["account", "add", b"ab\xe2\x82", "--password-stdin"], "UTF-8"),     # cut short
            (["account", "del", "x"], "one of --keep-positions and --remove-positions"),
            (["account", "del", "x", "--keep-positions", "--remove-positions"], "one of"),
            (["account", "list", "extra"], "takes no login"),
            (["account", "list", "--db"], "--db needs a value"),
            (["account", "list", "--db", "a", "--postgres", "postgresql://h/d"], "two stores"),
            (["account", "list", "--db", "a", "--db", "b"], "--db is given twice"),
            (["export", "--from", "2026-12-01", "--to", "2026-12-02", "--format", "csv"], "needs --login"),
            (["export", "--login", "a", "--to", "2026-12-02", "--format", "csv"], "needs --from"),
            (["export", "--login", "a", "--from", "2026-12-01", "--format", "csv"], "needs --to"),
            (["export", "--login", "a", "--from", "2026-12-01", "--to", "2026-12-02"], "needs --format"),
            (["export", "--login", "a", "--from", "2026-02-30", "--to", "2026-03-02", "--format", "gpx"], "--from is not a time"),
            (["export", "--login", "a", "--from", "2026-02-01", "--to", "noon", "--format", "gpx"], "--to is not a time"),
            (["export", "--login", "a", "--from", "2026-12-01", "--to", "2026-12-02", "--format", "kml"], "--format is gpx, geojson, csv, summary, events or events-geojson"),
            (["export", "--login", "a", "--from", "2026-12-03", "--to", "2026-12-02T23:00Z", "--format", "csv"], "--to is before --from"),
            (["serve", "--silent-after", "0"], "--silent-after is a number from 1"),
            (["serve", "--zone-hysteresis", "-5"], "--zone-hysteresis is a number from 0"),
            (["serve", "--speed-limit", "fast"], "--speed-limit is a number from 0"),
            (["serve", "--speed-limit", "1e3"], "--speed-limit is a number from 0"),
            (["purge"], "needs --before"),
            (["purge", "--before", "yesterday"], "--before is not a day"),
            (["purge", "--before", "2026-12-01", "--login", ""], "--login needs a login"),
            (["migrate", "now"], "unexpected now"),
            (["serve", "--listen", "localhost"], "--listen is ADDR:PORT"),
            (["serve", "--listen", "127.0.0.1:65536"], "--listen is ADDR:PORT"),
            (["serve", "--listen", "::1:80"], "--listen is ADDR:PORT"),
            (["serve", "--web", "everywhere"], "--web is ADDR:PORT or none"),
            (["serve", "--web", "::1:8080"], "--web is ADDR:PORT or none"),
            (["serve", "--tiles", "ftp://tiles/{z}/{x}/{y}.png"], "--tiles is an http(s) URL"),
            (["serve", "--tiles", "https://tiles/{z}/{x}.png"], "--tiles is an http(s) URL"),
            # Refused here, as the page would refuse it when it starts.
            (["serve", "--tiles", "https://tiles\"x/{z}/{x}/{y}.png"], "--tiles is an http(s) URL"),
            (["serve", "--tiles", "https://a.{s}.org/{z}/{x}/{y}.png"], "--tiles is an http(s) URL"),
            (["serve", "--run-as", ""], "--run-as needs a user name"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                result = subprocess.run([SERVER] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=self.dir, timeout=120, start_new_session=True)
                self.assertEqual(result.returncode, 2, result.stderr)
                err = result.stderr.decode(errors="replace")
                self.assertIn(message, err)
                if args:
                    self.assertEqual(err.count("\n"), 1, err)  # one line
                self.assertEqual(result.stdout, b"")
        # Nothing above made a database or wrote one.
        self.assertEqual(os.listdir(self.dir), ["test.db"])
        self.assertEqual(os.path.getsize(self.db), 0)

    def test_failures_say_why_and_exit_1(self):
        missing = os.path.join(self.dir, "missing.db")
        result = run(["account", "list", "--db", missing])
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"no database at " + missing.encode(), result.stderr)
        self.assertFalse(os.path.exists(missing))  # not created by a command that only reads
        for args in (["purge", "--before", "2026-12-01"],
                     ["export", "--login", "a", "--from", "2026-12-01", "--to", "2026-12-02", "--format", "csv"],
                     ["account", "lock", "a"], ["migrate"]):
            with self.subTest(args=args):
                self.assertEqual(run(args + ["--db", missing]).returncode, 1)
                self.assertFalse(os.path.exists(missing))

        self.add_user("alice", "pw")
        rows = [
            (["account", "add", "alice", "--password-stdin"], "pw2\n", "an account alice exists already"),
            (["account", "passwd", "ghost", "--password-stdin"], "pw\n", "no account ghost"),
            (["account", "lock", "ghost"], "", "no account ghost"),
            (["account", "unlock", "ghost"], "", "no account ghost"),
            (["account", "del", "ghost", "--keep-positions"], "", "no account ghost"),
            (["export", "--login", "ghost", "--from", "2026-12-01", "--to", "2026-12-02", "--format", "csv"], "",
             "no account ghost"),
            (["export", "--login", "alice", "--from", "2026-12-01", "--to", "2026-12-02", "--format", "csv",
              "--output", os.path.join(self.dir, "no-such-dir", "x")], "",
             "no-such-dir/x.partial: No such file or directory"),
            (["account", "add", "bob", "--password-stdin"], "", "no password given"),
            (["account", "add", "bob", "--password-stdin"], "\n", "the password is empty"),
            (["account", "add", "bob", "--password-stdin"], "\r\n", "the password is empty"),
            (["account", "add", "bob", "--password-stdin"], "x" * 1025 + "\n", "longer than 1024 bytes"),
            (["account", "passwd", "alice", "--password-stdin"], "\n", "the password is empty"),
            # No terminal (the process has none) and no --password-stdin.
            (["account", "add", "bob"], "pw\n", "no terminal to type the password on"),
            (["account", "passwd", "alice"], "pw\n", "no terminal to type the password on"),
        ]
        # Another connection holds the database open, as a running server
        # does: closing the store then meets a busy lock, and that must not
        # change the reason given.
        held = sqlite3.connect(self.db)
        held.execute("SELECT count(*) FROM accounts").fetchall()
        try:
            for args, stdin_text, message in rows:
                with self.subTest(args=args, stdin=stdin_text[:8]):
                    result = run(args, stdin_text, db=self.db)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(message, result.stderr.decode())
                    self.assertEqual(result.stderr.decode().count("\n"), 1)
        finally:
            held.close()
        out, _ = self.vs("account", "list")
        self.assertNotIn("bob", out)
        self.assertEqual(tool(self.db, "verify", "alice", "pw"), 0)  # the failed passwd changed nothing

        # A failed first account leaves no new database behind.
        fresh = os.path.join(self.dir, "fresh.db")
        self.assertEqual(run(["account", "add", "bob", "--password-stdin"], "\n", db=fresh).returncode, 1)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("fresh")), [])
        # Output that cannot be written is a failure, not a silent success.
        with open(os.open("/dev/full", os.O_WRONLY), "wb") as full:  # never created if missing
            result = subprocess.run([SERVER, "account", "list", "--db", self.db], stdout=full, stderr=subprocess.PIPE,
                                    timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot write standard output", result.stderr)

    def test_help_of_every_command(self):
        for args in (["--help"], ["-h"], ["serve", "--help"], ["account", "--help"], ["account", "add", "--help"],
                     ["account", "del", "--help"], ["export", "--help"], ["purge", "--help"], ["migrate", "--help"]):
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(b"Usage: vestrel-server"), result.stdout)
        version = run(["--version"])
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^vestrel-server \d+\.\d+")


class Accounts(Base):
    def test_a_new_database_is_readable_by_its_owner_only(self):
        # It holds password hashes and every position.
        self.add_user("alice", "pw")
        self.assertEqual(file_mode(self.db), 0o600)

    def test_accounts_from_add_to_del(self):
        password = "s3cret pw&=+%\"'"
        self.add_user("alice", password)
        self.add_user("bob", "bobs-own-pw", "--admin")
        self.assertEqual(tool(self.db, "verify", "alice", password), 0)
        self.assertEqual(tool(self.db, "verify", "alice", password[:-1]), 1)
        tool(self.db, "append", "alice", 3, DEC_1, 60000)

        out, _ = self.vs("account", "list")
        lines = out.splitlines()
        self.assertEqual(lines[0].split(),
                         ["LOGIN", "LOCKED", "ADMIN", "INTERVAL", "SIDE", "CREATED", "LAST", "REPORT"])
        rows = {line.split()[0]: line.split() for line in lines[1:]}
        self.assertEqual(rows["alice"][1:5], ["no", "no", "30s", "NE"])
        self.assertEqual(rows["alice"][6], "2026-12-01T00:02:00.000Z")
        self.assertEqual(rows["bob"][1:3], ["no", "yes"])
        self.assertEqual(rows["bob"][6], "-")
        self.assertRegex(rows["bob"][5], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

        self.vs("account", "lock", "alice")
        self.assertEqual(self.list_row("alice")[1], "yes")
        self.vs("account", "unlock", "alice")
        self.assertEqual(self.list_row("alice")[1], "no")

        self.vs("account", "passwd", "alice", "--password-stdin", stdin_text="a new one\n")
        self.assertEqual(tool(self.db, "verify", "alice", "a new one"), 0)
        self.assertEqual(tool(self.db, "verify", "alice", password), 1)

        # Deleting keeps the positions only when asked to.
        tool(self.db, "append", "bob", 2, DEC_1, 60000)
        export = ["export", "--from", "2026-12-01", "--to", "2026-12-01", "--format", "csv", "--login"]
        self.vs("account", "del", "alice", "--keep-positions")
        out, _ = self.vs(*export, "alice")
        self.assertEqual(len(out.splitlines()), 1 + 3)
        self.vs("account", "del", "bob", "--remove-positions")
        self.vs(*export, "bob", expect=1)
        out, _ = self.vs("account", "list")
        self.assertEqual(out.splitlines()[1:], [])

        self.assert_no_secret([password, "a new one", "bobs-own-pw"])

    def test_interval_and_hemisphere_are_set_on_add_and_changed_by_set(self):
        self.add_user("cape", "pw", "--interval", "120", "--hemisphere", "s")
        self.assertEqual(self.list_row("cape")[3:5], ["120s", "SE"])
        # set changes only what it is given; the old name user works too.
        out, _ = self.vs("user", "set", "cape", "--meridian", "W")
        self.assertIn("interval 120 s, hemisphere S, meridian W", out)
        self.assertEqual(self.list_row("cape")[3:5], ["120s", "SW"])
        self.vs("account", "set", "cape", "--interval", "5", "--hemisphere", "N")
        self.assertEqual(self.list_row("cape")[3:5], ["5s", "NW"])
        for bad in (["--interval", "0"], ["--interval", "30s"], ["--interval", "86401"], ["--hemisphere", "E"],
                    ["--meridian", "South"], []):
            _, err = self.vs("account", "set", "cape", *bad, expect=2)
            self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.vs("account", "add", "x", "--password-stdin", "--interval", "-1", stdin_text="pw\n", expect=2)
        self.vs("account", "set", "nobody", "--interval", "60", expect=1)
        self.assertEqual(self.list_row("cape")[3:5], ["5s", "NW"])

    def list_row(self, login):
        out, _ = self.vs("account", "list")
        return [line.split() for line in out.splitlines() if line.split()[0] == login][0]

    def test_a_login_longer_than_the_client_sends_is_taken_with_a_note(self):
        login = "ü" * 20  # 40 bytes
        _, err = self.vs("account", "add", login, "--password-stdin", stdin_text="pw\n")
        self.assertIn("at most 35 bytes", err)
        self.vs("account", "add", "x" * 64, "--password-stdin", stdin_text="pw\n")
        self.assertEqual(tool(self.db, "verify", login, "pw"), 0)

    def test_default_database_is_in_the_state_directory_or_here(self):
        here = os.path.join(self.dir, "here")
        state = os.path.join(self.dir, "state")
        os.mkdir(here)
        os.mkdir(state)
        env = dict(os.environ)
        env.pop("STATE_DIRECTORY", None)
        result = run(["account", "add", "a", "--password-stdin"], "pw\n", cwd=here, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(here, "vestrel-server.db")))
        env["STATE_DIRECTORY"] = state + ":" + os.path.join(self.dir, "other")
        result = run(["account", "add", "b", "--password-stdin"], "pw\n", cwd=here, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tool(os.path.join(state, "vestrel-server.db"), "verify", "b", "pw"), 0)
        self.assertEqual(tool(os.path.join(here, "vestrel-server.db"), "verify", "b", "pw"), 2)


class Terminal(Base):
    """The password typed on a terminal: asked twice, never echoed."""

    def converse(self, args, answers):
        """Runs vestrel-server on a new terminal, answers each prompt in
        turn, and gives its exit code and everything the terminal showed."""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execv(SERVER, [SERVER] + args + ["--db", self.db])
            finally:
                os._exit(127)
        seen = b""
        answered = 0
        prompts = [b"New password for", b"Again: "]
        deadline = time.monotonic() + 120
        try:
            while time.monotonic() < deadline:
                asked = sum(seen.count(prompt) for prompt in prompts)
                if answered < len(answers) and asked > answered:
                    os.write(fd, answers[answered].encode() + b"\n")
                    answered += 1
                ready, _, _ = select.select([fd], [], [], 1.0)
                if not ready:
                    continue
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the child has ended and closed the terminal
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            os.close(fd)
        _, status = os.waitpid(pid, 0)
        self.outputs.append(seen)
        return os.waitstatus_to_exitcode(status), seen.decode(errors="replace")

    def test_typed_twice_with_echo_off(self):
        code, seen = self.converse(["account", "add", "carol"], ["typed-secret", "typed-secret"])
        self.assertEqual(code, 0, seen)
        self.assertIn("New password for carol: ", seen)
        self.assertIn("Again: ", seen)
        self.assertIn("Added account carol", seen)
        self.assertNotIn("typed-secret", seen)
        self.assertEqual(tool(self.db, "verify", "carol", "typed-secret"), 0)

        self.assertIn("Created the database", seen)

        code, seen = self.converse(["account", "passwd", "carol"], ["second-one", "second-one"])
        self.assertEqual(code, 0, seen)
        self.assertNotIn("second-one", seen)
        self.assertEqual(tool(self.db, "verify", "carol", "second-one"), 0)
        self.assert_no_secret(["typed-secret", "second-one"])

    def test_an_interrupt_at_the_prompt_gives_the_echo_back(self):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execv(SERVER, [SERVER, "account", "add", "erin", "--db", self.db])
            finally:
                os._exit(127)
        try:
            seen = b""
            deadline = time.monotonic() + 120
            while b"New password for" not in seen and time.monotonic() < deadline:
                if select.select([fd], [], [], 1.0)[0]:
                    seen += os.read(fd, 4096)
            self.assertIn(b"New password for", seen)
            self.assertFalse(termios.tcgetattr(fd)[3] & termios.ECHO)  # off while asking
            os.write(fd, b"half-typ\x03")  # Ctrl-C, as the terminal's interrupt character
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), -signal.SIGINT)
            self.assertTrue(termios.tcgetattr(fd)[3] & termios.ECHO)  # and on again
        finally:
            os.close(fd)
        self.assertEqual(tool(self.db, "verify", "erin", "half-typ"), 2)  # no account was made

    def test_two_different_or_empty_passwords_change_nothing(self):
        code, seen = self.converse(["account", "add", "dave"], ["one", "other"])
        self.assertEqual(code, 1, seen)
        self.assertIn("the two passwords differ", seen)
        code, seen = self.converse(["account", "add", "dave"], ["", ""])
        self.assertEqual(code, 1, seen)
        self.assertIn("the password is empty", seen)
        self.assertEqual(tool(self.db, "verify", "dave", "one"), 2)  # no such account


class OldNames(Base):
    def test_old_names_are_taken_with_a_warning_until_the_next_release(self):
        def fresh_store(name):
            """A store of its own: alice with a day of positions."""
            db = os.path.join(self.dir, name + ".db")
            run(["account", "add", "alice", "--password-stdin"], "pw\n", db=db)
            tool(db, "append", "alice", 20, DEC_1, DAY_MS // 5)
            return db

        export = ["--from", "2026-12-01", "--to", "2026-12-04", "--format", "csv"]
        # old spelling, new spelling, the rest of the command line, the exit status
        rows = [
            ("--user", "--login", ["export"], export, 0),
            ("--user", "--login", ["purge"], ["--before", "2026-12-02"], 0),
            ("--user", "--run-as", ["serve"], [], 2),  # an empty name, refused under the new name
        ]
        for old, new, command, rest, status in rows:
            with self.subTest(command=command):
                value = "" if status else "alice"
                old_run = run(command + [old, value] + rest, db=fresh_store(command[0] + "-old"))
                self.assertEqual(old_run.returncode, status, old_run.stderr)
                err = old_run.stderr.decode()
                self.assertIn(f"warning: {old} is now {new}; the old name goes in the next release", err)
                if status:
                    self.assertIn(f"{new} needs a user name", err)
                    continue
                new_run = run(command + [new, value] + rest, db=fresh_store(command[0] + "-new"))
                self.assertEqual(new_run.returncode, 0, new_run.stderr)
                self.assertNotIn(b"warning", new_run.stderr)
                self.assertEqual(old_run.stdout, new_run.stdout)
                self.assertIn(b"alice", old_run.stdout)
        # The command's old name.
        db = fresh_store("command")
        old_run, new_run = run(["user", "list"], db=db), run(["account", "list"], db=db)
        self.assertEqual((old_run.returncode, new_run.returncode), (0, 0), old_run.stderr)
        self.assertIn(b"warning: the command user is now account; the old name goes in the next release",
                      old_run.stderr)
        self.assertNotIn(b"warning", new_run.stderr)
        self.assertEqual(old_run.stdout, new_run.stdout)
        self.assertIn(b"alice", old_run.stdout)
        # Both spellings at once are one option given twice.
        both = run(["export", "--user", "alice", "--login", "alice"] + export, db=fresh_store("both"))
        self.assertEqual(both.returncode, 2)
        self.assertIn(b"--login is given twice", both.stderr)


class Purge(Base):
    def test_purge_by_date_and_user(self):
        self.add_user("alice", "pw")
        self.add_user("bob", "pw")
        # Five a day, 2026-12-01 .. 2026-12-04, for each.
        for login in ("alice", "bob"):
            tool(self.db, "append", login, 20, DEC_1, DAY_MS // 5)
        out, _ = self.vs("purge", "--before", "2026-12-03", "--login", "alice")
        self.assertIn("Removed 10 positions received before 2026-12-03T00:00:00.000Z by alice", out)
        out, _ = self.vs("purge", "--before", "2026-12-03", "--login", "alice")
        self.assertIn("Removed 0 positions", out)
        # A time with an offset: 2026-12-02T01:00+01:00 is midnight UTC.
        out, _ = self.vs("purge", "--before", "2026-12-02T01:00+01:00")
        self.assertIn("Removed 5 positions", out)  # bob's first day; alice has none left then

        def remaining(login):
            out, _ = self.vs("export", "--login", login, "--from", "2026-11-01", "--to", "2026-12-31",
                             "--format", "csv")
            return [row.split(",")[0] for row in out.splitlines()[1:]]

        self.assertEqual(len(remaining("alice")), 10)
        self.assertEqual(min(remaining("alice")), "2026-12-03T00:00:00.000Z")
        self.assertEqual(len(remaining("bob")), 15)
        self.assertEqual(min(remaining("bob")), "2026-12-02T00:00:00.000Z")

    def test_an_unknown_login_is_refused_as_export_refuses_it(self):
        self.add_user("alice", "pw")
        tool(self.db, "append", "alice", 10, DEC_1, DAY_MS // 5)
        _, err = self.vs("purge", "--before", "2026-12-31", "--login", "alcie", expect=1)
        self.assertIn("no account alcie, and no positions of it before 2026-12-31", err)
        # A deleted account's positions are still its own to purge.
        self.vs("account", "del", "alice", "--keep-positions")
        out, _ = self.vs("purge", "--before", "2026-12-02", "--login", "alice")
        self.assertIn("Removed 5 positions", out)
        # Before its first position there is nothing of it.
        _, err = self.vs("purge", "--before", "2026-12-01", "--login", "alice", expect=1)
        self.assertIn("no account alice", err)


class SummaryExport(Base):
    def test_the_summary_has_a_row_per_account_and_then_the_stops(self):
        self.add_user("walker", "pw")
        self.add_user("idle", "pw")
        # 11 positions a minute apart, each about 112 m on from the one
        # before (the tool's line), speeds 0.0 to 1.0.
        tool(self.db, "append", "walker", 11, DEC_1, 60000)
        day = ["--from", "2026-12-01", "--to", "2026-12-01", "--format", "summary"]
        out, _ = self.vs("export", *day)
        head, stops = out.split("\r\n\r\n")
        rows = [line.split(",") for line in head.split("\r\n")]
        self.assertEqual(rows[0], ["login", "from", "to", "positions", "distance_m", "moving_s", "stopped_s",
                                   "max_speed_kn", "avg_speed_kn", "stops"])
        by_login = {row[0]: row[1:] for row in rows[1:]}
        self.assertEqual(sorted(by_login), ["idle", "walker"])
        self.assertEqual(by_login["idle"], ["2026-12-01T00:00:00.000Z", "2026-12-02T00:00:00.000Z", "0", "0.0",
                                            "0", "0", "0.00", "0.00", "0"])
        walker = by_login["walker"]
        self.assertEqual((walker[2], walker[4:8], walker[8]), ("11", ["600", "0", "1.00", walker[7]], "0"))
        self.assertTrue(1100 < float(walker[3]) < 1150, walker)
        self.assertEqual(stops, "login,arrival,departure,duration_s,lat,lon\r\n")

        # Within 1000 m of the first for 8 minutes (the 9th is 1010 m away).
        out, _ = self.vs("export", "--login", "walker", *day, "--stop-minutes", "5", "--stop-metres", "1000")
        head, stops = out.split("\r\n\r\n")
        self.assertEqual([row.split(",")[0] for row in head.split("\r\n")[1:]], ["walker"])
        self.assertEqual(head.split("\r\n")[1].split(",")[5:7], ["120", "480"])
        self.assertEqual(stops.split("\r\n")[1],
                         "walker,2026-12-01T00:00:00.000Z,2026-12-01T00:08:00.000Z,480,47.500000,8.500000")
        for bad in (["--stop-minutes", "0"], ["--stop-metres", "x"]):
            self.vs("export", *day, *bad, expect=2)
        self.vs("export", "--login", "walker", "--from", "2026-12-01", "--to", "2026-12-01", "--format", "csv",
                "--stop-minutes", "3", expect=2)


class Migrate(Base):
    def test_a_first_version_database_is_upgraded_in_place(self):
        self.assertEqual(tool(self.db, "make-version", 1), 0)
        # What the first version kept: an account and a position.
        import sqlite3
        with sqlite3.connect(self.db) as db:
            db.execute("INSERT INTO accounts(login, password_hash, locked, created_ms) VALUES ('old', 'x', 0, ?)",
                       (DEC_1,))
            db.execute("INSERT INTO positions(login, received_ms, latitude, longitude, speed, address) "
                       "VALUES ('old', ?, 47.5, 8.5, 3.5, '192.0.2.9')", (DEC_1 + 5,))
        db.close()
        _, err = self.vs("account", "list", expect=1)
        self.assertIn("vestrel-server migrate", err)
        out, _ = self.vs("migrate")
        self.assertRegex(out, r"upgraded the schema from version 1 to version \d+\.")
        out, _ = self.vs("account", "list")
        self.assertEqual(out.splitlines()[1].split()[:3], ["old", "no", "no"])
        out, _ = self.vs("export", "--login", "old", "--from", "2026-12-01", "--to", "2026-12-01", "--format", "csv")
        self.assertEqual(out.splitlines()[1], "2026-12-01T00:00:00.005Z,old,47.5,8.5,3.5,192.0.2.9")
        out, _ = self.vs("migrate")
        self.assertRegex(out, r"schema version \d+, the current one; nothing to do")


def serve_argv(db, *extra, listen="127.0.0.1:0"):
    """`db` None: the store is in `extra` (--postgres URL)."""
    argv = [SERVER, "serve", "--listen", listen] + (["--db", db] if db else []) + list(extra)
    if "--web" not in extra:
        argv += ["--web", "none"]
    if os.geteuid() == 0:
        argv += ["--run-as", "root"]  # started as root it drops to --run-as; stay the owner of the files
    return argv


def start_serve(db, *extra, env=None, argv=None):
    """Starts serve (on `argv` when given); gives the process, its report
    port and what it said on standard error up to its start line."""
    server = subprocess.Popen(argv or serve_argv(db, *extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              umask=0o022, env=env)
    line = b""
    deadline = time.monotonic() + 60
    while b"reports on port" not in line and time.monotonic() < deadline:
        ready, _, _ = select.select([server.stderr], [], [], 1.0)
        if ready:
            chunk = os.read(server.stderr.fileno(), 4096)
            if not chunk:
                break
            line += chunk
    match = re.search(rb"reports on port (\d+)", line)
    if match is None:
        server.kill()
        server.communicate(timeout=60)
        raise AssertionError("serve did not start: %r" % line)
    return server, int(match.group(1)), line.decode()


def stop_serve(server):
    server.send_signal(signal.SIGTERM)
    _, err = server.communicate(timeout=60)
    return server.returncode, err.decode()


def report_result(port, login, password, lat, lon, speed):
    body = ("v=1.1&l=%s&p=%s&lat=%s&lon=%s&s=%s" % (login, password, lat, lon, speed)).encode()
    return post_report(port, body)[-1:]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def web_get(port, path, cookie=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("GET", path, headers={"Cookie": "vestrel_session=" + cookie} if cookie else {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def web_login(port, login, password):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("POST", "/api/login", body=json.dumps({"login": login, "password": password}),
                       headers={"Content-Type": "application/json", "Origin": "http://127.0.0.1:%d" % port})
    response = connection.getresponse()
    response.read()
    connection.close()
    match = re.match(r"vestrel_session=([0-9a-f]{64});", response.getheader("Set-Cookie") or "")
    if response.status != 200 or not match:
        raise AssertionError("login of %s: %d" % (login, response.status))
    return match.group(1)


class Serve(Base):
    """serve's options reach the listener: a report taken on the address
    asked for is in the store that export reads."""

    def test_the_accounts_hemisphere_signs_its_reports_in_the_store_the_api_and_exports(self):
        self.add_user("north", "pw")
        self.add_user("cape", "pw", "--hemisphere", "S")
        self.add_user("andes", "pw", "--hemisphere", "S", "--meridian", "W", "--admin")
        self.add_user("azores", "pw")
        web_port = free_port()
        server, port, _ = start_serve(self.db, "--web", "127.0.0.1:%d" % web_port, "--tiles", "none")
        try:
            # The live stream of the admin, open before the reports.
            cookie = web_login(web_port, "andes", "pw")
            live = http.client.HTTPConnection("127.0.0.1", web_port, timeout=60)
            live.request("GET", "/api/live", headers={"Cookie": "vestrel_session=" + cookie})
            stream = live.getresponse()
            self.assertEqual(stream.readline(), b"retry: 2000\n")
            self.assertEqual(report_result(port, "north", "pw", "48.1173", "11.5167", "1"), b"1")
            self.assertEqual(report_result(port, "cape", "pw", "33.9249", "18.4241", "2"), b"1")
            self.assertEqual(report_result(port, "andes", "pw", "33.4489", "70.6693", "3"), b"1")
            # Set after a report: that one keeps its sign, the next takes the new one.
            self.assertEqual(report_result(port, "azores", "pw", "37.7412", "25.6756", "4"), b"1")
            self.vs("account", "set", "azores", "--meridian", "W")
            self.assertEqual(report_result(port, "azores", "pw", "37.7412", "25.6756", "5"), b"1")
            # A device already known is checked with no hash, on another path.
            self.assertEqual(report_result(port, "cape", "pw", "33.9250", "18.4242", "6"), b"1")
            expected = {"north": [(48.1173, 11.5167)], "cape": [(-33.9249, 18.4241), (-33.9250, 18.4242)],
                        "andes": [(-33.4489, -70.6693)], "azores": [(37.7412, 25.6756), (37.7412, -25.6756)]}

            with sqlite3.connect(self.db, timeout=60) as db:
                stored = db.execute("SELECT login, latitude, longitude FROM positions ORDER BY id").fetchall()
            db.close()
            by_login = {}
            for login, lat, lon in stored:
                by_login.setdefault(login, []).append((lat, lon))
            self.assertEqual(by_login, expected)

            events = []
            while len(events) < 6:
                line = stream.readline()
                self.assertTrue(line, "the live stream ended")
                if line.startswith(b"data: {"):
                    event = json.loads(line[6:])
                    events.append((event["login"], (event["lat"], event["lon"])))
            live.close()
            self.assertEqual(sorted(events), sorted((login, point) for login, points in expected.items()
                                                    for point in points))
            status, data = web_get(web_port, "/api/devices", cookie)
            self.assertEqual(status, 200, data)
            devices = {d["login"]: d for d in json.loads(data)["devices"]}
            for login, points in expected.items():
                self.assertEqual((devices[login]["last"]["lat"], devices[login]["last"]["lon"]), points[-1])
            self.assertEqual((devices["andes"]["hemisphere"], devices["andes"]["meridian"]), ("S", "W"))
            self.assertEqual((devices["north"]["hemisphere"], devices["north"]["meridian"]), ("N", "E"))
            around = [time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + d)) for d in (-86400, 86400)]
            status, data = web_get(web_port, "/api/positions?login=azores&from=%s&to=%s" % tuple(around), cookie)
            self.assertEqual(status, 200, data)
            self.assertEqual([(p["lat"], p["lon"]) for p in json.loads(data)["positions"]], expected["azores"])
        finally:
            code, err = stop_serve(server)
        self.assertEqual(code, 0, err)
        for login, points in expected.items():
            out, _ = self.vs("export", "--login", login, "--from", "2000-01-01", "--to", "2100-01-01",
                             "--format", "csv")
            rows = [row.split(",") for row in out.splitlines()[1:]]
            self.assertEqual([(float(r[2]), float(r[3])) for r in rows], points, out)

    def test_a_report_served_is_exported(self):
        self.add_user("alice", "pw&1")
        server, port, _ = start_serve(self.db)
        try:
            reply = post_report(port, b"v=1.1&l=alice&p=pw%261&lat=48.117298&lon=11.516666&s=6.3000002")
            self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK"), reply)
            self.assertTrue(reply.endswith(b"\r\n\r\n1") or reply.endswith(b"\n\n1"), reply)
            # The running server's write-ahead log and shared memory are as
            # private as the database.
            for path in (self.db, self.db + "-wal", self.db + "-shm"):
                self.assertEqual(file_mode(path), 0o600, path)
        finally:
            server.send_signal(signal.SIGTERM)
            _, err = server.communicate(timeout=60)
        self.assertEqual(server.returncode, 0, err)
        out, _ = self.vs("export", "--login", "alice", "--from", "2000-01-01", "--to", "2100-01-01", "--format", "csv")
        rows = out.splitlines()[1:]
        self.assertEqual(len(rows), 1, out)
        self.assertEqual(rows[0].split(",")[1:5], ["alice", "48.117298", "11.516666", "6.3000002"])

    def test_a_second_serve_on_one_file_is_refused_until_the_first_is_gone(self):
        first, port, _ = start_serve(self.db)
        try:
            # Its own report port, taken by the first: refused by the claim
            # before it binds, so the message is the claim's, not the bind's.
            link = os.path.join(self.dir, "link.db")
            os.symlink(self.db, link)
            for db in (self.db, link):
                second = run(serve_argv(db, listen="127.0.0.1:%d" % port)[1:])
                err = second.stderr.decode()
                self.assertEqual(second.returncode, 1, err)
                self.assertIn("is being served by process %d (vestrel-server)" % first.pid, err)
                self.assertEqual(len(err.splitlines()), 1, err)
            # Other commands work on the served file.
            self.add_user("bob", "pw")
            out, _ = self.vs("export", "--login", "bob", "--from", "2000-01-01", "--to", "2100-01-01",
                             "--format", "csv")
            self.assertEqual(out.splitlines()[1:], [])
            out, _ = self.vs("account", "list")
            self.assertIn("bob", out)
        finally:
            # A SIGKILL leaves the lock file behind, and it claims nothing.
            first.kill()
            first.communicate(timeout=60)
        self.assertTrue(os.path.exists(self.db + ".serve-lock"))
        third, _, _ = start_serve(self.db)
        code, err = stop_serve(third)
        self.assertEqual(code, 0, err)

    def test_a_running_serve_removes_expired_sessions_failures_and_locks(self):
        self.add_user("alice", "pw")
        env = dict(os.environ, VESTREL_SERVER_UPKEEP_MS="100")
        server, _, _ = start_serve(self.db, env=env)
        try:
            # Written while it runs, so that only its timer can remove them.
            now = int(time.time() * 1000)
            hour = 3600 * 1000
            with sqlite3.connect(self.db, timeout=60) as db:
                db.executemany("INSERT INTO sessions(token_digest, login, expires_ms) VALUES (?, 'alice', ?)",
                               [("ended", now - 1000), ("live", now + hour)])
                db.executemany("INSERT INTO login_failures(login, address, at_ms) VALUES ('alice', ?, ?)",
                               [("192.0.2.1", now - hour), ("192.0.2.2", now + hour)])
                db.executemany("INSERT INTO address_locks(login, address, until_ms) VALUES ('alice', ?, ?)",
                               [("192.0.2.1", now - 1000), ("192.0.2.2", now + hour)])
            db.close()

            def left():
                with sqlite3.connect(self.db, timeout=60) as db:
                    rows = (db.execute("SELECT token_digest FROM sessions").fetchall() +
                            db.execute("SELECT address FROM login_failures").fetchall() +
                            db.execute("SELECT address FROM address_locks").fetchall())
                db.close()
                return sorted(row[0] for row in rows)

            deadline = time.monotonic() + 60
            while len(left()) > 3 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(left(), ["192.0.2.2", "192.0.2.2", "live"])
        finally:
            code, err = stop_serve(server)
        self.assertEqual(code, 0, err)

    def test_in_a_user_namespace_it_keeps_its_user(self):
        # `unshare -r` makes the user root of a namespace of their own, where
        # the user vestrel has no uid: serve runs on as it was started.
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        argv = ["unshare", "-r", SERVER, "serve", "--listen", "127.0.0.1:0", "--web", "none", "--db", self.db]
        server, _, said = start_serve(self.db, argv=argv)
        code, err = stop_serve(server)
        self.assertEqual(code, 0, said + err)
        self.assertNotIn("run-as", said)

    def test_root_says_which_user_cannot_write_the_database(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: it becomes another user")
        folder = os.path.join(self.dir, "roots")
        os.mkdir(folder, 0o755)
        os.chmod(self.dir, 0o755)
        result = subprocess.run([SERVER, "serve", "--listen", "127.0.0.1:0", "--web", "none", "--db",
                                 "./positions.db", "--run-as", "nobody"], cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 1, err)
        self.assertIn("cannot open ./positions.db", err)
        self.assertIn("the server became the user nobody", err)
        self.assertIn("nobody cannot write the folder " + os.path.realpath(folder), err)
        self.assertEqual(len(err.splitlines()), 1, err)

    def test_missing_leaflet_files_are_named_at_the_start(self):
        complete = os.path.join(self.dir, "complete")
        half = os.path.join(self.dir, "half")
        for folder, names in ((complete, ["leaflet.js", "leaflet.css"]), (half, ["leaflet.js"])):
            os.mkdir(folder)
            for name in names:
                with open(os.path.join(folder, name), "w") as f:
                    f.write("/* */\n")
        cases = (
            (os.path.join(self.dir, "none"), "no leaflet.js, leaflet.css in " + os.path.join(self.dir, "none")),
            (half, "no leaflet.css in " + half),
            (complete, None),
        )
        for folder, warning in cases:
            with self.subTest(folder=folder):
                server, _, said = start_serve(self.db, "--web", "127.0.0.1:0", "--leaflet", folder)
                code, err = stop_serve(server)
                self.assertEqual(code, 0, err)
                warnings = [line for line in said.splitlines() if "warning" in line]
                if warning is None:
                    self.assertEqual(warnings, [], said)
                else:
                    self.assertEqual(len(warnings), 1, said)
                    self.assertIn(warning, warnings[0])
                    self.assertIn("libjs-leaflet", warnings[0])


EXAMPLE_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "dist", "server.conf")


class ConfigFile(Base):
    """serve's configuration file: check-config names the line of each
    fault, serve --config runs on a good file, and its command line wins."""

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_good_and_bad_files(self):
        folder = os.path.join(self.dir, "folder")
        os.mkdir(folder)
        missing = os.path.join(self.dir, "missing.conf")
        cases = (
            # (contents, or a path that is not a readable file; messages expected, in order)
            ("# only comments\n\n   \n", []),
            ("listen = 0.0.0.0:8000\nweb=none\n  db  =  /var/lib/x.db  \nallow-core-dumps = no\n"
             "trusted-proxy = 127.0.0.1\ntrusted-proxy = ::1\n", []),
            ("listen = 0.0.0.0:8000\nlisen = 0.0.0.0:80\n", [':2: unknown key "lisen" (the keys are db, ']),
            ("web = nowhere\n", [':1: --web is ADDR:PORT or none, not "nowhere"']),
            ("\nlisten = 10.0.0.1\n", [':2: --listen is ADDR:PORT']),
            ("listen = 0.0.0.0:80\n# again\nlisten = 0.0.0.0:81\n", [":3: listen is given twice (first on line 1)"]),
            # Twice whatever the first value was: refused, or a flag's no.
            ("web = localhost\nweb = none\nallow-core-dumps = no\nallow-core-dumps = yes\n",
             [':1: --web is ADDR:PORT or none, not "localhost"', ":2: web is given twice (first on line 1)",
              ":4: allow-core-dumps is given twice (first on line 3)"]),
            ("allow-core-dumps = maybe\n", [':1: allow-core-dumps is yes or no, not "maybe"']),
            ("just words\n", [':1: "just words" is not key = value']),
            ("config = other.conf\n", [':1: unknown key "config"']),
            ("db = a.db\npostgres = postgresql://x/y\n", [": --db and --postgres name two stores"]),
            # Every fault is told, in the order of the lines.
            ("tiles = ftp://x\nlisten = 0.0.0.0:80\nbogus = 1\nlisten = 1.2.3.4:5\n",
             [":1: --tiles is an http(s) URL", ':3: unknown key "bogus"', ":4: listen is given twice"]),
            (folder, ["cannot read " + folder + ": Is a directory"]),
            (missing, ["cannot read " + missing + ": No such file or directory"]),
        )
        for number, (contents, messages) in enumerate(cases):
            with self.subTest(contents=contents):
                path = contents if contents.startswith(self.dir) else self.write("%d.conf" % number, contents)
                result = run(["check-config", "--config", path])
                err = result.stderr.decode()
                lines = err.splitlines()
                if not messages:
                    self.assertEqual(result.returncode, 0, err)
                    self.assertIn("all good", result.stdout.decode())
                    continue
                self.assertEqual(result.returncode, 1, err)
                self.assertEqual(len(lines), len(messages), err)
                for line, message in zip(lines, messages):
                    self.assertTrue(line.startswith("vestrel-server check-config: "), line)
                    self.assertIn(message if message.startswith("cannot") else path + message, line)
                # serve refuses the same file with the same messages.
                served = run(serve_argv(self.db, "--config", path)[1:])
                self.assertEqual(served.returncode, 2, served.stderr)
                self.assertEqual([l.split(": ", 1)[1] for l in served.stderr.decode().splitlines()],
                                 [l.split(": ", 1)[1] for l in lines])

    def test_unreadable_for_its_user(self):
        path = self.write("secret.conf", "listen = 0.0.0.0:80\n")
        os.chmod(path, 0o000)
        argv = [SERVER, "check-config", "--config", path]
        if os.geteuid() == 0:  # root reads any file: ask as nobody
            os.chmod(self.dir, 0o755)
            argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + argv
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"cannot read " + path.encode() + b": Permission denied", result.stderr)

    def test_the_example_lists_every_option_with_a_valid_default(self):
        with open(EXAMPLE_CONF) as f:
            example = f.read()
        # As shipped: every setting commented out, so it runs on the defaults.
        self.assertEqual([l for l in example.splitlines() if l and not l.startswith("#")], [])
        keys = set(re.findall(r"^#([a-z-]+) = ", example, re.M))
        # The keys serve knows, as check-config lists them for an unknown one.
        probe = run(["check-config", "--config", self.write("probe.conf", "no-such-key = 1\n")])
        known = re.search(r"the keys are ([a-z, -]+)\)", probe.stderr.decode()).group(1).split(", ")
        self.assertEqual(sorted(keys), sorted(known))
        # Uncommented, each default is one that serve takes (db and postgres
        # are one store or the other, and so each alone).
        for left_out in ("postgres", "db"):
            with self.subTest(without=left_out):
                text = "\n".join(l[1:] for l in example.splitlines()
                                 if re.match(r"^#[a-z-]+ = ", l) and not l.startswith("#%s " % left_out))
                path = self.write("uncommented-%s.conf" % left_out, text + "\n")
                result = run(["check-config", "--config", path])
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_serve_reads_the_file_and_its_command_line_wins(self):
        self.add_user("alice", "pw")
        web = socket.socket()
        web.bind(("127.0.0.1", 0))
        web_port = web.getsockname()[1]
        web.close()
        other_db = os.path.join(self.dir, "other.db")
        # The file names a store and a web address; the command line's --db
        # (serve_argv gives one) and --listen win over the file's.
        path = self.write("serve.conf", "db = %s\nlisten = 127.0.0.1:1\nweb = 127.0.0.1:%d\n"
                          "trusted-proxy = 127.0.0.1\n" % (other_db, web_port))
        server, port, said = start_serve(self.db, "--config", path, "--web", "127.0.0.1:%d" % web_port)
        try:
            self.assertNotEqual(port, 1)
            self.assertIn("store " + self.db, said)
            self.assertIn("web page on 127.0.0.1:%d" % web_port, said)
        finally:
            code, err = stop_serve(server)
        self.assertEqual(code, 0, err)
        self.assertFalse(os.path.exists(other_db))
        # Without the command line's --web, the file's is used.
        path = self.write("web.conf", "web = 127.0.0.1:%d\nlisten = 127.0.0.1:0\n" % web_port)
        server, _, said = start_serve(self.db, argv=[SERVER, "serve", "--config", path, "--db", self.db] +
                                      (["--run-as", "root"] if os.geteuid() == 0 else []))
        code, err = stop_serve(server)
        self.assertEqual(code, 0, said + err)
        self.assertIn("web page on 127.0.0.1:%d" % web_port, said)


class Hooks(Base):
    def test_hooks_are_added_listed_and_removed_and_their_secret_never_shows(self):
        self.add_user("alice", "pw")
        secret = "hunter2-webhook-secret"
        out, _ = self.vs("hook", "add", "https://example.org/in?x=1", "--kinds", "leave,enter,leave",
                         "--secret-stdin", stdin_text=secret + "\n")
        self.assertIn("Added hook 1", out)
        self.assertIn("(enter,leave)", out)
        self.vs("hook", "add", "http://127.0.0.1:9/all")
        key = self.db + ".hook-key"
        self.assertEqual(file_mode(key), 0o600)
        self.assertEqual(os.path.getsize(key), 32)
        out, _ = self.vs("hook", "list")
        first, second = out.split("hook 2:")
        self.assertIn("hook 1: https://example.org/in?x=1", first)
        self.assertIn("kinds: enter,leave", first)
        self.assertIn("secret: set", first)
        self.assertIn("backlog: 0", first)
        self.assertIn("last success: -", first)
        self.assertIn("kinds: all", second)
        self.assertIn("secret: none", second)
        # Neither the file, its key beside it, nor any output holds the secret.
        self.assert_no_secret([secret])
        # A second secret reuses the key made for the first.
        before = open(key, "rb").read()
        self.vs("hook", "add", "http://127.0.0.1:9/other", "--secret-stdin", stdin_text="another\n")
        self.assertEqual(open(key, "rb").read(), before)

        out, _ = self.vs("hook", "del", "2")
        self.assertIn("Removed hook 2", out)
        out, _ = self.vs("hook", "list")
        self.assertNotIn("hook 2:", out)
        _, err = self.vs("hook", "del", "2", expect=1)
        self.assertIn("no hook 2", err)

    def test_bad_hook_lines_change_nothing(self):
        self.add_user("alice", "pw")
        for args, stdin_text, expect, says in [
            (["hook", "add", "ftp://example.org/"], None, 2, "http:// or https://"),
            (["hook", "add", "file:///etc/passwd"], None, 2, "http:// or https://"),
            (["hook", "add", "http://"], None, 2, "no host"),
            (["hook", "add", "http://x/", "--kinds", "enter,arrive"], None, 2, "arrive"),
            (["hook", "add", "http://x/", "--kinds", ""], None, 2, "--kinds"),
            (["hook", "add"], None, 2, "needs a URL"),
            (["hook", "add", "http://x/", "--secret-stdin"], "", 1, "no secret"),
            (["hook", "add", "http://x/", "--secret-stdin"], "\n", 1, "empty"),
            (["hook", "del", "abc"], None, 2, "hook list shows"),
            (["hook", "del", "0"], None, 2, "hook list shows"),
            (["hook", "list", "extra"], None, 2, "takes no argument"),
            (["hook", "fire"], None, 2, "unknown command fire"),
        ]:
            with self.subTest(args=args):
                _, err = self.vs(*args, stdin_text=stdin_text, expect=expect)
                self.assertIn(says, err)
        out, _ = self.vs("hook", "list")
        self.assertEqual(out, "No hooks.\n")
        self.assertFalse(os.path.exists(self.db + ".hook-key"))
        # No store there: no key beside it either.
        missing = os.path.join(self.dir, "missing.db")
        result = run(["hook", "add", "http://x/", "--secret-stdin", "--db", missing], "s3cret\n")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertFalse(os.path.exists(missing))
        self.assertFalse(os.path.exists(missing + ".hook-key"))


def main():
    global SERVER, TOOL
    SERVER, TOOL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


class Zones(Base):
    def test_zones_made_listed_and_deleted_and_their_events_exported(self):
        self.add_user("alice", "pw")
        self.vs("zone", "add", "Walk", "--circle", "47.495,8.499,150", "--speed-limit", "0.45")
        square = os.path.join(self.dir, "square.geojson")
        with open(square, "w") as f:
            f.write('{"type":"Feature","properties":{},"geometry":{"type":"Polygon",'
                    '"coordinates":[[[179.9,-17],[-179.9,-17],[-179.9,-16],[179.9,-16],[179.9,-17]]]}}')
        self.vs("zone", "add", "Yard", "--polygon", square, "--logins", "bob,carol")
        for args, expect, message in [
            (["zone", "add", "Walk", "--circle", "1,2,3"], 1, "exists"),
            (["zone", "add", "X", "--circle", "1,2"], 2, "LAT,LON,METRES"),
            (["zone", "add", "X", "--circle", "91,2,3"], 1, "latitude"),
            (["zone", "add", "X", "--circle", "1,2,3", "--polygon", square], 2, "one of them"),
            (["zone", "add", "X"], 2, "--circle or --polygon"),
            (["zone", "add", "X", "--polygon", os.path.join(self.dir, "none.geojson")], 1, "cannot read"),
            (["zone", "add", "X", "--polygon", self.db], 1, "JSON"),
            (["zone", "add", "X", "--circle", "1,2,3", "--speed-limit", "fast"], 2, "--speed-limit"),
            (["zone", "del", "Nowhere"], 1, "no zone named Nowhere"),
            (["zone", "move"], 2, "unknown subcommand"),
            (["export", "--format", "csv", "--login", "alice", "--kind", "enter", "--from", "2026-12-01",
              "--to", "2026-12-02"], 2, "--kind is for --format events"),
            (["export", "--format", "events", "--kind", "arrive", "--from", "2026-12-01", "--to", "2026-12-02"],
             2, "--kind is enter"),
        ]:
            _, err = self.vs(*args, expect=expect)
            self.assertIn(message, err, args)
        out, _ = self.vs("zone", "list")
        self.assertEqual(out.splitlines(), ["Walk\tcircle 47.495,8.499 150 m, every login, limit 0.45 kn",
                                            "Yard\tpolygon of 4 vertices, logins bob,carol"])

        # store_tool's walk goes south 111 m a minute: in the circle at its
        # 5th to 7th position, the 6th above the circle's own speed limit.
        tool(self.db, "append", "alice", 10, DEC_1, 60000)
        out, _ = self.vs("export", "--format", "events", "--from", "2026-12-01", "--to", "2026-12-01")
        rows = [row.split(",") for row in out.splitlines()]
        self.assertEqual(rows[0], ["id", "time", "login", "kind", "zone_id", "zone", "latitude", "longitude",
                                   "speed_knots", "position_id"])
        self.assertEqual([(r[1], r[2], r[3], r[5]) for r in rows[1:]],
                         [("2026-12-01T00:04:00.000Z", "alice", "enter", "Walk"),
                          ("2026-12-01T00:05:00.000Z", "alice", "overspeed", "Walk"),
                          ("2026-12-01T00:07:00.000Z", "alice", "leave", "Walk")])
        self.assertEqual((rows[1][6], rows[1][7]), ("47.496", "8.4992"))
        out, _ = self.vs("export", "--format", "events-geojson", "--login", "alice", "--kind", "leave",
                         "--from", "2026-12-01", "--to", "2026-12-02")
        collection = json.loads(out)
        self.assertEqual(len(collection["features"]), 1)
        leave = collection["features"][0]
        self.assertEqual(leave["properties"]["kind"], "leave")
        self.assertEqual(leave["properties"]["zone"]["name"], "Walk")
        self.assertEqual(leave["geometry"], {"type": "Point", "coordinates": [8.4986, 47.493]})
        out, _ = self.vs("export", "--format", "events", "--login", "bob", "--from", "2026-12-01",
                         "--to", "2026-12-02")
        self.assertEqual(len(out.splitlines()), 1)

        self.vs("zone", "del", "Walk")
        out, _ = self.vs("zone", "list")
        self.assertEqual([line.split("\t")[0] for line in out.splitlines()], ["Yard"])


if __name__ == "__main__":
    main()

"""What the Python tests of vestrel-server share: serve started and stopped
as a user runs it, a device's exact report request, a free port, a bounded
wait. Imported by tests in the folders below this one."""
import os
import re
import select
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=60):
    """Polls `check` until it gives a true value (returned), or fails."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
        except Exception as error:  # a page or a process may be between states
            last = error
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.1)
    # `what` may be a function, for a message made when the wait fails.
    raise AssertionError("timed out waiting for %s (last: %r)" % (what() if callable(what) else what, last))


class Serve:
    """vestrel-server serve on 127.0.0.1 with a free report port (`port`), on
    the SQLite file `db` (None: the store named in `extra`); as `user` when
    given and the test is root."""

    def __init__(self, server, db, *extra, env=None, user=None):
        argv = [server, "serve", "--listen", "127.0.0.1:0"] + (["--db", db] if db else []) + list(extra)
        if "--web" not in extra:
            argv += ["--web", "none"]
        if os.geteuid() == 0 and user:
            # setpriv execs serve itself, so SIGTERM reaches it.
            argv = ["setpriv", "--reuid", user, "--regid", user, "--clear-groups", "--"] + argv
        elif os.geteuid() == 0:
            argv += ["--run-as", "root"]  # started as root it drops to --run-as; stay the owner of the files
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        said = b""
        deadline = time.monotonic() + 60
        while b"reports on port" not in said and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stderr], [], [], 1.0)
            if ready:
                chunk = os.read(self.process.stderr.fileno(), 4096)
                if not chunk:
                    break
                said += chunk
        match = re.search(rb"reports on port (\d+)", said)
        if match is None:
            self.process.kill()
            self.process.communicate(timeout=60)
            raise AssertionError("serve did not start: %r" % said)
        self.port = int(match.group(1))

    def stop(self):
        """SIGTERM; the exit code and what it said on standard error."""
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=120)
        return self.process.returncode, err.decode()


def post_report(port, body):
    """Posts a report's form `body` as the device does; gives the whole reply."""
    request = (b"POST http://127.0.0.1/soft/vestrel/Receiver.php HTTP/1.0\n"
               b"Accept: */*\nContent-Type: application/x-www-form-urlencoded\n"
               b"Content-Length: " + str(len(body)).encode() + b"\n\n" + body)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as connection:
        connection.sendall(request)
        reply = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply


def report(port, login, password, lat, lon, speed=0.0):
    """One report in the device's exact bytes; 1 when acknowledged."""
    body = ("v=1.1&l=%s&p=%s&lat=%.6f&lon=%.6f&s=%.1f" % (login, password, lat, lon, speed)).encode()
    return 1 if post_report(port, body).endswith(b"\n1") else 0


def command(server, *args, stdin_text=None):
    """Runs a vestrel-server command that must succeed; its standard output."""
    result = subprocess.run([server] + list(args), input=(stdin_text or "").encode(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=120)
    if result.returncode != 0:
        raise AssertionError("%s: %s %s" % (args, result.stdout.decode(), result.stderr.decode()))
    return result.stdout.decode()

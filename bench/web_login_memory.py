#!/usr/bin/python3
"""The memory of vestrel-server serve around a burst of concurrent wrong web
logins: idle, the peak while the burst runs, and 1 s and 10 s after its
last reply (the figures in bench/README.md).

web_login_memory.py --server build/server/vestrel-server [--logins 512]"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'server', 'web'))
import login_flood  # noqa: E402


def free_port():
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--logins', type=int, default=512)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix='vestrel-login-memory-') as work:
        db = os.path.join(work, 'server.db')
        subprocess.run([args.server, 'user', 'add', 'alice', '--password-stdin', '--db', db], input='right\n',
                       text=True, check=True, stdout=subprocess.DEVNULL)
        web = free_port()
        server = subprocess.Popen([args.server, 'serve', '--listen', '127.0.0.1:0', '--web', '127.0.0.1:%d' % web,
                                   '--tiles', 'none', '--db', db] + (['--run-as', 'root'] if os.geteuid() == 0 else []),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True)
        try:
            while 'reports on port' not in server.stderr.readline():
                if server.poll() is not None:
                    raise SystemExit('serve did not start')
            login_flood.wrong_logins(web, 4)
            time.sleep(1)
            idle = login_flood.rss_mib(server.pid)
            peak = [idle]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], login_flood.rss_mib(server.pid))
                    time.sleep(0.02)
            sampler = threading.Thread(target=sample)
            sampler.start()
            start = time.monotonic()
            statuses = login_flood.wrong_logins(web, args.logins)
            took = time.monotonic() - start
            done.set()
            sampler.join()
            time.sleep(1)
            after1 = login_flood.rss_mib(server.pid)
            time.sleep(9)
            after10 = login_flood.rss_mib(server.pid)
            print('%d concurrent wrong web logins in %.1f s (%d answered 401): RSS idle %.0f MiB, peak %.0f MiB, '
                  '%.0f MiB 1 s after, %.0f MiB 10 s after'
                  % (args.logins, took, statuses.count(401), idle, peak[0], after1, after10))
        finally:
            server.terminate()
            server.wait(60)


if __name__ == '__main__':
    main()

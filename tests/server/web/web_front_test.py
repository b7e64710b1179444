#!/usr/bin/python3
"""The page's HTTP front against the real web layer (web_test_server) on a
SQLite store: deadlines, the connection table under a flood, live streams
per session, the trusted-proxy rule, strict request heads, the Origin check.

web_front_test.py --server PATH [unittest arguments]"""

import argparse
import http.client
import json
import mmap
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import login_flood
import web_page_test
from web_page_test import TestServer, api_login, http_request

ARGS = None


def raw_status(port, data):
    """The status of the reply to `data` sent as it is, or None when the
    connection is closed unanswered."""
    with socket.create_connection(('127.0.0.1', port), timeout=30) as peer:
        peer.sendall(data)
        reply = b''
        try:
            while b'\r\n' not in reply:
                piece = peer.recv(4096)
                if not piece:
                    break
                reply += piece
        except ConnectionResetError:
            pass
    match = re.match(rb'HTTP/1\.[01] (\d{3}) ', reply)
    return int(match.group(1)) if match else None


class ServerCase(unittest.TestCase):
    options = ()
    accounts = ['account alice alice-pw', 'account bob bob-pw']

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='vestrel-front-')
        cls.errors = open(os.path.join(cls.work, 'stderr'), 'w+')
        cls.server = TestServer(os.path.join(cls.work, 'store.db'), options=cls.options, stderr=cls.errors)
        for line in cls.accounts:
            cls.server.command(line)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.errors.close()
        shutil.rmtree(cls.work, ignore_errors=True)


class DeadlineTest(ServerCase):
    options = ('--request-timeout-ms', '3000')

    def test_a_trickling_request_is_dropped_at_its_deadline(self):
        # A byte every 0.2 s would keep an idle time-out happy for ever.
        data = b'GET /login HTTP/1.1\r\nHost: x\r\nX-Slow: ' + b'a' * 150
        peer = socket.create_connection(('127.0.0.1', self.server.port), timeout=30)
        start = time.monotonic()
        closed = None
        try:
            for byte in data:
                try:
                    peer.send(bytes([byte]))
                except OSError:
                    closed = time.monotonic()
                    break
                ready, _, _ = select.select([peer], [], [], 0.2)
                if ready:
                    try:
                        if peer.recv(1) == b'':
                            closed = time.monotonic()
                            break
                    except ConnectionResetError:
                        closed = time.monotonic()
                        break
        finally:
            peer.close()
        self.assertIsNotNone(closed, 'still open after %.1f s of trickling' % (time.monotonic() - start))
        self.assertGreaterEqual(closed - start, 2.5, 'dropped before its deadline')
        self.assertLess(closed - start, 15.0)

    def test_requests_in_time_are_answered_on_one_connection(self):
        with socket.create_connection(('127.0.0.1', self.server.port), timeout=30) as peer:
            for piece in [b'GET /login HT', b'TP/1.1\r\nHost: x\r\n', b'\r\n']:
                peer.sendall(piece)
                time.sleep(0.4)
            # The same connection takes the next request (keep-alive), even
            # after the first one's deadline would have passed.
            time.sleep(2.0)
            peer.sendall(b'HEAD /login HTTP/1.1\r\nHost: x\r\n\r\n')
            reply = b''
            while reply.count(b'HTTP/1.1 200 OK') < 2:
                piece = peer.recv(65536)
                self.assertTrue(piece, reply[-300:])
                reply += piece
        self.assertIn(b'Content-Security-Policy:', reply)


class FloodTest(ServerCase):
    # A table smaller than the flood; the flood's requests would not expire
    # on their own while the test runs.
    options = ('--max-connections', '128', '--request-timeout-ms', '60000')

    def test_a_slow_flood_from_many_addresses_leaves_a_browser_working(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        token = api_login(self.server, 'alice', 'alice-pw')
        flood = []
        sources = ('127.0.%d.%d' % (1 + i // 250, 2 + i % 250) for i in range(900))

        def more(count):
            for _ in range(count):
                peer = socket.socket()
                peer.bind((next(sources), 0))
                peer.settimeout(30)
                peer.connect(('127.0.0.1', self.server.port))
                try:
                    peer.send(b'GET /login HTTP/1.1\r\nHo')
                except OSError:
                    pass
                flood.append(peer)
        try:
            more(600)
            for _ in range(10):
                status, _, body = http_request(self.server, 'GET', '/api/devices', cookie=token)
                self.assertEqual(status, 200, body)
                more(30)
            # The flood was held, not refused: its newest are still open.
            self.assertEqual(select.select(flood[-20:], [], [], 0)[0], [])
        finally:
            for peer in flood:
                peer.close()


def open_live(port, token):
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
    connection.request('GET', '/api/live', headers={'Cookie': 'vestrel_session=' + token})
    response = connection.getresponse()
    return connection, response


class LiveLimitTest(ServerCase):
    PER_SESSION = 8

    def test_streams_are_limited_per_session_and_a_closed_one_frees_its_place(self):
        alice = api_login(self.server, 'alice', 'alice-pw')
        other = api_login(self.server, 'alice', 'alice-pw')
        streams = []
        try:
            for _ in range(self.PER_SESSION):
                streams.append(open_live(self.server.port, alice))
                self.assertEqual(streams[-1][1].status, 200)
                self.assertEqual(streams[-1][1].readline(), b'retry: 2000\n')
            connection, response = open_live(self.server.port, alice)
            self.assertEqual(response.status, 429)
            self.assertTrue(json.loads(response.read())['error'])
            connection.close()
            # Another session of the same account, from the same address.
            streams.append(open_live(self.server.port, other))
            self.assertEqual(streams[-1][1].status, 200)
            # One closed: its place is free at once, not after a keep-alive.
            closed = streams.pop(0)
            closed[1].close()
            closed[0].close()
            deadline = time.monotonic() + 3
            status = None
            while time.monotonic() < deadline:
                connection, response = open_live(self.server.port, alice)
                status = response.status
                if status == 200:
                    streams.append((connection, response))
                    break
                connection.close()
                time.sleep(0.05)
            self.assertEqual(status, 200)
        finally:
            for connection, response in streams:
                response.close()
                connection.close()


class TrustedProxyTest(ServerCase):
    options = ('--trusted-proxy', '127.0.0.1', '--trusted-proxy', '::1/128')

    def wrong(self, forwarded, source='127.0.0.1'):
        status = http_request(self.server, 'POST', '/api/login', {'login': 'bob', 'password': 'wrong'},
                         {'X-Forwarded-For': forwarded}, source=source)[0]
        self.assertEqual(status, 401)

    def right(self, forwarded, source='127.0.0.1'):
        return http_request(self.server, 'POST', '/api/login', {'login': 'bob', 'password': 'bob-pw'},
                       {'X-Forwarded-For': forwarded}, source=source)[0]

    def test_the_lock_rule_takes_the_address_a_trusted_proxy_names(self):
        for _ in range(5):
            self.wrong('198.51.100.7')
        rows = [('198.51.100.7', '127.0.0.1', 403),              # the locked client
                ('198.51.100.8', '127.0.0.1', 200),              # another client of the proxy
                ('198.51.100.7, 127.0.0.1', '127.0.0.1', 403),   # through a second trusted proxy
                ('198.51.100.7, 203.0.113.9', '127.0.0.1', 200), # .7 is only 203.0.113.9's claim
                ('198.51.100.7', '127.0.0.2', 200)]              # not from a trusted proxy: not read
        for forwarded, source, expected in rows:
            self.assertEqual(self.right(forwarded, source), expected, (forwarded, source))
        # An untrusted peer is locked by its own address, whatever it claims.
        for _ in range(5):
            self.wrong('198.51.100.20', source='127.0.0.3')
        self.assertEqual(self.right('198.51.100.21', source='127.0.0.3'), 403)
        self.assertEqual(self.right('198.51.100.20'), 200)


class StrictHeadTest(ServerCase):
    def test_malformed_heads_get_400_and_nothing_in_the_log(self):
        ok = b'GET /login HTTP/1.1\r\nHost: x\r\n\r\n'
        rows = [(b'GET /login HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n', 400),   # NUL in a value
                (b'GET /login HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n', 400),     # bare CR in a value
                (b'GET /login HTTP/1.1\r\nHost: x\r\nX-A: a\r\r\n\r\n', 400),      # CR before the CR LF
                (b'GET /login HTTP/1.1\r\nHost : x\r\n\r\n', 400),                 # space before the colon
                (b'GET /login HTTP/1.1\r\nHost: x\r\nX-A\t: y\r\n\r\n', 400),      # tab before the colon
                (b'GET /login HTTP/1.1\r\nHost: x\r\nX-A: y\r\n  z\r\n\r\n', 400), # folded line
                (b'GET /login HTTP/1.2\r\nHost: x\r\n\r\n', 400),
                (b'GET /login HTTP/2.0\r\nHost: x\r\n\r\n', 400),
                (b'GET /login HTTP/0.9\r\n\r\n', 400),
                (b'GET /login http/1.1\r\nHost: x\r\n\r\n', 400),
                (b'GET /login HTTP/1.1\r\n\r\n', 400),                             # 1.1 without Host
                (b'POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n', 411),
                (b'POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n', 400),
                (ok, 200),
                (b'GET /login HTTP/1.0\r\n\r\n', 200),
                (b'GET /login HTTP/1.1\nHost: x\n\n', 200)]                         # LF alone ends lines
        for _ in range(3):  # a client repeating itself must not fill the log
            for data, expected in rows:
                self.assertEqual(raw_status(self.server.port, data), expected, data)
        self.errors.flush()
        self.errors.seek(0)
        self.assertEqual(self.errors.read(), '')

    def test_a_client_that_expects_100_continue_is_told_to_go_on(self):
        body = json.dumps({'login': 'alice', 'password': 'x' * 2000}).encode()
        with socket.create_connection(('127.0.0.1', self.server.port), timeout=30) as peer:
            peer.sendall(b'POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n'
                         b'Expect: 100-continue\r\nContent-Length: %d\r\n\r\n' % len(body))
            self.assertEqual(peer.recv(100), b'HTTP/1.1 100 Continue\r\n\r\n')
            peer.sendall(body)
            self.assertTrue(peer.recv(100).startswith(b'HTTP/1.1 401 '))

    def test_a_range_ending_in_the_year_9999_has_a_valid_end(self):
        token = api_login(self.server, 'alice', 'alice-pw')
        for start in ['9999-12-31', '9999-12-31T12:00:00Z']:
            status, _, body = http_request(self.server, 'GET',
                                      '/api/positions?login=alice&from=%s&to=9999-12-31' % start, cookie=token)
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)['to'], '9999-12-31T23:59:59.999Z')


class LoginMemoryTest(ServerCase):
    def test_memory_of_many_concurrent_wrong_logins_is_given_back(self):
        # The hash work goes to the shared pool, whose hash areas are
        # unmapped between bursts: what the burst took is given back.
        pid = self.server.process.pid
        self.assertEqual(login_flood.wrong_logins(self.server.port, 4), [401] * 4)
        idle = login_flood.rss_mib(pid)
        statuses = login_flood.wrong_logins(self.server.port, 128)
        self.assertEqual(statuses, [401] * 128)
        rss, waited = login_flood.settle(pid, idle + 50, 10)
        self.assertLessEqual(rss, idle + 50, 'idle %.0f MiB, %.0f MiB %.1f s after the burst' % (idle, rss, waited))


class CheckFailureTest(ServerCase):
    def test_a_password_that_could_not_be_checked_is_503_and_counts_for_nothing(self):
        self.server.command('failhash 1')
        try:
            for _ in range(6):
                status, headers, body = http_request(self.server, 'POST', '/api/login',
                                                {'login': 'bob', 'password': 'bob-pw'})
                self.assertEqual(status, 503, body)
                self.assertNotIn('set-cookie', headers)
        finally:
            self.server.command('failhash 0')
        # Not one of them was counted as a wrong password: no lock.
        api_login(self.server, 'bob', 'bob-pw')


class PasswordWipeTest(ServerCase):
    def test_no_clear_password_outlives_its_check(self):
        # Wrong passwords the server never heard otherwise, in a JSON body
        # (with an escape) and in a form (percent-encoded), each of which
        # needs a buffer to grow; then the process's memory, as a core file
        # would hold it.
        secret = 'Wipe-%d-qz' % os.getpid()
        for body, kind in [(json.dumps({'login': 'alice', 'password': secret + '\u00e9' + 'j' * 9000}), 'json'),
                           ('login=alice&password=' + secret + '%C3%A9f' + 'f' * 6000 + '&pad=' + 'p' * 2000, 'form')]:
            status = http_request(self.server, 'POST', '/api/login', body,
                             {'Content-Type': 'application/json' if kind == 'json' else
                              'application/x-www-form-urlencoded'})[0]
            self.assertIn(status, (401, 413), kind)
        for body, kind in [(json.dumps({'login': 'alice', 'password': secret + '\u00e9j'}), 'json'),
                           ('login=alice&password=' + secret + '%C3%A9f', 'form')]:
            status = http_request(self.server, 'POST', '/api/login', body,
                             {'Content-Type': 'application/json' if kind == 'json' else
                              'application/x-www-form-urlencoded'})[0]
            self.assertEqual(status, 401, kind)
        with open('/proc/%d/maps' % self.server.process.pid) as maps:
            if re.search(r'lib[at]san', maps.read()):
                self.skipTest("a sanitizer's shadow memory makes the core file too big")
        core = os.path.join(self.work, 'core')
        subprocess.run(['gcore', '-o', core, str(self.server.process.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120, check=True)
        with open('%s.%d' % (core, self.server.process.pid), 'rb') as dump:
            memory = mmap.mmap(dump.fileno(), 0, access=mmap.ACCESS_READ)
            self.assertGreater(len(memory), 1 << 20)
            self.assertEqual(memory.find(secret.encode()), -1)
            memory.close()


class OriginTest(ServerCase):
    def test_state_changing_posts_need_this_sites_origin(self):
        host = '127.0.0.1:%d' % self.server.port
        rows = [({'Origin': 'http://' + host}, 200),
                ({'Origin': 'http://' + host.upper(), 'Sec-Fetch-Site': 'same-origin'}, 200),
                ({}, 200),                                       # no Origin: curl, older browsers
                ({'Sec-Fetch-Site': 'none'}, 200),               # typed by the user
                ({'Origin': 'http://' + host + '.evil.example'}, 403),
                ({'Origin': 'http://' + host + 'x'}, 403),
                ({'Origin': 'http://' + host + '/'}, 403),
                ({'Origin': 'https://' + host}, 403),            # another scheme
                ({'Origin': 'http://127.0.0.1:%d' % (self.server.port + 1)}, 403),
                ({'Origin': 'http://127.0.0.1'}, 403),
                ({'Origin': 'http://' + host, 'Host': host + '.evil.example'}, 403),
                ({'Origin': 'null'}, 403),
                ({'Origin': 'http://' + host, 'Sec-Fetch-Site': 'same-site'}, 403),
                ({'Origin': 'http://' + host, 'Sec-Fetch-Site': 'cross-site'}, 403),
                ({'Origin': 'https://' + host, 'X-Forwarded-Proto': 'https'}, 200)]  # behind an HTTPS proxy
        for path in ['/api/login', '/api/logout']:
            for headers, expected in rows:
                status, _, body = http_request(self.server, 'POST', path,
                                          {'login': 'bob', 'password': 'bob-pw'}, headers)
                self.assertEqual(status, expected, (path, headers, body))


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    ARGS, rest = parser.parse_known_args()
    web_page_test.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

#!/usr/bin/python3
"""The web page and its JSON API against the real web layer on a SQLite
store (web_test_server), through HTTP and in headless Chromium.

web_page_test.py --server PATH --out DIR [unittest arguments]
Screenshots go into DIR: replay.png and summary.png (with web_fleet_test.py's
fleet.png) are the pictures of docs/map.md, made smaller with
`convert DIR/NAME.png -resize 75% -colors 128 PNG8:docs/map-NAME.png`."""

import argparse
import http.client
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ARGS = None
DAY_MS = 24 * 60 * 60 * 1000
# A past day, so nothing "now" falls into it.
PAST_DAY = '2026-03-01'
PAST_DAY_MS = 1772323200000  # 2026-03-01T00:00:00Z
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'")
ODD_LOGIN = '<b/id=injected>&amp;"\'x'
# axe-core as deps.sh installs it from npm (Debian has no package).
AXE = os.environ.get('VESTREL_AXE', '/var/cache/vestrel/npm/node_modules/axe-core/axe.min.js')


def now_ms():
    return int(time.time() * 1000)


def wait_for(what, check, timeout=30):
    """Polls `check` until it gives a true value (returned), or fails."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
        except Exception as error:  # the page may be between states
            last = error
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.1)
    raise AssertionError('timed out waiting for %s (last: %r)' % (what, last))


class TestServer:
    """web_test_server in a temporary directory, driven through its stdin."""

    def __init__(self, db, tiles='none', listen=None, leaflet=None, options=(), stderr=None):
        command = [ARGS.server, db, '--tiles', tiles] + list(options)
        if listen:
            command += ['--listen', listen]
        if leaflet:
            command += ['--leaflet', leaflet]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                        text=True)
        line = self._line(60)
        match = re.match(r'port (\d+)$', line)
        if not match:
            self.process.kill()
            raise AssertionError('the server did not start: %r' % line)
        self.port = int(match.group(1))
        self.base = 'http://127.0.0.1:%d' % self.port

    def _line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise AssertionError('the test server did not answer')
        return self.process.stdout.readline().strip()

    def command(self, line):
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()
        reply = self._line(60)
        if not reply.startswith('ok'):
            raise AssertionError('%s: %s' % (line, reply))
        return reply

    def add(self, login, lat, lon, speed, ms=None):
        reply = self.command('add %s %r %r %r%s' % (login, lat, lon, speed, '' if ms is None else ' %d' % ms))
        _, _, ident, received = reply.split()
        return {'id': int(ident), 'receivedMs': int(received), 'lat': lat, 'lon': lon, 'speed': speed}

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.write('quit\n')
            self.process.stdin.flush()
            self.process.stdin.close()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                raise AssertionError('the test server did not stop')
            finally:
                self.process.stdout.close()
        if self.process.returncode != 0:
            raise AssertionError('the test server ended with %d' % self.process.returncode)


def http_request(server, method, path, body=None, headers=None, cookie=None, source='127.0.0.1'):
    """(status, headers as a lower-cased dict, body bytes); no redirects followed."""
    connection = http.client.HTTPConnection('127.0.0.1', server.port, timeout=60, source_address=(source, 0))
    headers = dict(headers or {})
    if cookie:
        headers['Cookie'] = 'vestrel_session=' + cookie
    if isinstance(body, dict):
        body = json.dumps(body)
        headers.setdefault('Content-Type', 'application/json')
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    result = (response.status, {k.lower(): v for k, v in response.getheaders()}, data)
    connection.close()
    return result


def api_login(server, login, password, headers=None):
    """The session token after a successful login; fails otherwise."""
    status, headers, body = http_request(server, 'POST', '/api/login', {'login': login, 'password': password},
                                         headers)
    if status != 200:
        raise AssertionError('login of %s: %d %r' % (login, status, body))
    return re.match(r'vestrel_session=([0-9a-f]{64});', headers['set-cookie']).group(1)


def positions_path(login, from_text, to_text):
    return '/api/positions?' + urllib.parse.urlencode({'login': login, 'from': from_text, 'to': to_text})


def iso(ms):
    return time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(ms // 1000)) + '.%03dZ' % (ms % 1000)


class StoreFixture(unittest.TestCase):
    """A server with alice, bob, the admin root, and an account whose login
    is markup; alice has three positions on PAST_DAY, bob one."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='vestrel-web-')
        cls.server = TestServer(os.path.join(cls.work, 'store.db'), tiles=cls.tiles)
        for line in ['account alice alice-pw', 'account bob bob-pw', 'account root root-pw admin']:
            cls.server.command(line)
        cls.server.command('account %s odd-pw' % ODD_LOGIN)
        cls.alice_day = [cls.server.add('alice', 59.9386, 30.3141, 2.5, PAST_DAY_MS + 10 * 3600000 + i * 60000)
                         for i in range(3)]
        cls.bob_day = [cls.server.add('bob', 48.8566, 2.3522, 0.0, PAST_DAY_MS + 11 * 3600000)]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)


class ApiTest(StoreFixture):
    tiles = 'none'

    def test_login_sets_a_strict_session_cookie_and_logout_ends_it(self):
        status, headers, body = http_request(self.server, 'POST', '/api/login',
                                             {'login': 'alice', 'password': 'alice-pw'})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {'login': 'alice', 'admin': False})
        cookie = headers['set-cookie']
        for attribute in ['HttpOnly', 'SameSite=Strict', 'Path=/', 'Max-Age=43200']:
            self.assertIn(attribute, cookie)
        self.assertNotIn('Secure', cookie)
        token = re.match(r'vestrel_session=([0-9a-f]{64});', cookie).group(1)
        self.assertEqual(http_request(self.server, 'GET', '/api/devices', cookie=token)[0], 200)

        status, headers, _ = http_request(self.server, 'POST', '/api/logout', cookie=token)
        self.assertEqual(status, 200)
        self.assertIn('Max-Age=0', headers['set-cookie'])
        self.assertEqual(http_request(self.server, 'GET', '/api/devices', cookie=token)[0], 401)

        # Through an HTTPS proxy the cookie is Secure; a form body works too.
        status, headers, _ = http_request(
            self.server, 'POST', '/api/login', 'login=alice&password=alice-pw',
            {'Content-Type': 'application/x-www-form-urlencoded', 'X-Forwarded-Proto': 'https'})
        self.assertEqual(status, 200)
        self.assertIn('; Secure', headers['set-cookie'])

    def test_wrong_logins_are_refused_alike(self):
        rows = [({'login': 'alice', 'password': 'wrong'}, 401),
                ({'login': 'nobody', 'password': 'alice-pw'}, 401),
                ({'login': 'alice'}, 400),
                ('not json', 400)]
        bodies = []
        for credentials, expected in rows:
            status, headers, body = http_request(self.server, 'POST', '/api/login', credentials,
                                                 {'Content-Type': 'application/json'})
            self.assertEqual(status, expected, credentials)
            self.assertNotIn('set-cookie', headers)
            self.assertTrue(json.loads(body)['error'])
            bodies.append(body)
        self.assertEqual(bodies[0], bodies[1], 'a wrong password and an unknown login must read the same')

    def test_posts_from_other_sites_are_refused(self):
        host = '127.0.0.1:%d' % self.server.port
        rows = [({'Origin': 'http://evil.example'}, 403),
                ({'Origin': 'null'}, 403),
                ({'Sec-Fetch-Site': 'cross-site'}, 403),
                ({'Origin': 'http://' + host, 'Sec-Fetch-Site': 'same-origin'}, 200)]
        for headers, expected in rows:
            status, _, body = http_request(self.server, 'POST', '/api/login',
                                           {'login': 'bob', 'password': 'bob-pw'}, headers)
            self.assertEqual(status, expected, (headers, body))

    def test_a_body_over_the_limit_is_refused(self):
        status, _, body = http_request(self.server, 'POST', '/api/login',
                                       {'login': 'alice', 'password': 'x' * 9000})
        self.assertEqual(status, 413, body)

    def test_nothing_changes_state_on_get(self):
        token = api_login(self.server, 'alice', 'alice-pw')
        for path in ['/api/login', '/api/logout']:
            status, headers, _ = http_request(self.server, 'GET', path, cookie=token)
            self.assertEqual(status, 405, path)
            self.assertEqual(headers['allow'], 'POST')
        self.assertEqual(http_request(self.server, 'GET', '/api/devices', cookie=token)[0], 200)
        self.assertEqual(http_request(self.server, 'DELETE', '/api/devices', cookie=token)[0], 405)

    def test_every_api_read_needs_a_live_session(self):
        token = api_login(self.server, 'bob', 'bob-pw')
        expired = '11' * 32
        self.server.command('session bob %s %d' % (expired, now_ms() - 1000))
        ended = api_login(self.server, 'bob', 'bob-pw')
        http_request(self.server, 'POST', '/api/logout', cookie=ended)
        query = '?login=bob&from=%s&to=%sT23:00:00Z' % (PAST_DAY, PAST_DAY)
        paths = ['/api/session', '/api/devices', '/api/positions' + query, '/api/export' + query + '&format=csv',
                 '/api/live']
        for cookie in [None, 'zz', '00' * 32, expired, ended]:
            for path in paths:
                status, headers, body = http_request(self.server, 'GET', path, cookie=cookie)
                self.assertEqual(status, 401, (cookie, path))
                self.assertTrue(json.loads(body)['error'])
        self.assertEqual(http_request(self.server, 'GET', paths[2], cookie=token)[0], 200)
        # The page itself sends a visitor without a session to the login.
        status, headers, _ = http_request(self.server, 'GET', '/')
        self.assertEqual((status, headers['location']), (303, '/login'))
        self.assertEqual(http_request(self.server, 'GET', '/', cookie=token)[0], 200)
        # An account locked by the administrator loses its sessions, and
        # unlocking it does not bring them back.
        self.server.command('lock bob 1')
        try:
            self.assertEqual(http_request(self.server, 'GET', '/api/devices', cookie=token)[0], 401)
        finally:
            self.server.command('lock bob 0')
        self.assertEqual(http_request(self.server, 'GET', '/api/devices', cookie=token)[0], 401)

    def test_bad_input_table(self):
        token = api_login(self.server, 'alice', 'alice-pw')
        day_to = PAST_DAY + 'T23:59:59Z'
        rows = [
            ('/api/positions?login=alice&from=yesterday&to=' + day_to, 400),
            ('/api/positions?login=alice&from=%s&to=2026-02-30' % PAST_DAY, 400),
            ('/api/positions?login=alice&from=2026-03-01T25:00:00Z&to=' + day_to, 400),
            ('/api/positions?login=alice&from=%s&to=2026-02-28T23:00:00Z' % PAST_DAY, 400),  # from after to
            ('/api/positions?login=alice&from=2026-01-01&to=2026-02-02', 400),      # over 31 days
            ('/api/positions?login=alice&from=' + PAST_DAY, 400),                   # no to
            ('/api/export?login=alice&from=%s&to=%s&format=kml' % (PAST_DAY, day_to), 400),
            ('/api/export?login=alice&from=2025-01-01&to=2026-03-01&format=csv', 400),  # over 366 days
            ('/api/positions?login=nobody&from=%s&to=%s' % (PAST_DAY, day_to), 404),
            ('/api/positions?login=bob&from=%s&to=%s' % (PAST_DAY, day_to), 404),   # not alice's to see
            ('/api/export?login=bob&from=%s&to=%s&format=gpx' % (PAST_DAY, day_to), 404),
            ('/api/positions?login=alice&from=%s&to=%s' % (PAST_DAY, PAST_DAY), 200),  # a date: the whole day
            ('/api/positions?login=alice&from=2026-03-01T12:00:00%%2B02:00&to=%s' % day_to, 200),
            ('/api/nothing', 404),
        ]
        not_found = set()
        for path, expected in rows:
            status, headers, body = http_request(self.server, 'GET', path, cookie=token)
            self.assertEqual(status, expected, (path, body))
            self.assertTrue(headers['content-type'].startswith('application/json'), path)
            reply = json.loads(body)
            if expected != 200:
                self.assertTrue(reply['error'], path)
            if expected == 404 and 'api/nothing' not in path:
                not_found.add(body)
        self.assertEqual(len(not_found), 1, 'an unknown login and a hidden one must read the same')

    def test_positions_of_a_range_as_stored(self):
        token = api_login(self.server, 'alice', 'alice-pw')
        status, _, body = http_request(self.server, 'GET', positions_path('alice', PAST_DAY, PAST_DAY), cookie=token)
        self.assertEqual(status, 200)
        reply = json.loads(body)
        self.assertEqual(reply['login'], 'alice')
        got = [(p['id'], p['receivedMs'], p['lat'], p['lon'], p['speed'], p['time']) for p in reply['positions']]
        want = [(p['id'], p['receivedMs'], p['lat'], p['lon'], p['speed'], iso(p['receivedMs']))
                for p in self.alice_day]
        self.assertEqual(got, want)
        # The range is [from, to): the second report's own time starts it.
        second = self.alice_day[1]['receivedMs']
        reply = json.loads(http_request(self.server, 'GET', positions_path('alice', iso(second), iso(second + 60000)),
                                        cookie=token)[2])
        self.assertEqual([p['id'] for p in reply['positions']], [self.alice_day[1]['id']])

    def test_long_ranges_are_read_page_by_page(self):
        self.server.command('account many many-pw')
        start = PAST_DAY_MS + 3600000
        self.server.command('addmany many 1234 %d 1000' % start)
        token = api_login(self.server, 'many', 'many-pw')
        status, _, body = http_request(self.server, 'GET', positions_path('many', PAST_DAY, PAST_DAY), cookie=token)
        self.assertEqual(status, 200)
        times = [p['receivedMs'] for p in json.loads(body)['positions']]
        self.assertEqual(times, [start + 1000 * i for i in range(1234)])
        status, headers, body = http_request(
            self.server, 'GET', '/api/export?login=many&from=%s&to=%s&format=csv' % (PAST_DAY, PAST_DAY), cookie=token)
        self.assertEqual(status, 200)
        self.assertEqual(len(body.decode().strip().split('\n')), 1 + 1234)

    def test_exports_are_attachments_of_the_range(self):
        token = api_login(self.server, 'alice', 'alice-pw')
        base = '/api/export?login=alice&from=%s&to=%s&format=' % (PAST_DAY, PAST_DAY)
        status, headers, body = http_request(self.server, 'GET', base + 'gpx', cookie=token)
        self.assertEqual(status, 200)
        self.assertEqual(headers['content-disposition'], 'attachment; filename="alice-2026-03-01.gpx"')
        points = [e for e in ElementTree.fromstring(body).iter() if e.tag.endswith('trkpt')]
        self.assertEqual([float(p.get('lat')) for p in points], [p['lat'] for p in self.alice_day])
        status, headers, body = http_request(self.server, 'GET', base + 'geojson', cookie=token)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)['type'], 'FeatureCollection')
        # An admin exports another account's positions; a file name never
        # carries a login's markup.
        root = api_login(self.server, 'root', 'root-pw')
        login = ODD_LOGIN
        self.server.add(login, 1.0, 2.0, 3.0, PAST_DAY_MS + 5000)
        status, headers, body = http_request(
            self.server, 'GET', '/api/export?' + urllib.parse.urlencode(
                {'login': login, 'from': PAST_DAY, 'to': PAST_DAY, 'format': 'csv'}), cookie=root)
        self.assertEqual(status, 200)
        self.assertRegex(headers['content-disposition'], r'^attachment; filename="[A-Za-z0-9_.-]+"$')

    def test_accounts_see_their_own_devices_and_an_admin_sees_all(self):
        seen = {}
        for login, password in [('alice', 'alice-pw'), ('bob', 'bob-pw'), ('root', 'root-pw')]:
            token = api_login(self.server, login, password)
            devices = json.loads(http_request(self.server, 'GET', '/api/devices', cookie=token)[2])['devices']
            seen[login] = {d['login'] for d in devices}
        self.assertEqual(seen['alice'], {'alice'})
        self.assertEqual(seen['bob'], {'bob'})
        self.assertTrue({'alice', 'bob'} <= seen['root'])
        root = api_login(self.server, 'root', 'root-pw')
        status, _, body = http_request(self.server, 'GET', positions_path('bob', PAST_DAY, PAST_DAY), cookie=root)
        self.assertEqual(status, 200)
        self.assertEqual([p['id'] for p in json.loads(body)['positions']], [self.bob_day[0]['id']])

    def test_pages_carry_the_content_security_policy(self):
        for path in ['/login', '/login.js', '/style.css', '/leaflet/leaflet.js', '/api/devices']:
            status, headers, _ = http_request(self.server, 'GET', path)
            self.assertEqual(headers['content-security-policy'], CSP, path)
            self.assertEqual(headers['x-content-type-options'], 'nosniff')
        status, headers, body = http_request(self.server, 'GET', '/leaflet/leaflet.js')
        self.assertEqual(status, 200)
        # Debian's minified copy, under the name the page asks for.
        with open('/usr/share/javascript/leaflet/leaflet.min.js', 'rb') as f:
            self.assertEqual(body, f.read())
        for path in ['/leaflet/../../../etc/passwd', '/leaflet/%2e%2e/%2e%2e/etc/passwd', '/leaflet/.hidden',
                     '/leaflet/', '/leaflet/images']:
            self.assertEqual(http_request(self.server, 'GET', path)[0], 404, path)

    def test_live_stream_sends_only_visible_positions(self):
        alice = api_login(self.server, 'alice', 'alice-pw')
        connection = http.client.HTTPConnection('127.0.0.1', self.server.port, timeout=60)
        connection.request('GET', '/api/live', headers={'Cookie': 'vestrel_session=' + alice})
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        self.assertTrue(response.getheader('Content-Type').startswith('text/event-stream'))
        self.assertEqual(response.readline(), b'retry: 2000\n')
        self.server.add('bob', 1.5, 2.5, 0.5)
        mine = self.server.add('alice', 10.25, 20.5, 4.0)
        events = []
        while len(events) < 1:
            line = response.readline()
            if line.startswith(b'data: {'):
                events.append(json.loads(line[6:]))
        self.assertEqual([(e['login'], e['id'], e['lat'], e['lon']) for e in events],
                         [('alice', mine['id'], 10.25, 20.5)])
        connection.close()


def get_from(source, server, path):
    """The status of a GET of `path` sent from the loopback address
    `source`, or None when the server closes the connection unanswered."""
    connection = http.client.HTTPConnection('127.0.0.1', server.port, timeout=60, source_address=(source, 0))
    try:
        connection.request('GET', path)
        return connection.getresponse().status
    except (ConnectionError, http.client.HTTPException):
        return None
    finally:
        connection.close()


class ConnectionLimitTest(StoreFixture):
    tiles = 'none'

    def test_one_address_cannot_take_every_connection(self):
        # More half-sent requests from one address than the server takes in
        # all: only a part of them is held, and another address still gets
        # its page.
        held = []
        try:
            for _ in range(600):
                peer = socket.create_connection(('127.0.0.1', self.server.port), timeout=60,
                                                source_address=('127.0.0.1', 0))
                held.append(peer)
                try:
                    peer.sendall(b'GET /login HTTP/1.1\r\nHost: x\r\n')
                except OSError:
                    pass  # refused at once
            # The last of them is handled after the others: once it is
            # closed unanswered, the server has seen every one.
            held[-1].settimeout(60)
            try:
                self.assertEqual(held[-1].recv(1), b'')
            except ConnectionResetError:
                pass
            self.assertIsNone(get_from('127.0.0.1', self.server, '/login'))
            self.assertEqual(get_from('127.0.0.2', self.server, '/login'), 200)
        finally:
            for peer in held:
                peer.close()


class ServerTiles(unittest.TestCase):
    def test_the_tile_host_alone_is_allowed_for_images(self):
        work = tempfile.mkdtemp(prefix='vestrel-web-')
        try:
            server = TestServer(os.path.join(work, 'store.db'), tiles='https://{s}.tiles.example.org/{z}/{x}/{y}.png')
            try:
                headers = http_request(server, 'GET', '/login')[1]
                self.assertIn("img-src 'self' data: https://*.tiles.example.org;", headers['content-security-policy'])
            finally:
                server.stop()
            # A template a policy cannot name is refused at the start.
            process = subprocess.run([ARGS.server, os.path.join(work, 'store.db'), '--tiles', 'ftp://x/{z}/{x}/{y}'],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            self.assertEqual(process.returncode, 1)
            self.assertIn('--tiles', process.stderr)
        finally:
            shutil.rmtree(work, ignore_errors=True)


# ---- In the browser ----

def start_browser(downloads, width=1280, height=860):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ['--headless=new', '--disable-gpu', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync', '--no-first-run',
                     '--window-size=%d,%d' % (width, height), '--user-data-dir=' + os.path.join(downloads, 'profile')]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    options.add_experimental_option('prefs', {'download.default_directory': downloads,
                                              'download.prompt_for_download': False})
    options.set_capability('goog:loggingPrefs', {'performance': 'ALL', 'browser': 'ALL'})
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
    driver.set_page_load_timeout(60)
    return driver


class BrowserBase(StoreFixture):
    """The shared fixture in a browser, with the page's helpers."""
    tiles = 'none'

    def setUp(self):
        self.downloads = tempfile.mkdtemp(prefix='downloads-', dir=self.work)
        self.driver = start_browser(self.downloads)

    def tearDown(self):
        self.driver.quit()

    def shot(self, name):
        os.makedirs(ARGS.out, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.out, name + '.png'))

    def log_in(self, login, password, fragment=''):
        driver = self.driver
        driver.get('about:blank')  # a new page even when only the fragment differs
        driver.get(self.server.base + '/' + fragment)
        wait_for('the login page', lambda: '/login' in driver.current_url)
        driver.find_element(By.ID, 'login').send_keys(login)
        driver.find_element(By.ID, 'password').send_keys(password)
        driver.find_element(By.ID, 'login-button').click()

    def open_map(self, login, password, fragment=''):
        self.log_in(login, password, fragment)
        self.wait_ready()

    def wait_ready(self):
        wait_for('the map page', lambda: self.driver.execute_script(
            'const p = window.vestrelPage; return p && p.session && p.live && p.live.readyState === 1 &&'
            ' p.loading === null && Object.keys(p.devices).length > 0'))

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def set_range(self, start, end=None):
        self.js("document.getElementById('from').value = arguments[0];"
                " document.getElementById('to').value = arguments[1];"
                " document.getElementById('show-range').click();", start, end or start)
        wait_for('the range', lambda: self.js('return window.vestrelPage.loading === null'))

    def choose(self, login):
        self.js('window.vestrel.selectDevice(arguments[0])', login)
        wait_for('the device', lambda: self.js('return window.vestrelPage.selected === arguments[0] &&'
                                               ' window.vestrelPage.loading === null', login))

    def marker(self, login):
        return self.js('const m = window.vestrelPage.markers[arguments[0]];'
                       ' if (!m) return null; const p = m.getLatLng(); return [p.lat, p.lng];', login)

    def rows(self, list_id):
        """The cells' texts of the rows in the page, in list order."""
        return self.js("return [...document.querySelectorAll('#' + arguments[0] + ' .vrow')]"
                       ".sort((a, b) => a.vindex - b.vindex).map(r => [...r.children].map(c => c.textContent))",
                       list_id)

    def report_rows(self):
        return self.rows('report-list')

    def device_row(self, login):
        return self.js("return [...document.querySelectorAll('#device-list .vrow')]"
                       ".find(r => r.vkey === arguments[0]) || null", login)

    def status(self):
        return self.driver.find_element(By.ID, 'status').text


class BrowserTest(BrowserBase):
    def test_a_wrong_password_is_refused(self):
        self.log_in('alice', 'not-the-password')
        message = wait_for('the refusal', lambda: self.driver.find_element(By.ID, 'login-error').text)
        self.assertIn('wrong login or password', message)
        self.assertTrue(self.driver.current_url.endswith('/login'))
        self.assertEqual(self.driver.get_cookies(), [])
        self.shot('login-refused')

    def test_a_new_position_appears_without_a_reload(self):
        self.open_map('alice', 'alice-pw')
        first = self.server.add('alice', 59.9386, 30.3141, 3.1)
        wait_for('the first marker', lambda: self.marker('alice') == [59.9386, 30.3141])
        wait_for('the first row', lambda: len(self.report_rows()) == 1)
        self.js('window.notReloaded = true;')
        second = self.server.add('alice', 59.9412, 30.3201, 6.3)
        wait_for('the marker to move', lambda: self.marker('alice') == [59.9412, 30.3201])
        wait_for('the track to grow', lambda: self.js('return window.vestrelPage.track.getLatLngs().length') == 2)
        rows = wait_for('a second row', lambda: len(self.report_rows()) == 2 and self.report_rows())
        self.assertEqual(rows[1], [iso(second['receivedMs'])[:19].replace('T', ' '), '59.941200', '30.320100', '6.3'])
        self.assertTrue(self.js('return window.notReloaded === true'))
        wait_for('the device row', lambda: '6.3 kn' in self.device_row('alice').text)
        self.assertNotEqual(first['id'], second['id'])
        self.assertEqual(self.status().split(' of ')[0], '2 reports')

    def test_the_ranges_track_and_list_agree_with_the_store(self):
        self.open_map('alice', 'alice-pw')
        self.set_range(PAST_DAY)
        wait_for('the past day', lambda: len(self.report_rows()) == 3)
        track = self.js('return window.vestrelPage.track.getLatLngs().map(p => [p.lat, p.lng])')
        self.assertEqual(track, [[p['lat'], p['lon']] for p in self.alice_day])
        self.assertEqual(self.js('return window.vestrelPage.day.map(p => p.id)'), [p['id'] for p in self.alice_day])
        self.assertEqual([row[0] for row in self.report_rows()],
                         [iso(p['receivedMs'])[:19].replace('T', ' ') for p in self.alice_day])
        self.assertIn('2026-03-01 (UTC): a past day', self.status())
        # The day before has nothing, and says so.
        self.set_range('2026-02-28')
        wait_for('an empty day', lambda: self.report_rows() == [])
        self.assertEqual(self.js('return window.vestrelPage.track.getLatLngs().length'), 0)
        self.assertIn('0 reports', self.status())
        self.assertIn('Nothing was reported', self.status())

    def test_each_export_button_downloads_what_the_api_gives(self):
        self.open_map('alice', 'alice-pw')
        self.set_range(PAST_DAY)
        wait_for('the past day', lambda: len(self.report_rows()) == 3)
        token = [c['value'] for c in self.driver.get_cookies() if c['name'] == 'vestrel_session'][0]
        for format, extension in [('gpx', 'gpx'), ('geojson', 'geojson'), ('csv', 'csv')]:
            link = self.driver.find_element(By.ID, 'export-' + format)
            link.click()
            name = 'alice-%s.%s' % (PAST_DAY, extension)
            path = os.path.join(self.downloads, name)
            wait_for('the %s download' % format, lambda: os.path.exists(path) and not any(
                n.endswith('.crdownload') for n in os.listdir(self.downloads)))
            query = urllib.parse.urlparse(link.get_attribute('href')).query
            status, _, body = http_request(self.server, 'GET', '/api/export?' + query, cookie=token)
            self.assertEqual(status, 200)
            with open(path, 'rb') as downloaded:
                self.assertEqual(downloaded.read(), body, format)
            self.assertIn(b'59.9386', body)

    def test_one_account_does_not_see_anothers_device(self):
        self.open_map('bob', 'bob-pw')
        wait_for('bob\'s marker', lambda: self.marker('bob'))
        self.assertIsNone(self.marker('alice'))
        self.assertEqual([row[0] for row in self.rows('device-list')], ['bob'])
        self.assertNotIn('alice', self.driver.find_element(By.TAG_NAME, 'body').text)
        # A live report of alice's does not reach bob's page.
        self.server.add('alice', 1.0, 1.0, 1.0)
        moved = self.server.add('bob', 48.86, 2.36, 1.0)
        wait_for('bob\'s marker to move', lambda: self.marker('bob') == [moved['lat'], moved['lon']])
        self.assertIsNone(self.marker('alice'))

    def test_an_admin_starts_on_the_whole_fleet_and_chooses_a_device(self):
        odd = ODD_LOGIN
        self.server.add(odd, -33.8688, 151.2093, 1.0)
        self.open_map('root', 'root-pw')
        wait_for('every marker', lambda: self.marker('alice') and self.marker('bob') and self.marker(odd))
        # No device of the admin's own is chosen; the map holds every marker.
        self.assertEqual(self.js('return window.vestrelPage.selected'), '')
        self.assertIn('No device chosen', self.status())
        self.assertTrue(self.js("const p = window.vestrelPage, b = p.map.getBounds();"
                                " return Object.values(p.markers).every(m => b.contains(m.getLatLng()))"))
        logins = [row[0] for row in self.rows('device-list')]
        self.assertTrue({'alice', 'bob', odd} <= set(logins))
        self.assertEqual(logins, sorted(logins))
        self.assertEqual(self.driver.find_elements(By.ID, 'injected'), [])
        # Few markers in view: each is named on the map, as text.
        wait_for('the names', lambda: {'alice', 'bob', odd} <= set(self.js(
            "return [...document.querySelectorAll('.name-tip')].map(t => t.textContent)")))
        # bob's row chosen with the mouse: highlighted, named in the header, his range shown.
        self.device_row('bob').click()
        wait_for('bob chosen', lambda: self.js('return window.vestrelPage.selected') == 'bob')
        self.set_range(PAST_DAY)
        wait_for('bob\'s day', lambda: len(self.report_rows()) == 1)
        self.assertEqual(self.report_rows()[0][1:3], ['48.856600', '2.352200'])
        self.assertEqual(self.driver.find_element(By.ID, 'chosen').text, 'bob')
        self.assertIn('chosen', self.device_row('bob').get_attribute('class'))
        self.assertEqual(self.js('return window.vestrelPage.markers.bob.options.radius'), 11)
        self.assertEqual(self.js('return window.vestrelPage.markers.alice.options.radius'), 7)
        # "1 report", not "1 reports".
        self.assertTrue(self.status().startswith('1 report of bob on'), self.status())
        # Follow: bob's next report moves the map to him; fit-all brings back the fleet.
        self.js('window.vestrelPage.map.setView([0, -120], 10)')
        self.driver.find_element(By.ID, 'follow').click()
        self.server.add('bob', 48.90, 2.40, 1.0)
        wait_for('the map to follow', lambda: self.js(
            'const c = window.vestrelPage.map.getCenter(); return Math.abs(c.lat - 48.90) < 1e-3 &&'
            ' Math.abs(c.lng - 2.40) < 1e-3'))
        self.driver.find_element(By.ID, 'fit-all').click()
        wait_for('every marker in view', lambda: self.js(
            "const p = window.vestrelPage, b = p.map.getBounds();"
            " return Object.values(p.markers).every(m => b.contains(m.getLatLng()))"))

    def test_device_status_search_and_sort(self):
        self.server.command('account quiet quiet-pw')
        self.server.command('account fresh fresh-pw')
        self.server.command('account idle idle-pw')
        ten_min_ago = now_ms() - 10 * 60000
        self.server.add('quiet', 10.0, 10.0, 0.0, ten_min_ago)
        self.server.add('fresh', 11.0, 11.0, 0.0)
        self.open_map('root', 'root-pw')
        wait_for('the rows', lambda: self.device_row('fresh') and self.device_row('quiet'))
        quiet = self.device_row('quiet').text
        silent_since = time.strftime('%Y-%m-%d %H:%M', time.gmtime(ten_min_ago // 1000))
        self.assertIn('silent since ' + silent_since, quiet)
        self.assertIn('last seen 10 min ago', quiet)
        self.assertIn('reporting', self.device_row('fresh').text)
        self.assertIn('last seen', self.device_row('fresh').text)
        # An account that never reported is listed, and said so.
        wait_for('the idle account', lambda: self.device_row('idle'))
        self.assertIn('never reported', self.device_row('idle').text)
        self.assertNotIn('last seen', self.device_row('idle').text)
        counts = self.driver.find_element(By.ID, 'device-counts').text
        self.assertRegex(counts, r'\d+ reporting, \d+ silent, \d+ never reported')
        # Search narrows the list; sorting by last seen puts the newest first.
        self.driver.find_element(By.ID, 'search').send_keys('ui')
        wait_for('the search', lambda: [r[0] for r in self.rows('device-list')] == ['quiet'])
        self.driver.find_element(By.ID, 'search').clear()
        self.js("const s = document.getElementById('search'); s.value = ''; s.dispatchEvent(new Event('input'));"
                " const o = document.getElementById('sort'); o.value = 'seen'; o.dispatchEvent(new Event('change'));")
        logins = [r[0] for r in self.rows('device-list')]
        self.assertLess(logins.index('fresh'), logins.index('quiet'))
        self.assertLess(logins.index('quiet'), logins.index('idle'))

    def test_one_event_changes_one_row_and_the_focus_stays(self):
        self.open_map('root', 'root-pw')
        row = wait_for('alice\'s row', lambda: self.device_row('alice'))
        row.click()
        wait_for('alice chosen', lambda: self.js('return window.vestrelPage.loading === null &&'
                                                 ' window.vestrelPage.selected === "alice"'))
        self.device_row('alice').send_keys(Keys.ARROW_DOWN)
        focused = self.js('return document.activeElement.vkey')
        self.assertNotEqual(focused, 'alice')
        # Watch what changes in the list while both devices report.
        self.js("window.changed = new Set(); window.removed = 0;"
                "new MutationObserver(list => list.forEach(m => {"
                "  const r = (m.target.nodeType === 1 ? m.target : m.target.parentNode).closest('.vrow');"
                "  if (m.removedNodes.length && m.target.id === 'device-list') window.removed += m.removedNodes.length;"
                "  window.changed.add(r ? r.vkey : '(list) ' + m.type);"
                "})).observe(document.getElementById('device-list'),"
                " {subtree: true, childList: true, characterData: true, attributes: true});")
        before = self.js('return window.vestrelPage.applied')
        for step in range(3):
            self.server.add(focused, 20.0 + step, 20.0, 4.0 + step)
        wait_for('the events', lambda: self.js('return window.vestrelPage.applied') >= before + 3)
        wait_for('the row', lambda: '6.0 kn' in self.device_row(focused).text)
        self.assertEqual(self.js('return [...window.changed]'), [focused])
        self.assertEqual(self.js('return window.removed'), 0)
        self.assertEqual(self.js('return document.activeElement.vkey'), focused)
        self.assertTrue(self.js('return document.activeElement.classList.contains("vrow")'))

    def test_with_tiles_none_nothing_leaves_for_another_host(self):
        self.open_map('alice', 'alice-pw')
        wait_for('grid tiles', lambda: self.js("return document.querySelectorAll('canvas.leaflet-tile').length") > 0)
        self.set_range(PAST_DAY)
        wait_for('the past day', lambda: len(self.report_rows()) == 3)
        urls = []
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message['method'] == 'Network.requestWillBeSent':
                urls.append(message['params']['request']['url'])
        self.assertTrue(any(u.split('?')[0].endswith('/leaflet/leaflet.js') for u in urls))
        self.assertTrue(any(u.endswith('/favicon.svg') for u in urls))
        foreign = [u for u in urls if u.split(':')[0] in ('http', 'https', 'ws', 'wss', 'ftp')
                   and not u.startswith(self.server.base + '/')]
        self.assertEqual(foreign, [])
        violations = [e['message'] for e in self.driver.get_log('browser')
                      if 'Content Security Policy' in e['message'] or 'Refused to' in e['message']]
        self.assertEqual(violations, [])
        status, headers, body = http_request(self.server, 'GET', '/favicon.svg')
        self.assertEqual((status, headers['content-type']), (200, 'image/svg+xml'))
        self.assertIn(b'<svg', body)

    def test_phone_width_and_keyboard(self):
        self.driver.set_window_size(390, 844)
        self.open_map('alice', 'alice-pw')
        self.set_range(PAST_DAY)
        wait_for('the past day', lambda: len(self.report_rows()) == 3)
        map_box = self.driver.find_element(By.ID, 'map').rect
        side_box = self.driver.find_element(By.ID, 'side').rect
        self.assertGreaterEqual(side_box['y'], map_box['y'] + map_box['height'] - 1, 'the list goes below the map')
        self.assertLessEqual(self.js('return document.documentElement.scrollWidth'), 390)
        self.shot('map-phone')
        # Tab reaches each control, each with a label, then the rows.
        reached = []
        for _ in range(80):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            element = self.driver.switch_to.active_element
            reached.append(element.get_attribute('id') or element.get_attribute('class') or element.tag_name)
            if self.js('const a = document.activeElement; return a.classList.contains("vrow") &&'
                       ' a.parentNode.id === "report-list"'):
                break
        for control in ['from', 'to', 'export-gpx', 'export-geojson', 'export-csv', 'units', 'zone', 'logout',
                        'search', 'sort', 'fit-all', 'follow', 'play', 'replay-slider']:
            self.assertIn(control, reached)
        for control in ['from', 'to', 'units', 'zone', 'search', 'sort', 'follow', 'replay-slider']:
            self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, 'label[for=%s]' % control)), 1)
        self.assertIn('vrow', reached[-1], 'a row of the range is reached by the keyboard')
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        first = self.alice_day[0]
        wait_for('the map centred on the row', lambda: (lambda c: abs(c[0] - first['lat']) < 1e-6 and
                                                         abs(c[1] - first['lon']) < 1e-6)(
            self.js('const c = window.vestrelPage.map.getCenter(); return [c.lat, c.lng]')))

    def test_replay_moves_a_marker_along_a_range_of_days(self):
        self.server.command('account trip trip-pw')
        # Two days, eastward, the reports half an hour apart.
        first = PAST_DAY_MS + 22 * 3600000
        trip = [self.server.add('trip', 45.0, 10.0 + 0.01 * i, 5.0 + i, first + i * 1800000) for i in range(8)]
        self.open_map('trip', 'trip-pw', '#from=2026-03-01&to=2026-03-02')
        wait_for('the range', lambda: len(self.report_rows()) == 8)
        self.assertIn('8 reports of trip on 2026-03-01 to 2026-03-02 (UTC)', self.status())
        self.assertEqual(self.js('return window.vestrelPage.track.getLatLngs().length'), 8)
        # Start and end marked, and arrow heads pointing east (the tip of
        # each head is east of its two barbs).
        ends = self.js('return window.vestrelPage.ends.getLayers().map(l => [l.getLatLng().lat, l.getLatLng().lng])')
        self.assertIn([45.0, 10.0], ends)
        self.assertIn([45.0, 10.07], ends)
        heads = self.js('return window.vestrelPage.arrows.getLatLngs().map(h => h.map(p => p.lng))')
        self.assertGreater(len(heads), 0)
        for left, tip, right in heads:
            self.assertGreater(tip, left)
            self.assertGreater(tip, right)
        # The slider puts the replay marker on a report; play runs to the end.
        self.js("const s = document.getElementById('replay-slider'); s.value = 3; s.dispatchEvent(new Event('input'));")
        self.assertEqual(self.js('const m = window.vestrelPage.replay.marker.getLatLng(); return [m.lat, m.lng]'),
                         [45.0, 10.03])
        self.assertIn(iso(trip[3]['receivedMs'])[11:19], self.driver.find_element(By.ID, 'replay-time').text)
        self.driver.find_element(By.ID, 'play').click()
        self.assertEqual(self.driver.find_element(By.ID, 'play').text, 'Pause')
        wait_for('the end of the replay', lambda: self.js('return window.vestrelPage.replay.index') == 7 and
                 self.driver.find_element(By.ID, 'play').text == 'Play')
        self.assertEqual(self.js('const m = window.vestrelPage.replay.marker.getLatLng(); return [m.lat, m.lng]'),
                         [45.0, 10.07])
        self.shot('replay')
        # A range over 31 days, a date that does not exist, another form
        # of date and an end before the start are refused on the page; the
        # shown range stays.
        for start, end, said in [('2026-01-01', '2026-02-01', 'at most 31 days'),
                                 ('2026-02-30', '2026-03-01', 'YYYY-MM-DD'),
                                 ('01/03/2026', '2026-03-01', 'YYYY-MM-DD'),
                                 ('2026-03-02', '2026-03-01', 'ends before it starts')]:
            self.set_range(start, end)
            self.assertIn(said, self.status(), (start, end))
            self.assertEqual(len(self.report_rows()), 8)
        # The date fields are text in ISO form, whatever the browser's locale.
        self.assertEqual(self.driver.find_element(By.ID, 'from').get_attribute('type'), 'text')
        self.assertEqual(self.js('return window.vestrelPage.range'), {'from': '2026-03-01', 'to': '2026-03-02'})

    def test_the_summary_panel_lists_the_stops_and_marks_them(self):
        self.server.command('account tour tour-pw')
        start = PAST_DAY_MS + 8 * 3600000
        # Moving east a minute apart, a stop of ten minutes, moving on.
        moves = [(50.0, 10.0 + 0.01 * i, 20.0, i) for i in range(5)]
        stop = [(50.0, 10.05, 0.0, 5 + i * 2) for i in range(6)]
        on = [(50.0, 10.06 + 0.01 * i, 25.0, 16 + i) for i in range(3)]
        for lat, lon, speed, minute in moves + stop + on:
            self.server.add('tour', lat, lon, speed, start + minute * 60000)
        self.open_map('tour', 'tour-pw', '#from=2026-03-01&to=2026-03-01')
        wait_for('the summary', lambda: self.driver.find_element(By.ID, 'summary').text)
        token = [c['value'] for c in self.driver.get_cookies() if c['name'] == 'vestrel_session'][0]
        summary = json.loads(http_request(self.server, 'GET', '/api/summary?login=tour&from=%s&to=%s' %
                                          (PAST_DAY, PAST_DAY), cookie=token)[2])
        self.assertEqual(len(summary['stops']), 1)
        figures = dict(zip([e.text for e in self.driver.find_elements(By.CSS_SELECTOR, '#summary dt')],
                           [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, '#summary dd')]))
        self.assertEqual(figures['Distance'], '%.2f NM' % (summary['distanceM'] / 1852))
        self.assertEqual(figures['Maximum speed'], '25.0 kn')
        self.assertEqual(figures['Stopped'], '10 min')
        self.assertIn('1 stop (at least 5 min within 50 m)', figures['Stops'])
        stops = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, '#stops li')]
        self.assertEqual(stops, ['arrived 2026-03-01 08:05:00, left 2026-03-01 08:15:00, 10 min'])
        ends = self.js('return window.vestrelPage.ends.getLayers().map(l => [l.getLatLng().lat, l.getLatLng().lng])')
        self.assertIn([summary['stops'][0]['lat'], summary['stops'][0]['lon']], ends)
        self.shot('summary')
        # Other units: the distance in km, the speeds in km/h.
        self.js("const u = document.getElementById('units'); u.value = 'kmh'; u.dispatchEvent(new Event('change'));")
        figures = dict(zip([e.text for e in self.driver.find_elements(By.CSS_SELECTOR, '#summary dt')],
                           [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, '#summary dd')]))
        self.assertEqual(figures['Distance'], '%.2f km' % (summary['distanceM'] / 1000))
        self.assertEqual(figures['Maximum speed'], '46.3 km/h')
        self.js('window.localStorage.clear()')

    def test_units_and_time_zone_are_kept_in_the_browser(self):
        self.driver.execute_cdp_cmd('Emulation.setTimezoneOverride', {'timezoneId': 'Asia/Tokyo'})
        self.open_map('alice', 'alice-pw', '#from=2026-03-01&to=2026-03-01')
        wait_for('the day', lambda: len(self.report_rows()) == 3)
        self.assertEqual(self.report_rows()[0][3], '2.5')
        self.assertIn('UTC', self.driver.find_element(By.ID, 'reports-note').text)
        self.js("const u = document.getElementById('units'); u.value = 'kmh'; u.dispatchEvent(new Event('change'));")
        self.assertEqual(self.report_rows()[0][3], '4.6')
        self.assertEqual(self.driver.find_element(By.ID, 'speed-head').text, 'Speed (km/h)')
        self.js("const z = document.getElementById('zone'); z.value = 'local'; z.dispatchEvent(new Event('change'));")
        # 10:00 UTC is 19:00 in Tokyo, and the page says which zone it shows.
        wait_for('local times', lambda: self.js('return window.vestrelPage.loading === null') and
                 self.report_rows() and self.report_rows()[0][0] == '2026-03-01 19:00:00')
        self.assertIn('local time (Asia/Tokyo)', self.driver.find_element(By.ID, 'reports-note').text)
        self.assertIn('(local time (Asia/Tokyo))', self.status())
        # Kept through a reload.
        self.driver.refresh()
        self.wait_ready()
        wait_for('the day again', lambda: len(self.report_rows()) == 3)
        self.assertEqual(self.report_rows()[0], ['2026-03-01 19:00:00', '59.938600', '30.314100', '4.6'])
        self.assertEqual(self.js("return [document.getElementById('units').value, document.getElementById('zone').value]"),
                         ['kmh', 'local'])
        self.js('window.localStorage.clear()')

    def test_a_link_opens_the_same_device_and_range_after_the_login(self):
        self.open_map('root', 'root-pw')
        self.choose('bob')
        self.set_range('2026-02-27', PAST_DAY)
        link = self.driver.current_url
        self.assertTrue(link.endswith('#device=bob&from=2026-02-27&to=2026-03-01'), link)
        # A colleague's browser, with no session yet.
        other = start_browser(tempfile.mkdtemp(prefix='colleague-', dir=self.work))
        try:
            other.get(link)
            wait_for('the login page', lambda: '/login' in other.current_url)
            other.find_element(By.ID, 'login').send_keys('root')
            other.find_element(By.ID, 'password').send_keys('root-pw' + Keys.ENTER)
            wait_for('bob\'s range', lambda: other.execute_script(
                'const p = window.vestrelPage; return p && p.loading === null && p.selected === "bob" &&'
                ' p.day.length === 1 && p.range.from === "2026-02-27" && p.range.to === "2026-03-01"'))
            self.assertEqual(other.find_element(By.ID, 'chosen').text, 'bob')
        finally:
            other.quit()

    def test_a_forced_log_out_says_why_and_keeps_the_view(self):
        self.server.command('account carol carol-pw')
        self.server.add('carol', 1.0, 2.0, 3.0, PAST_DAY_MS + 1000)
        self.open_map('carol', 'carol-pw', '#from=2026-03-01&to=2026-03-01')
        wait_for('the day', lambda: len(self.report_rows()) == 1)
        self.server.command('lock carol 1')
        try:
            # The next request (here a new range) finds the session ended.
            self.js("document.getElementById('from').value = '2026-02-28';"
                    " document.getElementById('show-range').click();")
            reason = wait_for('the reason', lambda: '/login' in self.driver.current_url and
                              self.driver.find_element(By.ID, 'logged-out').text)
            self.assertIn('You were logged out', reason)
            self.assertIn('session', reason)
            self.assertIn('from=2026-02-28&to=2026-03-01', self.driver.current_url)
        finally:
            self.server.command('lock carol 0')
        self.driver.find_element(By.ID, 'login').send_keys('carol')
        self.driver.find_element(By.ID, 'password').send_keys('carol-pw' + Keys.ENTER)
        wait_for('the same view', lambda: self.js(
            'const p = window.vestrelPage; return p && p.loading === null && p.range && p.range.from === "2026-02-28"'
            ' && p.day.length === 1'))
        # Said once: a later visit of the login page is plain.
        self.driver.get(self.server.base + '/login')
        self.assertFalse(self.driver.find_element(By.ID, 'logged-out').is_displayed())

    def test_the_open_page_moves_to_the_new_day_at_midnight(self):
        # The page's own clock is set: 23:59:50 UTC on PAST_DAY, then past midnight.
        self.open_map('alice', 'alice-pw')
        self.js('window.vestrelPage.now = () => arguments[0]; document.getElementById("today").click();',
                PAST_DAY_MS + DAY_MS - 10000)
        wait_for('today is the past day', lambda: self.js('return window.vestrelPage.loading === null') and
                 len(self.report_rows()) == 3)
        self.assertNotIn('a past day', self.status())
        self.js('window.vestrelPage.now = () => arguments[0]; window.vestrelPage.tick();', PAST_DAY_MS + DAY_MS + 5000)
        wait_for('the new day', lambda: self.js('return window.vestrelPage.loading === null && '
                                                'window.vestrelPage.range.from') == '2026-03-02')
        self.assertEqual(self.report_rows(), [])
        self.assertEqual(self.driver.find_element(By.ID, 'from').get_attribute('value'), '2026-03-02')
        self.assertIn('0 reports of alice on 2026-03-02', self.status())
        # A day chosen before today stays, and the page says it is a past one.
        self.set_range(PAST_DAY)
        self.js('window.vestrelPage.now = () => arguments[0]; window.vestrelPage.tick();', PAST_DAY_MS + 2 * DAY_MS + 5000)
        self.assertEqual(self.js('return window.vestrelPage.range.from'), PAST_DAY)
        self.assertIn('2026-03-01 (UTC): a past day', self.status())

    def test_odd_logins_stay_in_their_place(self):
        rows = [('rlo', '\u202eevil'),             # right-to-left override
                ('long', 'l' * 64),                 # the longest login
                ('arabic', '\u0645\u0631\u062d\u0628\u0627'),
                ('markup', ODD_LOGIN)]
        for _, login in rows:
            if login != ODD_LOGIN:
                self.server.command('account %s odd-pw' % login)
            self.server.add(login, 12.0, 13.0, 1.0, PAST_DAY_MS + 7000)
        self.driver.set_window_size(360, 740)
        for name, login in rows:
            with self.subTest(name):
                self.driver.delete_all_cookies()
                self.open_map(login, 'odd-pw', '#from=2026-03-01&to=2026-03-01')
                wait_for('the day', lambda: len(self.report_rows()) >= 1)
                # The text after the login still runs left to right: of two
                # letters side by side, the first is on the left.
                order = self.js("""
                    const bdi = document.querySelector('#status bdi');
                    const text = bdi.nextSibling, range = document.createRange();
                    range.setStart(text, 1); range.setEnd(text, 2); const first = range.getBoundingClientRect().left;
                    range.setStart(text, 2); range.setEnd(text, 3);
                    return [bdi.textContent, getComputedStyle(bdi).unicodeBidi, first, range.getBoundingClientRect().left];""")
                self.assertEqual(order[0], login)
                self.assertEqual(order[1], 'isolate')
                self.assertLess(order[2], order[3])
                self.assertEqual(self.js("return document.getElementById('who').textContent"), login)
                self.assertLessEqual(self.js('return document.documentElement.scrollWidth'), 360)
                self.assertEqual(self.driver.find_elements(By.ID, 'injected'), [])
                if name == 'long':
                    self.shot('phone-long-login')
                self.driver.find_element(By.ID, 'logout').click()
                wait_for('the login page', lambda: self.driver.current_url.endswith('/login'))

    def test_dark_mode_follows_the_system(self):
        def background():
            colour = self.js('return getComputedStyle(document.body).backgroundColor')
            return sum(int(c) for c in re.findall(r'\d+', colour)[:3])
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                    {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        self.open_map('alice', 'alice-pw')
        self.assertLess(background(), 150)
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                    {'features': [{'name': 'prefers-color-scheme', 'value': 'light'}]})
        self.assertGreater(background(), 600)

    def test_axe_finds_no_violation_on_the_login_and_map_pages(self):
        self.assertTrue(os.path.exists(AXE), 'axe-core is missing: run deps.sh test (it installs it from npm)')
        with open(AXE) as source:
            axe = source.read()

        def violations():
            self.js(axe)
            return self.driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                ' axe.run(document, {resultTypes: ["violations"]}).then(r => done(r.violations.map('
                ' v => [v.id].concat(v.nodes.map(n => n.target.join(" "))))), e => done([["error", String(e)]]));')

        self.driver.get('about:blank')
        self.driver.get(self.server.base + '/login')
        self.assertEqual(violations(), [])
        self.open_map('alice', 'alice-pw', '#from=2026-03-01&to=2026-03-01')
        wait_for('the day', lambda: len(self.report_rows()) == 3)
        self.assertEqual(violations(), [])
        # In the dark as well (its own colours must keep their contrast).
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                    {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        self.assertEqual(violations(), [])

    def test_leaflet_controls_show_where_the_keyboard_is(self):
        self.open_map('alice', 'alice-pw')
        zoom_in = self.driver.find_element(By.CSS_SELECTOR, '.leaflet-control-zoom-in')
        for _ in range(40):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            if self.js('return document.activeElement === arguments[0]', zoom_in):
                break
        self.assertTrue(self.js('return document.activeElement === arguments[0]', zoom_in))
        style = self.js("const s = getComputedStyle(document.activeElement);"
                        " return [s.outlineStyle, parseFloat(s.outlineWidth)]")
        self.assertNotEqual(style[0], 'none')
        self.assertGreaterEqual(style[1], 2)

    def test_log_out(self):
        self.open_map('alice', 'alice-pw')
        self.driver.find_element(By.ID, 'logout').click()
        wait_for('the login page', lambda: self.driver.current_url.endswith('/login'))
        self.driver.get(self.server.base + '/')
        wait_for('the login page again', lambda: self.driver.current_url.endswith('/login'))


class LongListTest(BrowserBase):
    """A store of its own: three hundred devices."""

    def test_a_long_list_keeps_only_its_visible_rows(self):
        start = PAST_DAY_MS + 20 * 3600000
        self.server.command('accounts fleet 300 fleet-pw')
        for i in range(300):
            self.server.add('fleet%04d' % i, 40.0 + i * 0.01, 20.0, 1.0, start + i)
        self.open_map('root', 'root-pw')
        wait_for('the fleet', lambda: self.js('return window.vestrelPage.order.length') >= 300)
        in_page = self.js("return document.querySelectorAll('#device-list .vrow').length")
        self.assertLess(in_page, 60)
        # Scrolled to the end, the last rows are there and the first are gone.
        self.js("const l = document.getElementById('device-list'); l.scrollTop = l.scrollHeight;")
        wait_for('the last row', lambda: self.device_row('fleet0299'))
        self.assertIsNone(self.device_row('alice'))
        self.assertLess(self.js("return document.querySelectorAll('#device-list .vrow').length"), 60)
        # The markers are drawn on a canvas, not one element each.
        self.assertLess(self.js("return document.querySelectorAll('.leaflet-marker-pane > *, path').length"), 10)
        self.assertGreaterEqual(self.js("return document.querySelectorAll('.leaflet-overlay-pane canvas').length"), 1)

    def test_a_long_range_is_fetched_in_pages_and_drawn_thinned_once(self):
        self.server.command('account long long-pw')
        start = PAST_DAY_MS + 3600000
        self.server.command('addmany long 25000 %d 1000' % start)
        self.open_map('long', 'long-pw')
        # Count the line's redraws: one for the whole range, not one a point.
        self.js("const t = window.vestrelPage.track, set = t.setLatLngs, add = t.addLatLng;"
                " window.draws = 0; t.setLatLngs = function (l) { if (l.length) window.draws += 1;"
                " return set.apply(this, arguments); };"
                " t.addLatLng = function () { window.draws += 1; return add.apply(this, arguments); };")
        self.set_range(PAST_DAY)
        wait_for('the range', lambda: self.js('return window.vestrelPage.day.length') == 25000)
        self.assertEqual(self.js('return window.draws'), 1)
        self.assertEqual(self.js('return window.vestrelPage.track.getLatLngs().length'), 25000)
        self.assertEqual(self.driver.find_element(By.ID, 'track-note').text, '')
        self.assertIn('25000 reports', self.status())
        pages = [json.loads(e['message'])['message']['params']['request']['url'] for e in
                 self.driver.get_log('performance') if '"Network.requestWillBeSent"' in e['message']]
        pages = [u for u in pages if '/api/positions?' in u and 'from=2026-03-01' in u]
        self.assertEqual(len(pages), 3, pages)
        self.assertEqual(sum('after=' in u for u in pages), 2)
        # Past 50,000 the server's thinned track is drawn, and the page says so.
        self.server.command('addmany long 30000 %d 1000' % (start + 25000 * 1000))
        self.set_range(PAST_DAY)
        wait_for('the thinned range', lambda: self.driver.find_element(By.ID, 'track-note').text)
        note = self.driver.find_element(By.ID, 'track-note').text
        self.assertIn('thinned', note)
        self.assertIn('of 55000 reports', note)
        shown = self.js('return window.vestrelPage.day.length')
        self.assertLessEqual(shown, 10000)
        self.assertIn('%d of 55000' % shown, note)
        self.assertEqual(self.js('return window.vestrelPage.track.getLatLngs().length'), shown)
        self.assertIn('55000 reports', self.status())
        self.assertEqual(self.js('return window.draws'), 2)


class ReconnectTest(unittest.TestCase):
    def test_the_page_reconnects_after_a_server_restart(self):
        work = tempfile.mkdtemp(prefix='vestrel-web-')
        db = os.path.join(work, 'store.db')
        server = TestServer(db)
        driver = start_browser(work)
        try:
            server.command('account alice alice-pw')
            server.add('alice', 10.0, 20.0, 1.0)
            driver.get(server.base + '/login')
            driver.find_element(By.ID, 'login').send_keys('alice')
            driver.find_element(By.ID, 'password').send_keys('alice-pw' + Keys.ENTER)
            marker = 'const m = window.vestrelPage && window.vestrelPage.markers.alice;' \
                     ' return m ? [m.getLatLng().lat, m.getLatLng().lng] : null;'
            wait_for('the marker', lambda: driver.execute_script(marker) == [10.0, 20.0])
            driver.execute_script('window.notReloaded = true;')
            port = server.port
            server.stop()
            wait_for('the page to notice', lambda: driver.execute_script(
                'return window.vestrelPage.live.readyState') != 1)
            server = TestServer(db, listen='127.0.0.1:%d' % port)
            # Stored while the page was away, then live once it is back.
            server.add('alice', 11.0, 21.0, 1.0)
            wait_for('the missed position', lambda: driver.execute_script(marker) == [11.0, 21.0], timeout=60)
            wait_for('the stream', lambda: driver.execute_script('return window.vestrelPage.live.readyState') == 1)
            server.add('alice', 12.0, 22.0, 1.0)
            wait_for('the live position', lambda: driver.execute_script(marker) == [12.0, 22.0])
            self.assertTrue(driver.execute_script('return window.notReloaded === true'))
        finally:
            driver.quit()
            server.stop()
            shutil.rmtree(work, ignore_errors=True)


    def test_an_unreachable_server_is_said_and_no_old_track_stays(self):
        work = tempfile.mkdtemp(prefix='vestrel-web-')
        db = os.path.join(work, 'store.db')
        server = TestServer(db)
        driver = start_browser(work)
        try:
            server.command('account alice alice-pw')
            for i in range(3):
                server.add('alice', 10.0 + i * 0.01, 20.0, 1.0, PAST_DAY_MS + i * 60000)
            driver.get(server.base + '/login#from=2026-03-01&to=2026-03-01')
            driver.find_element(By.ID, 'login').send_keys('alice')
            driver.find_element(By.ID, 'password').send_keys('alice-pw' + Keys.ENTER)
            wait_for('the day', lambda: driver.execute_script(
                'const p = window.vestrelPage; return p && p.loading === null && p.day.length === 3'))
            port = server.port
            server.stop()
            notice = wait_for('the notice', lambda: driver.find_element(By.ID, 'notice').is_displayed() and
                              driver.find_element(By.ID, 'notice').text)
            self.assertIn('cannot be reached', notice)
            # Another day asked for meanwhile: the old track goes, and the page says why nothing came.
            driver.execute_script("document.getElementById('from').value = '2026-02-28';"
                                  " document.getElementById('to').value = '2026-02-28';"
                                  " document.getElementById('show-range').click();")
            status = wait_for('the failure', lambda: 'could not be loaded' in driver.find_element(By.ID, 'status').text
                              and driver.find_element(By.ID, 'status').text)
            self.assertIn('2026-02-28', status)
            self.assertIn('cannot be reached', status)
            self.assertEqual(driver.execute_script('return window.vestrelPage.track.getLatLngs().length'), 0)
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, '#report-list .vrow'), [])
            # Back: the notice goes.
            server = TestServer(db, listen='127.0.0.1:%d' % port)
            wait_for('the notice to go', lambda: not driver.find_element(By.ID, 'notice').is_displayed(), timeout=60)
        finally:
            driver.quit()
            server.stop()
            shutil.rmtree(work, ignore_errors=True)


class MissingLeafletTest(unittest.TestCase):
    def test_the_page_says_why_there_is_no_map(self):
        work = tempfile.mkdtemp(prefix='vestrel-web-')
        server = TestServer(os.path.join(work, 'store.db'), leaflet=os.path.join(work, 'no-leaflet'))
        driver = start_browser(work)
        try:
            server.command('account alice alice-pw')
            driver.get(server.base + '/login')
            driver.find_element(By.ID, 'login').send_keys('alice')
            driver.find_element(By.ID, 'password').send_keys('alice-pw' + Keys.ENTER)
            note = wait_for('the message', lambda: driver.find_element(By.ID, 'map-missing'))
            self.assertTrue(note.is_displayed())
            self.assertIn('Leaflet', note.text)
            self.assertIn('libjs-leaflet', note.text)
            self.assertEqual(note.get_attribute('role'), 'alert')
            # Inside the map's box, where the map would be.
            self.assertEqual(driver.execute_script(
                "return document.getElementById('map-missing').parentElement.id"), 'map')
            os.makedirs(ARGS.out, exist_ok=True)
            driver.save_screenshot(os.path.join(ARGS.out, 'leaflet-missing.png'))
            # The page's own script ran to its message ("L is not defined" no more):
            # what failed is the loads of Leaflet's files (and of the favicon).
            errors = [e['message'] for e in driver.get_log('browser') if e['level'] == 'SEVERE'
                      and e.get('source') != 'network' and '/leaflet/leaflet.' not in e['message']]
            self.assertEqual(errors, [])
        finally:
            driver.quit()
            server.stop()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--out', required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

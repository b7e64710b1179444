#!/usr/bin/python3
"""The web page and its JSON API against the real web layer on a SQLite
store (web_test_server), through HTTP and in headless Chromium.

web_page_test.py --server PATH --out DIR [unittest arguments]
Screenshots go into DIR; VESTREL_WEB_SCREENSHOT=PATH also saves the map's
picture there (for the README)."""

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


class BrowserTest(StoreFixture):
    tiles = 'none'

    def setUp(self):
        self.downloads = tempfile.mkdtemp(prefix='downloads-', dir=self.work)
        self.driver = start_browser(self.downloads)

    def tearDown(self):
        self.driver.quit()

    def shot(self, name):
        os.makedirs(ARGS.out, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.out, name + '.png'))

    def log_in(self, login, password):
        driver = self.driver
        driver.get(self.server.base + '/')
        wait_for('the login page', lambda: driver.current_url.endswith('/login'))
        driver.find_element(By.ID, 'login').send_keys(login)
        driver.find_element(By.ID, 'password').send_keys(password)
        driver.find_element(By.ID, 'login-button').click()

    def open_map(self, login, password):
        self.log_in(login, password)
        wait_for('the map page', lambda: self.driver.execute_script(
            'return window.vestrelPage && window.vestrelPage.session && window.vestrelPage.live &&'
            ' window.vestrelPage.live.readyState === 1'))

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def choose_day(self, day):
        self.js("const d = document.getElementById('day'); d.value = arguments[0];"
                " d.dispatchEvent(new Event('change'));", day)

    def marker(self, login):
        return self.js('const m = window.vestrelPage.markers[arguments[0]];'
                       ' if (!m) return null; const p = m.getLatLng(); return [p.lat, p.lng];', login)

    def report_rows(self):
        return [[td.text for td in row.find_elements(By.TAG_NAME, 'td')]
                for row in self.driver.find_elements(By.CSS_SELECTOR, '#report-rows tr')]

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
        self.assertEqual(rows[1][1:], ['59.941200', '30.320100', '6.3'])
        self.assertEqual(rows[1][0], iso(second['receivedMs'])[:19].replace('T', ' '))
        self.assertTrue(self.js('return window.notReloaded === true'))
        devices = self.driver.find_element(By.ID, 'device-rows').text
        self.assertIn('6.3', devices)
        self.assertNotEqual(first['id'], second['id'])
        # A few more along a road, for the picture in the README.
        for step in range(1, 6):
            self.server.add('alice', 59.9412 + 0.0012 * step, 30.3201 + 0.0021 * step, 5.0 + step)
        wait_for('the longer track', lambda: self.js('return window.vestrelPage.track.getLatLngs().length') == 7)
        self.js('window.vestrelPage.map.fitBounds(window.vestrelPage.track.getBounds().pad(0.3))')
        time.sleep(1)
        self.shot('map')
        if os.environ.get('VESTREL_WEB_SCREENSHOT'):
            self.driver.save_screenshot(os.environ['VESTREL_WEB_SCREENSHOT'])

    def test_the_days_track_and_list_agree_with_the_store(self):
        self.open_map('alice', 'alice-pw')
        self.choose_day(PAST_DAY)
        wait_for('the past day', lambda: len(self.report_rows()) == 3)
        track = self.js('return window.vestrelPage.track.getLatLngs().map(p => [p.lat, p.lng])')
        self.assertEqual(track, [[p['lat'], p['lon']] for p in self.alice_day])
        self.assertEqual(self.js('return window.vestrelPage.day.map(p => p.id)'), [p['id'] for p in self.alice_day])
        self.assertEqual(self.js('return window.vestrelPage.points.getLayers().length'), 3)
        self.assertEqual([row[0] for row in self.report_rows()],
                         [iso(p['receivedMs'])[:19].replace('T', ' ') for p in self.alice_day])
        # The day before has nothing.
        self.choose_day('2026-02-28')
        wait_for('an empty day', lambda: self.report_rows() == [])
        self.assertEqual(self.js('return window.vestrelPage.track.getLatLngs().length'), 0)

    def test_each_export_button_downloads_what_the_api_gives(self):
        self.open_map('alice', 'alice-pw')
        self.choose_day(PAST_DAY)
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
        options = [o.text for o in self.driver.find_elements(By.CSS_SELECTOR, '#device option')]
        self.assertEqual(options, ['bob'])
        self.assertNotIn('alice', self.driver.find_element(By.TAG_NAME, 'body').text)
        # A live report of alice's does not reach bob's page.
        self.server.add('alice', 1.0, 1.0, 1.0)
        moved = self.server.add('bob', 48.86, 2.36, 1.0)
        wait_for('bob\'s marker to move', lambda: self.marker('bob') == [moved['lat'], moved['lon']])
        self.assertIsNone(self.marker('alice'))

    def test_an_admin_sees_every_device_as_text(self):
        odd = ODD_LOGIN
        self.server.add(odd, -33.8688, 151.2093, 1.0)
        self.open_map('root', 'root-pw')
        wait_for('every marker', lambda: self.marker('alice') and self.marker('bob') and self.marker(odd))
        options = [o.text for o in self.driver.find_elements(By.CSS_SELECTOR, '#device option')]
        self.assertTrue({'alice', 'bob', odd, 'root'} <= set(options))
        self.assertIn(odd, self.driver.find_element(By.ID, 'device-rows').text)
        # The markup in the login stayed text.
        self.assertEqual(self.driver.find_elements(By.ID, 'injected'), [])
        # bob's day, chosen in the list of devices.
        self.js("const s = document.getElementById('device'); s.value = 'bob';"
                " s.dispatchEvent(new Event('change'));")
        self.choose_day(PAST_DAY)
        wait_for('bob\'s day', lambda: len(self.report_rows()) == 1)
        self.assertEqual(self.report_rows()[0][1:3], ['48.856600', '2.352200'])

    def test_with_tiles_none_nothing_leaves_for_another_host(self):
        self.open_map('alice', 'alice-pw')
        wait_for('grid tiles', lambda: self.js("return document.querySelectorAll('canvas.leaflet-tile').length") > 0)
        self.choose_day(PAST_DAY)
        wait_for('the past day', lambda: len(self.report_rows()) == 3)
        urls = []
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message['method'] == 'Network.requestWillBeSent':
                urls.append(message['params']['request']['url'])
        self.assertTrue(any(u.endswith('/leaflet/leaflet.js') for u in urls))
        # The browser's own pages (chrome://) are not the network.
        foreign = [u for u in urls if u.split(':')[0] in ('http', 'https', 'ws', 'wss', 'ftp')
                   and not u.startswith(self.server.base + '/')]
        self.assertEqual(foreign, [])
        # And nothing on the page broke the content security policy.
        violations = [e['message'] for e in self.driver.get_log('browser')
                      if 'Content Security Policy' in e['message'] or 'Refused to' in e['message']]
        self.assertEqual(violations, [])

    def test_phone_width_and_keyboard(self):
        self.driver.set_window_size(390, 844)
        self.open_map('alice', 'alice-pw')
        self.choose_day(PAST_DAY)
        wait_for('the past day', lambda: len(self.report_rows()) == 3)
        map_box = self.driver.find_element(By.ID, 'map').rect
        side_box = self.driver.find_element(By.ID, 'side').rect
        self.assertGreaterEqual(side_box['y'], map_box['y'] + map_box['height'] - 1, 'the list goes below the map')
        self.assertLessEqual(self.js('return document.documentElement.scrollWidth'), 390)
        self.shot('map-phone')
        # Tab reaches each control, each with a label, then the rows.
        reached = []
        for _ in range(60):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            element = self.driver.switch_to.active_element
            reached.append(element.get_attribute('id') or element.tag_name)
            if element.tag_name == 'tr' and element.find_element(By.XPATH, '..').get_attribute('id') == 'report-rows':
                break
        for control in ['device', 'day', 'export-gpx', 'export-geojson', 'export-csv', 'logout']:
            self.assertIn(control, reached)
        for control in ['device', 'day']:
            self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, 'label[for=%s]' % control)), 1)
        self.assertEqual(reached[-1], 'tr', 'a row of the day is reached by the keyboard')
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        first = self.alice_day[0]
        centre = wait_for('the map centred on the row', lambda: (lambda c: abs(c[0] - first['lat']) < 1e-6 and
                                                                  abs(c[1] - first['lon']) < 1e-6 and c)(
            self.js('const c = window.vestrelPage.map.getCenter(); return [c.lat, c.lng]')))
        self.assertTrue(centre)

    def test_log_out(self):
        self.open_map('alice', 'alice-pw')
        self.driver.find_element(By.ID, 'logout').click()
        wait_for('the login page', lambda: self.driver.current_url.endswith('/login'))
        self.driver.get(self.server.base + '/')
        wait_for('the login page again', lambda: self.driver.current_url.endswith('/login'))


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

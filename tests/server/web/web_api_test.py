#!/usr/bin/python3
"""The JSON API behind the fleet page, over HTTP against the real web layer
(web_test_server) on a SQLite store: the device list with its statuses,
positions paged and thinned, the range's summary; and the page's files,
minified and compressed where that is to be had.

web_api_test.py --server PATH [unittest arguments]"""

import argparse
import gzip
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse

import web_page_test
from web_page_test import TestServer, api_login, http_request

ARGS = None


def get_json(server, path, cookie):
    status, _, body = http_request(server, 'GET', path, cookie=cookie)
    if status != 200:
        raise AssertionError('%s: %d %r' % (path, status, body))
    return json.loads(body)


class ApiCase(unittest.TestCase):
    accounts = ()

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='vestrel-api-')
        cls.server = TestServer(os.path.join(cls.work, 'store.db'))
        for line in cls.accounts:
            cls.server.command(line)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)


class DevicesTest(ApiCase):
    accounts = ('account root root-pw admin', 'account fresh fresh-pw', 'account late late-pw',
                'account slow slow-pw', 'account never never-pw', 'account gone gone-pw')

    def test_every_account_is_listed_with_its_status_and_a_user_sees_only_their_own(self):
        now = int(time.time() * 1000)
        # A 30 s interval allows 60 s; a 600 s one 20 minutes. The margins
        # are minutes wide, so a slow machine cannot move a row across.
        self.server.add('fresh', 48.1, 11.5, 3.0, now - 10000)
        self.server.add('late', 48.2, 11.6, 0.0, now - 5 * 60000)
        self.server.add('slow', 33.9, 18.4, 1.0, now - 5 * 60000)
        self.server.command('settings slow 600 S W')
        # An older position of fresh: the newest is the one shown.
        self.server.add('fresh', 1.0, 1.0, 0.0, now - 3600000)

        root = api_login(self.server, 'root', 'root-pw')
        listing = get_json(self.server, '/api/devices', root)
        self.assertLessEqual(abs(listing['serverMs'] - int(time.time() * 1000)), 120000)
        devices = {d['login']: d for d in listing['devices']}
        self.assertEqual(sorted(devices), ['fresh', 'gone', 'late', 'never', 'root', 'slow'])
        rows = [('fresh', 'reporting', 30, 'N', 'E'), ('late', 'silent', 30, 'N', 'E'),
                ('slow', 'reporting', 600, 'S', 'W'), ('never', 'never', 30, 'N', 'E'),
                ('root', 'never', 30, 'N', 'E')]
        for login, status, interval, hemisphere, meridian in rows:
            with self.subTest(login=login):
                device = devices[login]
                self.assertEqual((device['status'], device['intervalS'], device['hemisphere'], device['meridian']),
                                 (status, interval, hemisphere, meridian))
                if status == 'never':
                    self.assertIsNone(device['lastMs'])
                    self.assertIsNone(device['last'])
                else:
                    self.assertEqual(device['lastMs'], device['last']['receivedMs'])
        self.assertEqual(devices['fresh']['lastMs'], now - 10000)
        self.assertEqual(devices['fresh']['last']['lat'], 48.1)

        # A user sees their own account only, also before its first report.
        for login, status in (('fresh', 'reporting'), ('never', 'never')):
            own = get_json(self.server, '/api/devices', api_login(self.server, login, login + '-pw'))
            self.assertEqual([(d['login'], d['status']) for d in own['devices']], [(login, status)])

    def test_positions_of_a_login_without_an_account_are_no_device(self):
        self.server.command('addmany orphan 5 %d 1000' % (int(time.time() * 1000) - 60000))
        root = api_login(self.server, 'root', 'root-pw')
        logins = [d['login'] for d in get_json(self.server, '/api/devices', root)['devices']]
        self.assertNotIn('orphan', logins)
        self.assertIn('never', logins)


# 2026-11-02T00:00:00Z: a past day, inside one 31-day range.
DAY = 1793577600000
DAY_MS = 86400000


def positions(server, cookie, login, **extra):
    query = {'login': login, 'from': '2026-11-02', 'to': '2026-11-02'}
    query.update(extra)
    return get_json(server, '/api/positions?' + urllib.parse.urlencode(query), cookie)


class PositionsTest(ApiCase):
    accounts = ('account pager pw', 'account big pw', 'account thin pw')

    def walk(self, cookie, login, limit):
        """Every page of login's day at `limit` a page: the rows and the page count."""
        rows, pages, after = [], 0, None
        while pages < 100:
            extra = {'limit': limit}
            if after is not None:
                extra['after'] = after
            reply = positions(self.server, cookie, login, **extra)
            self.assertFalse(reply['thinned'])
            self.assertEqual(reply['limit'], limit)
            self.assertLessEqual(len(reply['positions']), limit)
            rows += reply['positions']
            pages += 1
            after = reply['next']
            if after is None:
                return rows, pages
        self.fail('paging did not end')

    def test_pages_lose_and_repeat_nothing_even_across_rows_of_one_millisecond(self):
        # 20 rows, each millisecond holding four, so a page often ends
        # inside one millisecond.
        for i in range(5):
            self.server.command('addmany pager 4 %d 0' % (DAY + 1000 * i))
        cookie = api_login(self.server, 'pager', 'pw')
        whole = positions(self.server, cookie, 'pager')
        self.assertEqual(len(whole['positions']), 20)
        self.assertIsNone(whole['next'])
        expected = [p['id'] for p in whole['positions']]
        # A last page that is full (20 / 5) must still end with no cursor.
        for limit, pages in ((1, 20), (3, 7), (5, 4), (7, 3), (20, 1), (10000, 1)):
            with self.subTest(limit=limit):
                rows, count = self.walk(cookie, 'pager', limit)
                self.assertEqual([p['id'] for p in rows], expected)
                self.assertEqual(count, pages)

    def test_the_default_limit_cuts_a_long_range_and_bad_arguments_are_refused(self):
        self.server.command('addmany big 10001 %d 1000' % DAY)
        cookie = api_login(self.server, 'big', 'pw')
        first = positions(self.server, cookie, 'big')
        self.assertEqual(first['limit'], 10000)
        self.assertEqual(len(first['positions']), 10000)
        self.assertIsNotNone(first['next'])
        rest = positions(self.server, cookie, 'big', after=first['next'])
        self.assertEqual(len(rest['positions']), 1)
        self.assertEqual(rest['positions'][0]['receivedMs'], DAY + 10000 * 1000)
        self.assertIsNone(rest['next'])
        for bad in ({'limit': '0'}, {'limit': '10001'}, {'limit': '5x'}, {'limit': ''}, {'limit': '-1'},
                    {'maxPoints': '1'}, {'maxPoints': '10001'}, {'after': 'x'}, {'after': '12'},
                    {'after': '1.'}, {'after': '.1'}, {'after': '1.2.3'}, {'after': '99999999999999999999.1'}):
            with self.subTest(bad=bad):
                query = {'login': 'big', 'from': '2026-11-02', 'to': '2026-11-02'}
                query.update(bad)
                status, _, body = http_request(self.server, 'GET', '/api/positions?' + urllib.parse.urlencode(query),
                                               cookie=cookie)
                self.assertEqual(status, 400, body)

    def test_thinning_keeps_the_first_and_last_and_spreads_the_rest_evenly(self):
        self.server.command('addmany thin 1001 %d 60000' % DAY)
        cookie = api_login(self.server, 'thin', 'pw')
        every = [p['id'] for p in positions(self.server, cookie, 'thin', limit=2000)['positions']]
        self.assertEqual(len(every), 1001)
        for points, expected_indices in ((11, range(0, 1001, 100)), (2, [0, 1000]),
                                         (3, [0, 500, 1000]), (4, [0, 333, 667, 1000])):
            with self.subTest(maxPoints=points):
                reply = positions(self.server, cookie, 'thin', maxPoints=points)
                self.assertTrue(reply['thinned'])
                self.assertEqual(reply['total'], 1001)
                self.assertIsNone(reply['next'])
                self.assertEqual([p['id'] for p in reply['positions']], [every[i] for i in expected_indices])
        # Nothing to thin: all of them, said so; a cursor given is not used.
        for points in (1001, 5000):
            reply = positions(self.server, cookie, 'thin', maxPoints=points, after='1.1')
            self.assertFalse(reply['thinned'])
            self.assertEqual(reply['total'], 1001)
            self.assertEqual([p['id'] for p in reply['positions']], every)
        empty = positions(self.server, cookie, 'thin', maxPoints=10, **{'from': '2026-11-03', 'to': '2026-11-03'})
        self.assertEqual((empty['positions'], empty['total'], empty['thinned']), ([], 0, False))


class SummaryTest(ApiCase):
    accounts = ('account walker pw', 'account other pw')

    def test_the_summary_gives_the_figures_and_stops_with_their_parameters(self):
        # Six minutes on one spot from 60 s, steps of 0.01 degrees (1111.95 m)
        # before and after: a stop with the defaults, none at 7 minutes.
        self.server.add('walker', 0, 0, 1, DAY)
        for s in range(60, 421, 60):
            self.server.add('walker', 0, 0.01, 0, DAY + s * 1000)
        self.server.add('walker', 0, 0.02, 6.5, DAY + 480000)
        cookie = api_login(self.server, 'walker', 'pw')
        query = {'login': 'walker', 'from': '2026-11-02', 'to': '2026-11-02'}
        reply = get_json(self.server, '/api/summary?' + urllib.parse.urlencode(query), cookie)
        self.assertEqual({k: reply[k] for k in ('positions', 'distanceM', 'movingS', 'stoppedS', 'maxSpeedKn',
                                                 'avgSpeedKn', 'stopMinutes', 'stopMetres')},
                         {'positions': 9, 'distanceM': 2223.9, 'movingS': 120, 'stoppedS': 360, 'maxSpeedKn': 6.5,
                          'avgSpeedKn': 36.02, 'stopMinutes': 5, 'stopMetres': 50})
        self.assertEqual((reply['login'], reply['from'], reply['to']),
                         ('walker', '2026-11-02T00:00:00.000Z', '2026-11-03T00:00:00.000Z'))
        self.assertEqual(reply['stops'], [{'arrival': '2026-11-02T00:01:00.000Z', 'arrivalMs': DAY + 60000,
                                           'departure': '2026-11-02T00:07:00.000Z', 'departureMs': DAY + 420000,
                                           'durationS': 360, 'lat': 0, 'lon': 0.01}])
        query.update(stopMinutes=7, stopMetres=10)
        longer = get_json(self.server, '/api/summary?' + urllib.parse.urlencode(query), cookie)
        self.assertEqual((longer['stops'], longer['stoppedS'], longer['movingS']), ([], 0, 480))
        self.assertEqual((longer['stopMinutes'], longer['stopMetres']), (7, 10))

        for bad, status in (({'stopMinutes': '0'}, 400), ({'stopMetres': 'x'}, 400), ({'login': 'other'}, 404),
                            ({'from': '2026-10-01'}, 400)):
            with self.subTest(bad=bad):
                query = {'login': 'walker', 'from': '2026-11-02', 'to': '2026-11-02'}
                query.update(bad)
                got, _, body = http_request(self.server, 'GET', '/api/summary?' + urllib.parse.urlencode(query),
                                            cookie=cookie)
                self.assertEqual(got, status, body)
        empty = get_json(self.server, '/api/summary?login=other&from=2026-11-02&to=2026-11-02',
                         api_login(self.server, 'other', 'pw'))
        self.assertEqual((empty['positions'], empty['distanceM'], empty['avgSpeedKn'], empty['stops']), (0, 0, 0, []))


class CompressedFilesTest(unittest.TestCase):
    """Leaflet's folder as Debian lays it out, in miniature: a script as
    written, minified, and the minified one gzipped beside it."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='vestrel-files-')
        folder = os.path.join(cls.work, 'leaflet')
        os.mkdir(folder)
        cls.files = {'leaflet.js': b'/* as written */ ' * 500, 'leaflet.min.js': b'/*min*/' * 300,
                     'leaflet.css': b'.leaflet{}', 'leaflet.markercluster.js': b'/* cluster */ ' * 40,
                     'leaflet.markercluster.min.js': b'/*cluster min*/', 'plain.js': b'var x;'}
        cls.files['leaflet.min.js.gz'] = gzip.compress(cls.files['leaflet.min.js'])
        cls.files['leaflet.min.js.brotli'] = b'brotli stand-in'  # only passed on, never read
        cls.files['leaflet.markercluster.min.js.gz'] = gzip.compress(cls.files['leaflet.markercluster.min.js'])
        for name, data in cls.files.items():
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)
        cls.server = TestServer(os.path.join(cls.work, 'store.db'), leaflet=folder)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def get(self, path, encoding=None):
        status, headers, body = http_request(self.server, 'GET', path,
                                             headers={'Accept-Encoding': encoding} if encoding else None)
        return status, headers, body

    def test_scripts_are_served_minified_and_gzipped_when_the_browser_takes_it(self):
        rows = [  # path, Accept-Encoding, the file whose bytes come, its Content-Encoding
            ('/leaflet/leaflet.js', 'gzip, deflate, br', 'leaflet.min.js.brotli', 'br'),
            ('/leaflet/leaflet.js', 'gzip, deflate', 'leaflet.min.js.gz', 'gzip'),
            ('/leaflet/leaflet.js', 'br;q=0, GZIP;q=0.5', 'leaflet.min.js.gz', 'gzip'),
            ('/leaflet/leaflet.js', 'x-gzip', 'leaflet.min.js.gz', 'gzip'),
            ('/leaflet/leaflet.js', '*', 'leaflet.min.js.brotli', 'br'),
            ('/leaflet/leaflet.js', None, 'leaflet.min.js', None),
            ('/leaflet/leaflet.js', 'gzip;q=0', 'leaflet.min.js', None),
            ('/leaflet/leaflet.js', 'gzip; q=0.000, deflate', 'leaflet.min.js', None),
            ('/leaflet/leaflet.js', 'deflate', 'leaflet.min.js', None),
            ('/leaflet/leaflet.min.js', 'gzip', 'leaflet.min.js.gz', 'gzip'),
            ('/leaflet/leaflet.css', 'gzip', 'leaflet.css', None),  # nothing smaller shipped
            ('/leaflet/plain.js', 'gzip', 'plain.js', None),
            ('/leaflet.markercluster/leaflet.markercluster.js', 'gzip, br', 'leaflet.markercluster.min.js.gz', 'gzip'),
            ('/leaflet.markercluster/leaflet.markercluster.js', None, 'leaflet.markercluster.min.js', None),
        ]
        for path, encoding, name, coding in rows:
            with self.subTest(path=path, encoding=encoding):
                status, headers, body = self.get(path, encoding)
                self.assertEqual(status, 200)
                self.assertEqual(body, self.files[name])
                self.assertEqual(headers.get('content-encoding'), coding)
                self.assertEqual(headers['vary'], 'Accept-Encoding')
                self.assertTrue(headers['content-type'].startswith('text/'), headers['content-type'])
        # Only the cluster's own files under its path.
        for path in ('/leaflet.markercluster/leaflet.js', '/leaflet.markercluster/../leaflet/leaflet.js',
                     '/leaflet/leaflet.js.gz/x', '/leaflet/missing.js'):
            with self.subTest(path=path):
                self.assertEqual(self.get(path, 'gzip')[0], 404)

    def test_the_pages_own_files_come_gzipped_and_unpack_to_the_plain_ones(self):
        for path in ('/map.js', '/style.css', '/login', '/login.js'):
            with self.subTest(path=path):
                status, plain_headers, plain = self.get(path)
                self.assertEqual(status, 200)
                self.assertNotIn('content-encoding', plain_headers)
                status, headers, packed = self.get(path, 'gzip')
                self.assertEqual((status, headers.get('content-encoding')), (200, 'gzip'))
                self.assertEqual(headers['content-type'], plain_headers['content-type'])
                self.assertLess(len(packed), len(plain))
                self.assertEqual(gzip.decompress(packed), plain)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    ARGS, rest = parser.parse_known_args()
    web_page_test.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

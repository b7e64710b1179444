#!/usr/bin/python3
"""The JSON API behind the fleet page, over HTTP against the real web layer
(web_test_server) on a SQLite store: the device list with its statuses.

web_api_test.py --server PATH [unittest arguments]"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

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


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    ARGS, rest = parser.parse_known_args()
    web_page_test.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

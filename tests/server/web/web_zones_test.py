#!/usr/bin/python3
"""Zones and events through the web layer (web_test_server) on a SQLite
store: who may change zones and from where, what each account sees of them,
and the events of reports crossing a zone, live and from /api/events.

web_zones_test.py --server PATH [unittest arguments]"""

import argparse
import http.client
import json
import math
import os
import shutil
import sys
import tempfile
import unittest
import urllib.parse

import web_page_test
from web_page_test import TestServer, api_login, http_request

# A circle of 200 m; 0.001 degrees of latitude north of it is 111 m in.
DEPOT = {'type': 'Point', 'coordinates': [11.575, 48.137], 'radius': 200}
SAME_SITE = {'Sec-Fetch-Site': 'same-origin'}


def zone_body(name, geometry, logins=None, limit=None):
    return {'name': name, 'geometry': geometry, 'logins': logins, 'speedLimitKn': limit}


class ZonesCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='vestrel-zones-')
        cls.server = TestServer(os.path.join(cls.work, 'store.db'))
        for line in ['account alice alice-pw', 'account bob bob-pw', 'account root root-pw admin']:
            cls.server.command(line)
        cls.alice = api_login(cls.server, 'alice', 'alice-pw')
        cls.root = api_login(cls.server, 'root', 'root-pw')

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def call(self, method, path, body=None, cookie=None, headers=SAME_SITE):
        status, _, data = http_request(self.server, method, path, body, headers, cookie)
        return status, json.loads(data) if data else None


class ZonesApiTest(ZonesCase):
    def test_only_an_administrator_changes_zones_and_only_from_this_site(self):
        body = zone_body('Gate', DEPOT)
        refusals = [
            ('no session', None, SAME_SITE, 401),
            ('not an administrator', self.alice, SAME_SITE, 403),
            ('another site', self.root, {'Sec-Fetch-Site': 'cross-site'}, 403),
            ('another origin', self.root, {'Origin': 'http://elsewhere.example'}, 403),
        ]
        for what, cookie, headers, status in refusals:
            self.assertEqual(self.call('POST', '/api/zones', body, cookie, headers)[0], status, what)
            self.assertEqual(self.call('DELETE', '/api/zones?name=Gate', None, cookie, headers)[0], status, what)
        self.assertEqual(self.call('GET', '/api/zones', cookie=self.root)[1], {'zones': []})

        status, made = self.call('POST', '/api/zones', zone_body('Gate', DEPOT, ['alice'], 12.5), self.root)
        self.assertEqual(status, 201, made)
        self.assertEqual(made['name'], 'Gate')
        self.assertEqual(made['shape'], 'circle')
        self.assertEqual(made['geometry'], DEPOT)
        self.assertEqual(made['logins'], ['alice'])
        self.assertEqual(made['speedLimitKn'], 12.5)
        self.assertEqual(self.call('POST', '/api/zones', body, self.root)[0], 409)
        bad = [
            zone_body('Bow tie', {'type': 'Polygon', 'coordinates': [[[0, 0], [1, 1], [1, 0], [0, 1], [0, 0]]]}),
            zone_body('Line', {'type': 'LineString', 'coordinates': [[0, 0], [1, 1]]}),
            zone_body('', DEPOT),
            {'name': 'No geometry'},
            zone_body('Limit', DEPOT, None, -3),
            zone_body('Logins', DEPOT, 'alice'),
        ]
        for zone in bad:
            status, reply = self.call('POST', '/api/zones', zone, self.root)
            self.assertEqual(status, 400, zone)
            self.assertTrue(reply['error'], zone)
        self.assertEqual(http_request(self.server, 'POST', '/api/zones', b'{"name":', SAME_SITE, self.root)[0], 400)
        # 1,000 vertices written out in full are far more than a login's body.
        ring = [[round(11 + 0.1 * math.cos(2 * math.pi * i / 1000), 9), round(48 + 0.1 * math.sin(2 * math.pi * i / 1000), 9)]
                for i in range(1000)]
        big = zone_body('Ring', {'type': 'Polygon', 'coordinates': [ring + [ring[0]]]})
        self.assertGreater(len(json.dumps(big)), 8192)
        status, made = self.call('POST', '/api/zones', big, self.root)
        self.assertEqual(status, 201, made)
        self.assertEqual(len(made['geometry']['coordinates'][0]), 1001)

        names = lambda cookie: [(z['name'], z['logins']) for z in self.call('GET', '/api/zones', cookie=cookie)[1]['zones']]
        self.assertEqual(names(self.root), [('Gate', ['alice']), ('Ring', None)])
        bob = api_login(self.server, 'bob', 'bob-pw')
        self.assertEqual(names(bob), [('Ring', None)])  # Gate is alice's alone
        self.assertEqual(self.call('DELETE', '/api/zones?name=Ring', cookie=self.root)[0], 200)
        self.assertEqual(self.call('DELETE', '/api/zones?name=Ring', cookie=self.root)[0], 404)
        self.assertEqual(self.call('DELETE', '/api/zones?name=Gate', cookie=self.root)[0], 200)
        self.assertEqual(names(self.root), [])


class EventsApiTest(ZonesCase):
    def read_events(self, response, count):
        """The next `count` SSE events named "event", as JSON."""
        found, kind = [], None
        while len(found) < count:
            line = response.readline()
            self.assertTrue(line, 'the stream ended')
            if line.startswith(b'event: '):
                kind = line[7:].strip()
            elif line.startswith(b'data: ') and kind == b'event':
                found.append(json.loads(line[6:]))
        return found

    def test_a_device_crossing_a_zone_gives_its_events_live_and_stored(self):
        self.assertEqual(self.call('POST', '/api/zones', zone_body('Depot', DEPOT), self.root)[0], 201)
        connection = http.client.HTTPConnection('127.0.0.1', self.server.port, timeout=60)
        connection.request('GET', '/api/live', headers={'Cookie': 'vestrel_session=' + self.alice})
        live = connection.getresponse()
        self.assertEqual(live.status, 200)
        self.assertEqual(live.readline(), b'retry: 2000\n')
        base = 1767348000000
        self.server.add('bob', 48.137, 11.575, 0.0, base)         # bob's enter: not alice's to see
        self.server.add('alice', 48.147, 11.575, 1.0, base + 1000)
        into = self.server.add('alice', 48.1375, 11.575, 1.0, base + 2000)
        self.server.add('alice', 48.1377, 11.575, 1.0, base + 3000)
        out = self.server.add('alice', 48.147, 11.575, 2.0, base + 4000)
        seen = self.read_events(live, 2)
        connection.close()
        zone_id = seen[0]['zone']['id']
        self.assertEqual(seen[0], {'id': seen[0]['id'], 'kind': 'enter', 'login': 'alice',
                                   'zone': {'id': zone_id, 'name': 'Depot'},
                                   'time': web_page_test.iso(base + 2000), 'atMs': base + 2000,
                                   'lat': 48.1375, 'lon': 11.575, 'speed': 1.0})
        self.assertEqual((seen[1]['kind'], seen[1]['atMs'], seen[1]['lat']), ('leave', base + 4000, out['lat']))

        def events(cookie, **query):
            query.setdefault('from', '2026-01-01')
            query.setdefault('to', '2026-01-03')
            status, reply = self.call('GET', '/api/events?' + urllib.parse.urlencode(query), cookie=cookie)
            self.assertEqual(status, 200, reply)
            return reply

        # Stored as told, ids and all.
        self.assertEqual(events(self.alice)['events'], seen)
        self.assertEqual(events(self.alice, login='bob'), {'events': [], 'next': None})
        every = events(self.root)['events']
        self.assertEqual([(e['login'], e['kind']) for e in every], [('bob', 'enter'), ('alice', 'enter'), ('alice', 'leave')])
        self.assertEqual([e['kind'] for e in events(self.root, login='bob')['events']], ['enter'])
        self.assertEqual([e['login'] for e in events(self.root, kind='leave')['events']], ['alice'])
        self.assertEqual(events(self.root, to='2026-01-02T10:00:01Z')['events'], every[:1])
        # Paged: each reply names the key its successor starts after.
        first = events(self.root, limit='2')
        self.assertEqual(first['events'], every[:2])
        rest = events(self.root, limit='2', after=first['next'])
        self.assertEqual((rest['events'], rest['next']), (every[2:], None))
        for bad in ({'kind': 'arrive'}, {'from': 'yesterday'}, {'limit': '0'}, {'after': '12'},
                    {'from': '2026-01-03', 'to': '2026-01-01'}):
            self.assertEqual(self.call('GET', '/api/events?' + urllib.parse.urlencode(bad), cookie=self.root)[0], 400, bad)
        self.assertEqual(self.call('GET', '/api/events')[0], 401)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    web_page_test.ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

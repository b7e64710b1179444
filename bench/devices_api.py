#!/usr/bin/python3
"""The cost of the fleet page's device list: /api/devices for an admin with
ACCOUNTS accounts (most with a position, some never reported) and the
positions of a day each, and /api/positions of one 50,000-position range in
pages of 10,000 and thinned to 2,000.

bench/devices_api.py --server build/tests/server/web/web_test_server [--accounts 10000]

The accounts are written into the store with SQL (no password hash each), so
the store is filled in seconds; the server reads them as it reads any."""

import argparse
import http.client
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time


def get(port, path, cookie):
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=300)
    started = time.monotonic()
    connection.request('GET', path, headers={'Cookie': 'vestrel_session=' + cookie})
    response = connection.getresponse()
    body = response.read()
    took = time.monotonic() - started
    connection.close()
    if response.status != 200:
        raise SystemExit('%s: %d %r' % (path, response.status, body[:200]))
    return took, body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--accounts', type=int, default=10000)
    parser.add_argument('--rounds', type=int, default=5)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='vestrel-devices-bench-')
    db = os.path.join(work, 'store.db')
    server = subprocess.Popen([args.server, db], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(re.match(r'port (\d+)', server.stdout.readline()).group(1))

        def command(line):
            server.stdin.write(line + '\n')
            server.stdin.flush()
            reply = server.stdout.readline()
            if not reply.startswith('ok'):
                raise SystemExit('%s: %s' % (line, reply))

        command('account root root-pw admin')
        now = int(time.time() * 1000)
        with sqlite3.connect(db, timeout=60) as store:
            hash_text = store.execute("SELECT password_hash FROM accounts WHERE login = 'root'").fetchone()[0]
            store.executemany('INSERT INTO accounts(login, password_hash, created_ms) VALUES (?, ?, ?)',
                              (('device%05d' % i, hash_text, now) for i in range(args.accounts)))
            # Nine in ten have reported: 24 positions each over the last day.
            store.executemany('INSERT INTO positions(login, received_ms, latitude, longitude, speed, address) '
                              'VALUES (?, ?, ?, ?, ?, ?)',
                              (('device%05d' % i, now - h * 3600000 - i, 48 + i * 1e-4, 11, 5, '127.0.0.1')
                               for i in range(args.accounts) if i % 10 for h in range(24)))
        store.close()
        command('account long long-pw')
        command('addmany long 50000 %d 1000' % (now - 2 * 86400000))
        connection = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
        connection.request('POST', '/api/login', body=json.dumps({'login': 'root', 'password': 'root-pw'}),
                           headers={'Content-Type': 'application/json'})
        response = connection.getresponse()
        response.read()
        cookie = re.match(r'vestrel_session=([0-9a-f]{64});', response.getheader('Set-Cookie')).group(1)

        times = []
        for _ in range(args.rounds):
            took, body = get(port, '/api/devices', cookie)
            times.append(took)
        devices = json.loads(body)['devices']
        statuses = {}
        for device in devices:
            status = device.get('status', 'position only')  # before the statuses
            statuses[status] = statuses.get(status, 0) + 1
        print('/api/devices: %d devices %s, %d bytes, median %.0f ms (min %.0f, max %.0f) of %d' % (
            len(devices), statuses, len(body), 1000 * statistics.median(times), 1000 * min(times),
            1000 * max(times), args.rounds))

        day = time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime((now - 3 * 86400000) / 1000))
        end = time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(now / 1000))
        base = '/api/positions?login=long&from=%s&to=%s' % (day, end)
        started, after, pages, rows, largest = time.monotonic(), None, 0, 0, 0
        while pages < 100:
            took, body = get(port, base + ('&after=' + after if after else ''), cookie)
            reply = json.loads(body)
            pages += 1
            rows += len(reply['positions'])
            largest = max(largest, len(body))
            after = reply.get('next')  # none before paging: one reply
            if after is None:
                break
        print('/api/positions, 50,000 in pages: %d pages, %d positions, largest reply %d bytes, %.0f ms in all' % (
            pages, rows, largest, 1000 * (time.monotonic() - started)))
        took, body = get(port, base + '&maxPoints=2000', cookie)
        reply = json.loads(body)
        print('/api/positions, thinned to 2,000: %d of %d, %d bytes, %.0f ms' % (
            len(reply['positions']), reply.get('total', -1), len(body), 1000 * took))
        with open('/proc/%d/status' % server.pid) as status:
            peak = [line for line in status if line.startswith('VmHWM')]
        print('server peak resident set: %s' % peak[0].split(':')[1].strip())
    finally:
        server.stdin.write('quit\n')
        server.stdin.flush()
        server.wait(60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()

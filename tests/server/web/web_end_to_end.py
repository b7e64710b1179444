#!/usr/bin/python3
"""The map after real reports: logs in to a running vestrel-server's page,
finds the device's marker at the position reported (near the simulated
receiver's), then waits for the next report to move the marker and extend
the day's track without a reload.

web_end_to_end.py --base URL --login L --password P --lat DEG --lon DEG --out DIR"""

import argparse
import http.client
import json
import os
import sys
import tempfile
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_page_test import start_browser, wait_for  # noqa: E402


def latest_stored(base, token, login):
    parts = urllib.parse.urlparse(base)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    connection.request('GET', '/api/devices', headers={'Cookie': 'vestrel_session=' + token})
    devices = json.loads(connection.getresponse().read())['devices']
    connection.close()
    return [[d['last']['lat'], d['last']['lon']] for d in devices if d['login'] == login and d['last']][0]


def main():
    parser = argparse.ArgumentParser()
    for name in ['--base', '--login', '--password', '--out']:
        parser.add_argument(name, required=True)
    parser.add_argument('--lat', type=float, required=True)
    parser.add_argument('--lon', type=float, required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    profile = tempfile.mkdtemp(prefix='vestrel-e2e-')
    driver = start_browser(profile)
    marker = ('const m = window.vestrelPage && window.vestrelPage.markers[arguments[0]];'
              ' return m ? [m.getLatLng().lat, m.getLatLng().lng] : null;')
    track = 'return window.vestrelPage.track.getLatLngs().length'
    try:
        driver.get(args.base + '/login')
        driver.find_element(By.ID, 'login').send_keys(args.login)
        driver.find_element(By.ID, 'password').send_keys(args.password + Keys.ENTER)
        first = wait_for('the marker', lambda: driver.execute_script(marker, args.login), 60)
        token = [c['value'] for c in driver.get_cookies() if c['name'] == 'vestrel_session'][0]
        stored = latest_stored(args.base, token, args.login)
        # The receiver circles its start point at 6 knots: the report is
        # within a few hundred metres of it.
        if abs(first[0] - args.lat) > 0.01 or abs(first[1] - args.lon) > 0.02:
            raise AssertionError('the marker %r is not near the receiver at %r' % (first, [args.lat, args.lon]))
        wait_for('the marker at the stored position', lambda: driver.execute_script(marker, args.login) == stored)
        print('ok: the marker stands at the reported position %r' % stored)
        points = driver.execute_script(track)
        driver.execute_script('window.notReloaded = true;')
        driver.save_screenshot(os.path.join(args.out, 'end-to-end-first.png'))
        # The next report comes an interval (30 s) later.
        wait_for('the next report', lambda: driver.execute_script(track) > points, 120)
        second = wait_for('the marker to move', lambda: (lambda m: m != first and m)(
            driver.execute_script(marker, args.login)))
        if second != latest_stored(args.base, token, args.login):
            raise AssertionError('the moved marker %r is not at the stored position' % second)
        if not driver.execute_script('return window.notReloaded === true'):
            raise AssertionError('the page was reloaded')
        driver.save_screenshot(os.path.join(args.out, 'end-to-end-second.png'))
        print('ok: the next report moved the marker to %r and extended the track without a reload' % second)
    finally:
        driver.quit()
    return 0


if __name__ == '__main__':
    sys.exit(main())

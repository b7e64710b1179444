#!/usr/bin/python3
"""A fleet on an admin's page, as a functional check: 1,000 devices report
for 30 s while the page is open in headless Chromium; every event must
reach the page, the page must keep answering a script call (within a
generous 1 s), and the device list must change row by row (a rebuild of
the whole list, or a list of every device in the page, fails). The
figures of speed are bench/page_fleet.py's, not this test's.

web_fleet_test.py --server PATH --out DIR [unittest arguments]"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_page_test as page_test  # noqa: E402
from web_page_test import TestServer, start_browser, wait_for  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

DEVICES = 1000
SECONDS = 30
# Each device reports every 10 s: three rounds in the 30 s.
ROUNDS = 3


class FleetTest(unittest.TestCase):
    def test_a_thousand_devices_live_on_an_admins_page(self):
        work = tempfile.mkdtemp(prefix='vestrel-fleet-')
        server = TestServer(os.path.join(work, 'store.db'))
        driver = start_browser(work)
        try:
            server.command('account root root-pw admin')
            server.command('accounts dev %d dev-pw' % DEVICES)
            logins = ['dev%04d' % i for i in range(DEVICES)]
            for i, login in enumerate(logins):
                server.add(login, 40.0 + (i % 40) * 0.1, 10.0 + (i // 40) * 0.1, 1.0, int(time.time() * 1000) - 60000)
            driver.get(server.base + '/login')
            driver.find_element(By.ID, 'login').send_keys('root')
            driver.find_element(By.ID, 'password').send_keys('root-pw' + Keys.ENTER)
            wait_for('the fleet', lambda: driver.execute_script(
                'const p = window.vestrelPage; return p && p.live && p.live.readyState === 1 &&'
                ' p.order.length === %d && Object.keys(p.markers).length === %d' % (DEVICES + 1, DEVICES)),
                timeout=60)
            driver.execute_script(
                "window.removedRows = 0; new MutationObserver(list => list.forEach(m => {"
                " window.removedRows += m.removedNodes.length; })).observe(document.getElementById('device-list'),"
                " {childList: true});")
            before = driver.execute_script('return window.vestrelPage.applied')

            last = {}
            answers = []
            sent = 0
            started = time.monotonic()
            for round_ in range(ROUNDS):
                for i, login in enumerate(logins):
                    # Paced to spread each round over its 10 s.
                    due = started + (round_ * DEVICES + i) * SECONDS / (ROUNDS * DEVICES)
                    pause = due - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
                    last[login] = server.add(login, 41.0 + round_ * 0.01 + (i % 40) * 0.1, 10.0 + (i // 40) * 0.1,
                                             2.0 + round_)
                    sent += 1
                    if i % 100 == 0:
                        asked = time.monotonic()
                        driver.execute_script('return window.vestrelPage.applied')
                        answers.append(time.monotonic() - asked)

            wait_for('every event on the page', lambda: driver.execute_script(
                'return window.vestrelPage.applied') - before >= sent, timeout=120)
            wrong = driver.execute_script(
                'const want = arguments[0], devices = window.vestrelPage.devices;'
                ' return Object.keys(want).filter(l => !devices[l].last || devices[l].last.id !== want[l]);',
                {login: position['id'] for login, position in last.items()})
            self.assertEqual(wrong, [])
            self.assertLess(max(answers), 1.0, 'the page kept a script call waiting')
            self.assertEqual(driver.execute_script('return window.removedRows'), 0,
                             'the device list was rebuilt instead of changed row by row')
            self.assertLess(driver.execute_script("return document.querySelectorAll('#device-list .vrow').length"), 100)
            self.assertIn('reporting', driver.find_element(By.ID, 'device-counts').text)
            self.assertIn('%d devices' % (DEVICES + 1), driver.find_element(By.ID, 'device-counts').text)
            # A corner of the fleet, close enough for the names (the picture in docs/map.md).
            driver.execute_script('window.vestrelPage.map.setView([41.3, 10.3], 11)')
            wait_for('the names', lambda: driver.execute_script(
                "return document.querySelectorAll('.name-tip').length") > 5)
            os.makedirs(page_test.ARGS.out, exist_ok=True)
            driver.save_screenshot(os.path.join(page_test.ARGS.out, 'fleet.png'))
        finally:
            driver.quit()
            server.stop()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--out', required=True)
    page_test.ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

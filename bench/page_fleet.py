#!/usr/bin/python3
"""The map page with a fleet, in headless Chromium through the DevTools
protocol (the figures in bench/README.md):

1. N devices (10,000 by default) reporting every 30 s (333 events a second)
   to an admin's open page, for --seconds: from the report's commit being
   answered to the page applying it (p50, p99, the largest), the renderer's
   main thread busy (Performance.getMetrics TaskDuration over wall time),
   the JS heap and the renderer processes' resident memory, each minute;
2. one device's range of --range-positions (50,000) positions: the time
   from asking for the range to its line drawn, and the frame rate while
   the map pans.

The server is web_test_server (the web layer on a SQLite store, reports
committed through its standard input, pipelined). --old runs against the
page as it was (a web_test_server built from an older tree): that page has
a day picker instead of a range, and no `applied` counter, so its latency
is read from the markers' positions instead.

page_fleet.py --server build/tests/server/web/web_test_server [--old]
              [--devices 10000] [--interval 30] [--seconds 600] [--range-positions 50000]"""

import argparse
import json
import os
import queue
import re
import select
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

PAST_DAY = '2026-03-01'
PAST_DAY_MS = 1772323200000


def now_ms():
    return time.time() * 1000


class Server:
    """web_test_server with pipelined commands: each line's reply is taken
    by a reader thread, which stamps when it came."""

    def __init__(self, binary, db):
        self.process = subprocess.Popen([binary, db, '--tiles', 'none'], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.process.stdout.readline().strip()
        self.port = int(re.match(r'port (\d+)$', line).group(1))
        self.base = 'http://127.0.0.1:%d' % self.port
        self.replies = queue.Queue()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.replies.put((line.strip(), now_ms()))

    def send(self, line):
        with self.lock:
            self.process.stdin.write(line + '\n')
            self.process.stdin.flush()

    def command(self, line, timeout=600):
        self.send(line)
        return self.replies.get(timeout=timeout)[0]

    def stop(self):
        try:
            self.process.stdin.write('quit\n')
            self.process.stdin.close()
            self.process.wait(60)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.process.kill()


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ['--headless=new', '--disable-gpu', '--disable-background-networking', '--no-first-run',
                     '--window-size=1280,860', '--user-data-dir=' + profile]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    driver.set_script_timeout(600)
    driver.execute_cdp_cmd('Performance.enable', {'timeDomain': 'timeTicks'})
    return driver


def renderer_rss_mb(root):
    """The resident memory of the largest renderer process under `root`
    (this bench's chromedriver: the page's), in MB; other browsers on the
    machine are not counted."""
    parents = {}
    for pid in os.listdir('/proc'):
        if pid.isdigit():
            try:
                with open('/proc/%s/stat' % pid) as f:
                    parents[int(pid)] = int(f.read().rsplit(')', 1)[1].split()[1])
            except OSError:
                continue
    ours = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in ours and pid not in ours:
                ours.add(pid)
                grew = True
    sizes = []
    for pid in ours:
        try:
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                if b'--type=renderer' not in f.read():
                    continue
            with open('/proc/%d/status' % pid) as f:
                for line in f:
                    if line.startswith('VmRSS:'):
                        sizes.append(int(line.split()[1]) / 1024)
        except OSError:
            continue
    return max(sizes) if sizes else 0.0


def metrics(driver):
    values = driver.execute_cdp_cmd('Performance.getMetrics', {})['metrics']
    return {m['name']: m['value'] for m in values}


def log_in(driver, server, login, password):
    driver.get(server.base + '/login')
    driver.find_element(By.ID, 'login').send_keys(login)
    driver.find_element(By.ID, 'password').send_keys(password + Keys.ENTER)


def wait(driver, script, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if driver.execute_script(script):
                return True
        except Exception:  # the page between states
            pass
        time.sleep(0.2)
    return False


def percentile(values, p):
    if not values:
        return float('nan')
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


# When each live position was applied, put in before the page's script
# runs. The page of today calls onApplied with each batch; the old page
# applied each event at once in its own listener, so a listener of the
# bench's notes the frame after the event.
STAMP = """
window.benchApplied = [];
function benchStamp(id) { window.benchApplied.push([id, performance.timeOrigin + performance.now()]); }
const Original = window.EventSource;
window.EventSource = function (url) {
  const source = new Original(url);
  source.addEventListener('position', function (event) {
    if (window.vestrelPage && 'onApplied' in window.vestrelPage) {
      window.vestrelPage.onApplied = function (batch) { batch.forEach(function (p) { benchStamp(p.id); }); };
      return;
    }
    const id = JSON.parse(event.data).id;
    requestAnimationFrame(function () { benchStamp(id); });
  });
  return source;
};
window.EventSource.CLOSED = 2;
"""


def fleet(args, work):
    server = Server(args.server, os.path.join(work, 'fleet.db'))
    driver = start_browser(os.path.join(work, 'profile-fleet'))
    try:
        server.command('account root root-pw admin')
        has_accounts = server.command('accounts dev %d dev-pw' % args.devices).startswith('ok')
        logins = ['dev%04d' % i for i in range(args.devices)]
        for i, login in enumerate(logins):
            server.send('add %s %r %r 1.0 %d' % (login, 40 + (i % 100) * 0.05, 10 + (i // 100) * 0.05,
                                                 int(now_ms()) - 60000))
        for _ in logins:
            server.replies.get(timeout=600)
        driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': STAMP})
        log_in(driver, server, 'root', 'root-pw')
        loaded = wait(driver, 'const p = window.vestrelPage; return p && p.live && p.live.readyState === 1 &&'
                      ' Object.keys(p.markers).length >= %d' % args.devices, 300)
        print('page loaded with %d devices: %s (accounts listed: %s)' % (args.devices, loaded, has_accounts))
        sent = {}
        stop = threading.Event()
        rate = args.devices / args.interval

        def generate():
            started = time.monotonic()
            n = 0
            while not stop.is_set():
                due = started + n / rate
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                i = n % args.devices
                try:
                    server.send('add %s %r %r 2.0' % (logins[i], 40 + (i % 100) * 0.05 + (n // args.devices) * 1e-4,
                                                      10 + (i // 100) * 0.05))
                except (ValueError, OSError):
                    return  # the server is gone
                n += 1

        def collect():
            while not stop.is_set() or not server.replies.empty():
                try:
                    line, at = server.replies.get(timeout=1)
                except queue.Empty:
                    continue
                parts = line.split()
                if len(parts) == 4 and parts[1] == 'added':
                    sent[int(parts[2])] = at

        # Daemons: a page that stops answering ends the run without them.
        threads = [threading.Thread(target=generate, daemon=True), threading.Thread(target=collect, daemon=True)]
        for t in threads:
            t.start()
        start = time.monotonic()
        first = metrics(driver)
        last, last_at = first, start
        samples = []
        latencies = []
        answer_max = 0.0
        while time.monotonic() - start < args.seconds:
            time.sleep(min(60, args.seconds / 5))
            asked = time.monotonic()
            applied = driver.execute_script('const a = window.benchApplied; window.benchApplied = []; return a;')
            answer_max = max(answer_max, time.monotonic() - asked)
            for ident, at in applied:
                if ident in sent:
                    latencies.append(at - sent[ident])
            m = metrics(driver)
            at = time.monotonic()
            busy = (m['TaskDuration'] - last['TaskDuration']) / (at - last_at) * 100
            samples.append((round(at - start), busy, m['JSHeapUsedSize'] / 2 ** 20,
                            renderer_rss_mb(driver.service.process.pid), len(sent)))
            print('t=%4ds busy %5.1f%%  JS heap %6.1f MB  renderer %7.1f MB  reports %d' % samples[-1], flush=True)
            last, last_at = m, at
        stop.set()
        for t in threads:
            t.join()
        total = metrics(driver)
        print('reports sent %d (%.0f/s), applied on the page %d' % (len(sent), len(sent) / args.seconds, len(latencies)))
        print('report answered -> page applied: p50 %.0f ms, p99 %.0f ms, max %.0f ms' % (
            percentile(latencies, 50), percentile(latencies, 99), max(latencies) if latencies else float('nan')))
        print('main thread busy over the run: %.1f%%; slowest script answer %.2f s' % (
            (total['TaskDuration'] - first['TaskDuration']) / (time.monotonic() - start) * 100, answer_max))
    finally:
        driver.quit()
        server.stop()


def long_range(args, work):
    server = Server(args.server, os.path.join(work, 'range.db'))
    driver = start_browser(os.path.join(work, 'profile-range'))
    try:
        server.command('account long long-pw')
        step = max(1, (86400000 - 3600000) // args.range_positions)
        print(server.command('addmany long %d %d %d' % (args.range_positions, PAST_DAY_MS + 60000, step)))
        log_in(driver, server, 'long', 'long-pw')
        wait(driver, 'const p = window.vestrelPage; return p && p.live && p.live.readyState === 1', 60)
        time.sleep(2)
        asked = time.monotonic()
        if args.old:
            driver.execute_script("const d = document.getElementById('day'); d.value = arguments[0];"
                                  " d.dispatchEvent(new Event('change'));", PAST_DAY)
            done = wait(driver, 'return window.vestrelPage.day.length >= %d && !window.vestrelPage.loading'
                        % args.range_positions, args.range_timeout)
        else:
            driver.execute_script("document.getElementById('from').value = arguments[0];"
                                  " document.getElementById('to').value = arguments[0];"
                                  " document.getElementById('show-range').click();", PAST_DAY)
            done = wait(driver, 'return window.vestrelPage.loading === null && window.vestrelPage.day.length > 0',
                        args.range_timeout)
        # The line is on screen once a frame after it was set has been drawn.
        driver.execute_async_script('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));')
        drawn = time.monotonic() - asked
        shown = driver.execute_script('return window.vestrelPage.track.getLatLngs().length')
        print('range of %d positions: %s in %.2f s, %d points drawn' % (
            args.range_positions, 'drawn' if done else 'NOT drawn', drawn, shown))
        fps = driver.execute_async_script("""
            const done = arguments[0], map = window.vestrelPage.map;
            let frames = 0; const start = performance.now();
            function step() {
              frames += 1;
              map.panBy([7, 3], {animate: false});
              if (performance.now() - start < 5000) requestAnimationFrame(step);
              else done(frames / ((performance.now() - start) / 1000));
            }
            requestAnimationFrame(step);""")
        print('panning over it: %.1f frames a second' % fps)
    finally:
        driver.quit()
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--old', action='store_true', help='the page as it was (a day picker, no counters)')
    parser.add_argument('--devices', type=int, default=10000)
    parser.add_argument('--interval', type=float, default=30)
    parser.add_argument('--seconds', type=float, default=600)
    parser.add_argument('--range-positions', type=int, default=50000)
    parser.add_argument('--range-timeout', type=float, default=300)
    parser.add_argument('--skip-fleet', action='store_true')
    parser.add_argument('--skip-range', action='store_true')
    args = parser.parse_args()
    print('nproc %d, load average %s' % (os.cpu_count(), ' '.join(open('/proc/loadavg').read().split()[:3])))
    with tempfile.TemporaryDirectory(prefix='vestrel-page-bench-') as work:
        if not args.skip_fleet:
            fleet(args, work)
        if not args.skip_range:
            long_range(args, work)


if __name__ == '__main__':
    sys.exit(main())

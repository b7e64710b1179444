#!/usr/bin/python3
"""Zones and events on the map page, in headless Chromium against a real
vestrel-server serve: an administrator draws a circle and a polygon, a
device's reports (its exact request) cross the circle, and the events
appear live in the list, and again from /api/events after a reload.

Usage: zones_page_test.py VESTREL_SERVER [unittest arguments]
"""
import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from serve_process import Serve, command, free_port, report, wait_for  # noqa: E402

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

SERVER = None
CENTRE = (48.117300, 11.516700)


def run(*args, stdin_text=None):
    return command(SERVER, *args, stdin_text=stdin_text)


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--disable-gpu", "--disable-background-networking", "--no-first-run",
                     "--window-size=1280,860", "--user-data-dir=" + profile]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    return driver


class ZonesPage(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vestrel-zones-page-")
        self.db = os.path.join(self.dir, "store.db")
        run("account", "add", "boss", "--admin", "--password-stdin", "--db", self.db, stdin_text="boss-pw\n")
        run("account", "add", "van", "--password-stdin", "--db", self.db, stdin_text="van-pw\n")
        self.web_port = free_port()
        self.serve = Serve(SERVER, self.db, "--web", "127.0.0.1:%d" % self.web_port, "--tiles", "none")
        self.report_port = self.serve.port
        self.base = "http://127.0.0.1:%d" % self.web_port
        self.driver = start_browser(os.path.join(self.dir, "profile"))

    def tearDown(self):
        self.driver.quit()
        self.serve.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def van(self, lat, lon):
        self.assertEqual(report(self.report_port, "van", "van-pw", lat, lon, 2.0), 1)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def click_at(self, lat, lon, double=False):
        """Clicks the map at a place, through the mouse as a user does (the
        place must be in view)."""
        point = self.js("var p = window.vestrel.map.latLngToContainerPoint([arguments[0], arguments[1]]);"
                        "return [p.x, p.y];", lat, lon)
        element = self.driver.find_element(By.ID, "map")
        size = element.size
        actions = ActionChains(self.driver).move_to_element_with_offset(
            element, int(point[0] - size["width"] / 2), int(point[1] - size["height"] / 2))
        (actions.double_click() if double else actions.click()).perform()

    def name_zone(self, name):
        field = wait_for(lambda: "the name field (the panel says %r)" % self.driver.find_element(By.ID, "zones-status").text, lambda: self.driver.find_element(By.ID, "zone-name").is_displayed()
                         and self.driver.find_element(By.ID, "zone-name"))
        field.send_keys(name)
        self.driver.find_element(By.ID, "zone-name-save").click()

    def zones_listed(self):
        return [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#zone-list .zone-name")]

    def event_rows(self):
        return [[c.text for c in row.find_elements(By.CSS_SELECTOR, "bdi, span")]
                for row in self.driver.find_elements(By.CSS_SELECTOR, "#event-list .event-row")]

    def test_an_admin_draws_zones_and_a_device_crossing_one_shows_live_and_after_a_reload(self):
        driver = self.driver
        driver.get(self.base + "/login")
        driver.find_element(By.ID, "login").send_keys("boss")
        driver.find_element(By.ID, "password").send_keys("boss-pw")
        driver.find_element(By.ID, "login-button").click()
        wait_for("the zones panel", lambda: driver.find_element(By.ID, "draw-circle"))
        wait_for("live updates", lambda: self.js("return window.vestrelPage.live &&"
                                                 " window.vestrelPage.live.readyState === 1"))
        self.js("window.vestrel.map.setView([arguments[0], arguments[1]], 16, {animate: false});", *CENTRE)

        # A circle: its centre, then its edge about 150 m east.
        driver.find_element(By.ID, "draw-circle").click()
        self.click_at(*CENTRE)
        self.click_at(CENTRE[0], CENTRE[1] + 0.002)
        self.name_zone("Depot")
        wait_for("the circle listed", lambda: "Depot" in self.zones_listed())
        # A triangle to the north, closed by a double-click.
        driver.find_element(By.ID, "draw-polygon").click()
        self.click_at(CENTRE[0] + 0.0015, CENTRE[1] - 0.0015)
        self.click_at(CENTRE[0] + 0.0015, CENTRE[1] + 0.0015)
        self.click_at(CENTRE[0] + 0.0025, CENTRE[1], double=True)
        self.name_zone("Yard")
        wait_for("the polygon listed", lambda: "Yard" in self.zones_listed())

        zones = {z["name"]: z for z in json.loads(urllib.request.urlopen(urllib.request.Request(
            self.base + "/api/zones", headers={"Cookie": "; ".join(
                "%s=%s" % (c["name"], c["value"]) for c in driver.get_cookies())})).read())["zones"]}
        depot = zones["Depot"]
        self.assertEqual(depot["shape"], "circle")
        lon, lat = depot["geometry"]["coordinates"]
        self.assertAlmostEqual(lat, CENTRE[0], delta=0.0003)
        self.assertAlmostEqual(lon, CENTRE[1], delta=0.0003)
        self.assertTrue(100 < depot["geometry"]["radius"] < 200, depot)
        self.assertEqual(zones["Yard"]["shape"], "polygon")
        self.assertEqual(len(zones["Yard"]["geometry"]["coordinates"][0]), 4)  # three corners, closed

        # Renamed, then deleted, from the list.
        driver.find_element(By.CSS_SELECTOR, "#zone-list [aria-label='Rename Yard']").click()
        field = driver.find_element(By.ID, "zone-name")
        field.clear()
        self.name_zone("Yard north")
        wait_for("the rename", lambda: self.zones_listed() == ["Depot", "Yard north"] or None)
        driver.find_element(By.CSS_SELECTOR, "#zone-list [aria-label='Delete Yard north']").click()
        wait_for("the delete", lambda: self.zones_listed() == ["Depot"] or None)

        # The van comes from 2 km south into the depot and out again.
        self.van(CENTRE[0] - 0.018, CENTRE[1])
        self.van(*CENTRE)
        wait_for("the enter event live", lambda: ["van", "enter", "Depot"] in self.event_rows())
        self.van(CENTRE[0] - 0.018, CENTRE[1])
        rows = wait_for("the leave event live", lambda: len(self.event_rows()) >= 2 and self.event_rows())
        self.assertEqual(rows[:2], [["van", "leave", "Depot"], ["van", "enter", "Depot"]])  # newest first

        # A click on an event centres the map where it happened.
        self.js("window.vestrel.map.setView([0, 0], 3, {animate: false});")
        driver.find_elements(By.CSS_SELECTOR, "#event-list .event-row")[1].click()
        centre = wait_for("the map centred", lambda: self.js(
            "var c = window.vestrel.map.getCenter(); return Math.abs(c.lat - arguments[0]) < 0.001 && [c.lat, c.lng];",
            CENTRE[0]))
        self.assertAlmostEqual(centre[1], CENTRE[1], delta=0.001)

        # After a reload the list comes from /api/events.
        driver.refresh()
        wait_for("the events after a reload", lambda: self.event_rows()[:2] == rows[:2])
        errors = [e["message"] for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and "favicon.ico" not in e["message"]]
        self.assertEqual(errors, [])


def main():
    global SERVER
    SERVER = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()

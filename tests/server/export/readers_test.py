#!/usr/bin/python3
"""`vestrel-server export` as real readers take it: gpsbabel and GDAL read the
GPX, Python's json the GeoJSON (checked against RFC 7946's structure), its
csv module the CSV; and a large range exported with bounded memory.

Usage: readers_test.py VESTREL_SERVER STORE_TOOL [unittest arguments]
"""
import csv
import datetime
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SERVER = None
TOOL = None
DEC_1 = 1796083200000  # 2026-12-01T00:00:00Z
LOGIN = "Ann \"the walker\", <&> 'x'"


def expected_positions(count, start_ms, step_ms):
    """What store_tool appends: the same arithmetic, in the same doubles."""
    rows = []
    for i in range(count):
        k = float(i % 100000)
        rows.append({"ms": start_ms + i * step_ms, "lat": 47.5 - k * 0.001, "lon": 8.5 - k * 0.0002})
    return rows


def iso(ms):
    moment = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def ms_of(text):
    """Milliseconds of "YYYY-MM-DDTHH:MM:SS[.fff]Z", as a reader prints it."""
    moment = datetime.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    fraction = text[19:].rstrip("Z")
    millis = round(float(fraction) * 1000) if fraction else 0
    return int(moment.timestamp()) * 1000 + millis


def checked(argv, **kwargs):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{argv[0]} exited {result.returncode}: {result.stderr.decode()}")
    return result.stdout.decode()


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vestrel-export-")
        self.db = os.path.join(self.dir, "export.db")
        checked([SERVER, "account", "add", LOGIN, "--password-stdin", "--db", self.db], input=b"pw\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def append(self, count, start_ms, step_ms, login=LOGIN):
        checked([TOOL, self.db, "append", login, str(count), str(start_ms), str(step_ms)])

    def export(self, fmt, start, end, name=None):
        path = os.path.join(self.dir, name or "out." + fmt)
        checked([SERVER, "export", "--db", self.db, "--login", LOGIN, "--from", start, "--to", end,
                 "--format", fmt, "--output", path])
        return path


class Readers(Base):
    def setUp(self):
        super().setUp()
        # 250 positions 1.234 s apart from 2026-12-01T00:00Z (so milliseconds
        # vary), and others outside the range and of another login.
        self.expected = expected_positions(250, DEC_1, 1234)
        self.append(250, DEC_1, 1234)
        self.append(5, DEC_1 - 10000, 1)
        self.append(5, DEC_1 + 250 * 1234, 1)
        checked([SERVER, "account", "add", "other", "--password-stdin", "--db", self.db], input=b"pw\n")
        self.append(50, DEC_1, 1, login="other")
        self.range = ("2026-12-01T00:00Z", iso(DEC_1 + 250 * 1234))

    def assert_points(self, points, places=9):
        self.assertEqual(len(points), len(self.expected))
        for got, want in zip(points, self.expected):
            self.assertAlmostEqual(got["lat"], want["lat"], places=places)
            self.assertAlmostEqual(got["lon"], want["lon"], places=places)
            self.assertEqual(ms_of(got["time"]), want["ms"], got["time"])

    def test_gpsbabel_reads_the_track(self):
        gpx = self.export("gpx", *self.range)
        env = dict(os.environ, TZ="UTC")
        text = checked(["gpsbabel", "-t", "-i", "gpx", "-f", gpx, "-o", "unicsv,utc=0", "-F", "-"], env=env)
        points = [{"lat": float(r["Latitude"]), "lon": float(r["Longitude"]),
                   "time": r["Date"].replace("/", "-") + "T" + r["Time"] + "Z"}
                  for r in csv.DictReader(io.StringIO(text))]
        self.assert_points(points, places=6)  # gpsbabel prints six decimals

    def test_gdal_reads_the_track_points_and_the_knots(self):
        gpx = self.export("gpx", *self.range)
        text = checked(["ogr2ogr", "-f", "CSV", "/vsistdout/", gpx, "track_points", "-lco", "GEOMETRY=AS_XY",
                        "--config", "GPX_USE_EXTENSIONS", "YES"])
        rows = list(csv.DictReader(io.StringIO(text)))
        points = [{"lat": float(r["Y"]), "lon": float(r["X"]),
                   "time": r["time"].replace("/", "-").replace(" ", "T").replace("+00", "Z")} for r in rows]
        self.assert_points(points)
        self.assertEqual({r["track_fid"] for r in rows} | {r["track_seg_id"] for r in rows}, {"0"})  # one of each
        for got, want in zip([float(r["vestrel_speed_knots"]) for r in rows[:3]], [0, 0.1, 0.2]):
            self.assertAlmostEqual(got, want, places=6)  # float noise as sent, read in knots
        tracks = checked(["ogr2ogr", "-f", "CSV", "/vsistdout/", gpx, "tracks"])
        self.assertEqual([r["name"] for r in csv.DictReader(io.StringIO(tracks))], [LOGIN])

    def test_geojson_has_rfc_7946_structure(self):
        with open(self.export("geojson", *self.range)) as f:
            doc = json.load(f)
        self.assertEqual(doc["type"], "FeatureCollection")
        self.assertNotIn("crs", doc)
        line, points = doc["features"][0], doc["features"][1:]
        self.assertEqual(line["type"], "Feature")
        self.assertEqual(line["geometry"]["type"], "LineString")
        coordinates = line["geometry"]["coordinates"]
        for position in coordinates + [p["geometry"]["coordinates"] for p in points]:
            self.assertEqual(len(position), 2)
            self.assertTrue(all(type(n) in (int, float) for n in position), position)
            self.assertTrue(-180 <= position[0] <= 180 and -90 <= position[1] <= 90, position)
        self.assertEqual(coordinates, [[w["lon"], w["lat"]] for w in self.expected])  # [lon, lat], exact
        for point in points:
            self.assertEqual(point["type"], "Feature")
            self.assertEqual(point["geometry"]["type"], "Point")
            self.assertEqual(set(point["properties"]), {"login", "time", "speed"})
            self.assertIn(type(point["properties"]["speed"]), (int, float))
        self.assert_points([{"lon": p["geometry"]["coordinates"][0], "lat": p["geometry"]["coordinates"][1],
                             "time": p["properties"]["time"]} for p in points])

    def test_csv_reads_back(self):
        with open(self.export("csv", *self.range), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(list(rows[0]), ["time", "login", "latitude", "longitude", "speed_knots", "address"])
        self.assertEqual({r["login"] for r in rows}, {LOGIN})
        self.assert_points([{"lat": float(r["latitude"]), "lon": float(r["longitude"]), "time": r["time"]}
                            for r in rows])

    def test_an_empty_range_is_a_valid_document_in_every_format(self):
        start, end = "2025-01-01", "2025-01-31"
        gpx = self.export("gpx", start, end)
        text = checked(["gpsbabel", "-t", "-i", "gpx", "-f", gpx, "-o", "unicsv", "-F", "-"])
        self.assertLessEqual(len(text.strip().splitlines()), 1)  # at most gpsbabel's header
        checked(["ogr2ogr", "-f", "CSV", "/vsistdout/", gpx, "track_points"])
        with open(self.export("geojson", start, end)) as f:
            self.assertEqual(json.load(f), {"type": "FeatureCollection", "features": []})
        with open(self.export("csv", start, end), newline="") as f:
            self.assertEqual(list(csv.reader(f)), [["time", "login", "latitude", "longitude", "speed_knots",
                                                     "address"]])

    def test_standard_output_a_fifo_and_write_failures(self):
        out = checked([SERVER, "export", "--db", self.db, "--login", LOGIN, "--from", self.range[0],
                       "--to", self.range[1], "--format", "csv"])
        with open(self.export("csv", *self.range), newline="") as f:
            self.assertEqual(out, f.read())
        args = [SERVER, "export", "--db", self.db, "--login", LOGIN, "--from", self.range[0],
                "--to", self.range[1], "--format", "csv"]
        result = subprocess.run(args + ["--output", os.path.join(self.dir, "no-such-dir", "out.csv")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot write", result.stderr)
        # A full disk, on standard output.
        with open(os.open("/dev/full", os.O_WRONLY), "wb") as full:  # never created if missing
            result = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"No space left on device", result.stderr)
        # A FIFO is written into, not replaced by a file.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        writer = subprocess.Popen(args + ["--output", fifo], stderr=subprocess.PIPE)
        with open(fifo, "rb") as f:
            self.assertEqual(f.read(), out.encode())
        self.assertEqual(writer.wait(timeout=120), 0, writer.stderr.read())
        writer.stderr.close()
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if not n.startswith("export.db")),
                         ["fifo", "out.csv"])  # no .partial left behind


class LargeRange(Base):
    """200,000 positions exported in the same memory as 2,000."""

    def max_rss_kb(self, fmt, end):
        env = dict(os.environ)
        # AddressSanitizer keeps freed memory in quarantine (256 MB by
        # default), which would count as held; keep it small here.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
        with open(os.devnull, "wb") as sink:
            process = subprocess.Popen([SERVER, "export", "--db", self.db, "--login", LOGIN, "--from", "2026-12-01",
                                        "--to", end, "--format", fmt], stdout=sink, stderr=subprocess.PIPE, env=env)
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(process.returncode, 0, process.stderr.read())
        process.stderr.close()
        return usage.ru_maxrss

    def test_memory_stays_flat(self):
        # 2,000 positions on 2026-12-01, 200,000 from 2026-12-02 on.
        self.append(2000, DEC_1, 1000)
        self.append(200000, DEC_1 + 86400000, 100)
        for fmt in ("geojson", "gpx", "csv"):
            small = self.max_rss_kb(fmt, "2026-12-01T23:59Z")
            large = self.max_rss_kb(fmt, "2026-12-31")
            # Holding 200,000 positions would take about 25 MB (far more
            # under AddressSanitizer), their GeoJSON text about 40 MB. A
            # plain build grows by about 2 MB, a sanitized one by up to
            # 12 MB (its allocator's caches); 20 MB is the bound for both.
            with self.subTest(fmt=fmt):
                self.assertLess(large - small, 20 * 1024, f"{fmt}: {small} kB for 2,000, {large} kB for 202,000")
        out = checked([SERVER, "export", "--db", self.db, "--login", LOGIN, "--from", "2026-12-01",
                       "--to", "2026-12-31", "--format", "csv"])
        self.assertEqual(out.count("\n"), 1 + 202000)


def main():
    global SERVER, TOOL
    SERVER, TOOL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()

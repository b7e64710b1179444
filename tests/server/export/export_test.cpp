// The exports against a real SQLite store: structure, paging, bounds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "server/export/export.h"
#include "server/store/store.h"
#include "text/iso_time.h"

namespace {

const int64_t kDec1 = 1796083200000LL;  // 2026-12-01T00:00:00Z

// Gives each test a database of its own in a fresh directory, so positions appended by one test
// can't turn up in another's export.
struct StoreFixture : ::testing::Test {
    std::string dir;
    Store* store = nullptr;

    void SetUp() override {
        // mkdtemp replaces the X's in place, so the name has to be a writable array. The directory
        // is kept in dir only once it exists, and TearDown takes an empty dir to mean there is
        // nothing to remove.
        char name[] = "/tmp/vestrel-export-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        StoreLocation location;
        location.sqlitePath = dir + "/export.db";
        std::string error;
        store = OpenStore(location, 0, &error);
        ASSERT_NE(store, nullptr) << error;
    }
    // GoogleTest runs this even when an assertion in SetUp failed, hence the checks for a null
    // store and an empty dir. The store is closed before its files are deleted.
    void TearDown() override {
        if (store) CloseStore(store);
        std::string command = "rm -rf '" + dir + "'";
        if (!dir.empty()) {
            EXPECT_EQ(system(command.c_str()), 0);
        }
    }

    // Taken by value because AppendPositions wants a pointer to a vector it may change. The ASSERT
    // needs a void function and leaves only this helper, so a failed append does not by itself end
    // the test that called it.
    void Append(std::vector<Position> positions) {
        std::string error;
        ASSERT_EQ(AppendPositions(store, &positions, &error), 1) << error;
    }

    // Collects a whole export through the push form, WriteExport. The range is half open: a
    // position at fromMs is exported, one at toMs is not. A failure is recorded with EXPECT, since
    // ASSERT can't be used in a function that returns a value.
    std::string Export(ExportFormat format, const std::string& login, int64_t fromMs, int64_t toMs) {
        std::string out;
        std::string error;
        // The lambda captures nothing, so it can serve as a plain function pointer, and the string
        // to fill travels in as context. Returning 1 asks for more; a sink that returns 0 ends the
        // export.
        auto sink = [](void* context, const char* bytes, size_t length) {
            static_cast<std::string*>(context)->append(bytes, length);
            return 1;
        };
        EXPECT_EQ(WriteExport(store, login, fromMs, toMs, format, sink, &out, &error), 1) << error;
        return out;
    }
};

Position At(const std::string& login, int64_t ms, double latitude, double longitude, double speed) {
    Position position;
    position.login = login;
    position.receivedMs = ms;
    position.latitude = latitude;
    position.longitude = longitude;
    position.speed = speed;
    position.address = "192.0.2.1";
    return position;
}

// RFC 4180 records: quoted fields with doubled quotes, CR LF line ends.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    size_t i = 0;
    // Set while i is inside a quoted field, where commas and line ends are text and not
    // separators.
    int quoted = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (quoted) {
            // Looked for before the closing quote: the field \"a\"\"b\" (without the backslashes)
            // reads as a\"b, and testing for a lone quote first would end it after the a.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                i += 2;
                continue;
            }
            if (c == '"') quoted = 0; else field += c;
            ++i;
            continue;
        }
        // A quote opens a quoted field only at the field's start. Later in an unquoted field it
        // falls through to the last branch and is kept as text.
        if (c == '"' && field.empty()) {
            quoted = 1;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
            // Steps over the CR; the increment at the loop's end then steps over the LF.
            ++i;
        } else {
            field += c;
        }
        ++i;
    }
    // Each CR LF empties both row and field, so anything left here belongs to a record that was
    // cut short. Empty text passes and gives no rows.
    EXPECT_TRUE(row.empty() && field.empty()) << "the last record has no CR LF";
    return rows;
}

// Holds what the three formats must escape: double quotes for all of them, a comma for CSV, a
// backslash for JSON, and angle brackets, an ampersand and apostrophes for XML.
const char kOddLogin[] = "Ann \"the walker\", <&> \\ 'x'";

TEST_F(StoreFixture, GeoJsonIsAFeatureCollectionOfTheTrackAndItsPoints) {
    // The position of \"someone else\" lies inside the exported time range, so only the login can
    // keep it out. The 4 features expected below are one line and three Points.
    Append({At(kOddLogin, kDec1 + 1, 47.3769, 8.5417, 6.3000002),
            At(kOddLogin, kDec1 + 2000, -33.8688, -151.2093, 0),
            At(kOddLogin, kDec1 + 4500, 0.00001, -0.00002, 12.5),
            At("someone else", kDec1 + 3000, 1, 1, 1)});
    const nlohmann::json doc = nlohmann::json::parse(Export(kExportGeoJson, kOddLogin, kDec1, kDec1 + 5000));
    ASSERT_EQ(doc["type"], "FeatureCollection");
    EXPECT_FALSE(doc.contains("crs"));  // RFC 7946 dropped it: WGS 84 always
    const nlohmann::json& features = doc["features"];
    ASSERT_EQ(features.size(), 4u);

    const nlohmann::json& line = features[0];
    EXPECT_EQ(line["type"], "Feature");
    EXPECT_EQ(line["properties"]["login"], kOddLogin);
    EXPECT_EQ(line["geometry"]["type"], "LineString");
    // GeoJSON puts longitude before latitude, the reverse of the arguments to At.
    const std::vector<std::vector<double>> expected = {{8.5417, 47.3769}, {-151.2093, -33.8688}, {-0.00002, 0.00001}};
    EXPECT_EQ(line["geometry"]["coordinates"].get<std::vector<std::vector<double>>>(), expected);

    const char* times[] = {"2026-12-01T00:00:00.001Z", "2026-12-01T00:00:02.000Z", "2026-12-01T00:00:04.500Z"};
    const double speeds[] = {6.3000002, 0, 12.5};
    for (size_t i = 0; i < 3; ++i) {
        // Feature 0 is the line, so position i is feature i + 1.
        const nlohmann::json& point = features[i + 1];
        EXPECT_EQ(point["type"], "Feature");
        EXPECT_EQ(point["geometry"]["type"], "Point");
        ASSERT_TRUE(point["geometry"]["coordinates"][0].is_number());
        EXPECT_EQ(point["geometry"]["coordinates"].get<std::vector<double>>(), expected[i]);
        EXPECT_EQ(point["properties"]["time"], times[i]);
        // Checked before the conversion, because get<double> throws on a JSON string, and a quoted
        // number should fail the test with a clear message.
        ASSERT_TRUE(point["properties"]["speed"].is_number());
        EXPECT_EQ(point["properties"]["speed"].get<double>(), speeds[i]);
        EXPECT_EQ(point["properties"]["login"], kOddLogin);
    }
}

TEST_F(StoreFixture, CsvHasAHeaderAndQuotesWhatNeedsIt) {
    // The second position is one millisecond after the first, and the range ends at kDec1 + 2 so
    // that it is still included.
    Append({At(kOddLogin, kDec1, 47.3769, 8.5417, 6.3000002), At(kOddLogin, kDec1 + 1, -1e-05, 179.99999, 0)});
    const std::string text = Export(kExportCsv, kOddLogin, kDec1, kDec1 + 2);
    const auto rows = ParseCsv(text);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "login", "latitude", "longitude", "speed_knots", "address"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"2026-12-01T00:00:00.000Z", kOddLogin, "47.3769", "8.5417",
                                                 "6.3000002", "192.0.2.1"}));
    // No exponent, which a spreadsheet or xsd:decimal would not take.
    EXPECT_EQ(rows[2], (std::vector<std::string>{"2026-12-01T00:00:00.001Z", kOddLogin, "-0.00001", "179.99999", "0",
                                                 "192.0.2.1"}));
}

TEST_F(StoreFixture, TimesAcrossDaysAndYearsAreTheIsoTextOfEach) {
    // Rows that share a day share its date text; each crossing must show.
    const int64_t kYear10000 = 253402300800000LL;
    // The first instant of year 1; kYear10000 is the first instant past year 9999. Each is tested
    // together with the millisecond before it.
    const int64_t kYear1 = -62135596800000LL;
    // Pairs on both sides of a midnight. Those before 1970 need the day rounded down: -1 ms is
    // still 1969-12-31, while division that truncates toward zero would put it on 1970-01-01.
    const int64_t times[] = {kYear1 - 1, kYear1, -86400001, -1, 0, 1, 86399999, 86400000, 86400000 + 3723004,
                             kDec1 - 1, kDec1, kYear10000 - 1, kYear10000};
    std::vector<Position> positions;
    for (int64_t ms : times) positions.push_back(At("walker", ms, 1, 2, 3));
    Append(positions);
    const auto rows = ParseCsv(Export(kExportCsv, "walker", kYear1 - 1, kYear10000 + 1));
    ASSERT_EQ(rows.size(), 1 + sizeof times / sizeof times[0]);
    for (size_t i = 0; i < sizeof times / sizeof times[0]; ++i) {
        EXPECT_EQ(rows[i + 1][0], FormatIsoTime(times[i])) << times[i];
    }
    // Fixed texts, because the loop would not notice an error that the export and FormatIsoTime
    // share. Row 0 is the header, so rows[4] is times[3], which is -1, and rows[9] is times[8]:
    // one day plus 3723004 ms, or 1 h 2 min 3.004 s.
    EXPECT_EQ(rows[1][0], "");  // outside the years ISO text has
    EXPECT_EQ(rows[4][0], "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(rows[9][0], "1970-01-02T01:02:03.004Z");
}

TEST_F(StoreFixture, GpxEscapesTheLoginAndKeepsKnotsOutOfGpxSpeed) {
    Append({At(kOddLogin, kDec1, 47.3769, 8.5417, 6.3000002)});
    const std::string text = Export(kExportGpx, kOddLogin, kDec1, kDec1 + 1);
    EXPECT_NE(text.find("<name>Ann &quot;the walker&quot;, &lt;&amp;&gt; \\ &apos;x&apos;</name>"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<trkpt lat=\"47.3769\" lon=\"8.5417\"><time>2026-12-01T00:00:00.000Z</time>"
                        "<extensions><vestrel:speed_knots>6.3000002</vestrel:speed_knots></extensions></trkpt>"),
              std::string::npos)
        << text;
    // Readers commonly take a plain speed element as metres per second, so a value in knots there
    // would be misread.
    EXPECT_EQ(text.find("<speed>"), std::string::npos);
}

// Empty and one-position ranges still give documents that their readers
// take: a LineString needs two positions, so one position is a Point alone.
TEST_F(StoreFixture, EmptyAndSinglePositionRangesAreValidDocuments) {
    Append({At("walker", kDec1, 10, 20, 1)});
    // With count 0 the range starts and ends at kDec1 and holds nothing, although a position
    // exists at that instant. With count 1 it is one millisecond long and holds that position.
    for (int count : {0, 1}) {
        const int64_t to = kDec1 + count;
        const nlohmann::json doc = nlohmann::json::parse(Export(kExportGeoJson, "walker", kDec1, to));
        EXPECT_EQ(doc["type"], "FeatureCollection");
        ASSERT_TRUE(doc["features"].is_array());
        ASSERT_EQ(doc["features"].size(), static_cast<size_t>(count));
        if (count) {
            EXPECT_EQ(doc["features"][0]["geometry"]["type"], "Point");
        }

        const std::string gpx = Export(kExportGpx, "walker", kDec1, to);
        EXPECT_NE(gpx.find("<trkseg>"), std::string::npos);
        EXPECT_NE(gpx.find("</trkseg></trk>\n</gpx>\n"), std::string::npos);
        // Compares two truths, so it fails both when a point is missing for count 1 and when one
        // appears for count 0.
        EXPECT_EQ(gpx.find("<trkpt") != std::string::npos, count == 1);

        EXPECT_EQ(ParseCsv(Export(kExportCsv, "walker", kDec1, to)).size(), 1u + count);
    }
}

// More positions than one page, several in each millisecond, so a page
// ends inside a millisecond: each is exported once, in order, and the range
// holds its first instant but not its last.
TEST_F(StoreFixture, PagesCoverTheRangeOnceInOrder) {
    const int kCount = 2345;
    std::vector<Position> positions;
    // Seven positions share each instant, and the instants are a second apart. The speed is the
    // index i, so it serves as a sequence number that shows a lost, repeated or misplaced
    // position.
    for (int i = 0; i < kCount; ++i) positions.push_back(At("walker", kDec1 + (i / 7) * 1000, i * 0.01, -i * 0.01, i));
    Append(positions);
    // One position just before the range and one exactly at its end. 2345 / 7 is 335, so the end
    // is kDec1 + 336000, while the last position inside is at kDec1 + 334000.
    Append({At("walker", kDec1 - 1, 0, 0, 0), At("walker", kDec1 + (kCount / 7 + 1) * 1000, 0, 0, 0)});
    const int64_t from = kDec1;
    const int64_t to = kDec1 + (kCount / 7 + 1) * 1000;

    const auto rows = ParseCsv(Export(kExportCsv, "walker", from, to));
    ASSERT_EQ(rows.size(), 1u + kCount);
    // Column 4 is the speed, and a whole number is written without a decimal point, so row i must
    // read exactly as i does.
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(rows[1 + i][4], std::to_string(i)) << "row " << i;

    const nlohmann::json doc = nlohmann::json::parse(Export(kExportGeoJson, "walker", from, to));
    ASSERT_EQ(doc["features"].size(), 1u + kCount);
    ASSERT_EQ(doc["features"][0]["geometry"]["coordinates"].size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(doc["features"][1 + i]["properties"]["speed"], i) << "feature " << i;

    const std::string gpx = Export(kExportGpx, "walker", from, to);
    size_t points = 0;
    for (size_t at = gpx.find("<trkpt "); at != std::string::npos; at = gpx.find("<trkpt ", at + 1)) ++points;
    EXPECT_EQ(points, static_cast<size_t>(kCount));
}

// The pull form (the web page's) gives the same bytes however small its
// reads, and stops when its sink does.
TEST_F(StoreFixture, PullReadsOfAnySizeGiveTheSameBytes) {
    std::vector<Position> positions;
    for (int i = 0; i < 1500; ++i) positions.push_back(At("walker", kDec1 + i, 1, 2, 3));
    Append(positions);
    for (ExportFormat format : {kExportGpx, kExportGeoJson, kExportCsv}) {
        const std::string whole = Export(format, "walker", kDec1, kDec1 + 1500);
        // From one byte a read, where every token is split, to a buffer of a megabyte.
        for (size_t capacity : {1, 7, 4096, 1 << 20}) {
            ExportCursor* cursor = OpenExport(store, "walker", kDec1, kDec1 + 1500, format);
            std::string pulled;
            std::vector<char> buffer(capacity);
            std::string error;
            long got = 0;
            // A positive result is a count of bytes and 0 is the end. Any other result also leaves
            // the loop, and the check after it tells a failure from the end.
            while ((got = ReadExport(cursor, buffer.data(), capacity, &error)) > 0) {
                ASSERT_LE(static_cast<size_t>(got), capacity);
                pulled.append(buffer.data(), static_cast<size_t>(got));
            }
            EXPECT_EQ(got, 0) << error;
            EXPECT_EQ(ReadExport(cursor, buffer.data(), capacity, &error), 0);  // the end stays the end
            CloseExport(cursor);
            EXPECT_EQ(pulled, whole) << ExportExtension(format) << " in reads of " << capacity;
        }
    }

    std::string error;
    int calls = 0;
    auto stopAtOnce = [](void* context, const char*, size_t) {
        ++*static_cast<int*>(context);
        return 0;
    };
    // A sink that refuses its first piece must not be called again, and the stop is reported as a
    // failure with an error text.
    EXPECT_EQ(WriteExport(store, "walker", kDec1, kDec1 + 1500, kExportCsv, stopAtOnce, &calls, &error), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error.empty());
}

// The bytes of each format, held to what they were when the files in
// golden/ were written (VESTREL_WRITE_GOLDEN=1 writes them anew): an empty
// range, one position, and positions whose text takes every path (escapes,
// quotes, a day and a year crossed, numbers past the short path's reach).
// A range of several pages is held to its length and FNV-1a digest.
TEST_F(StoreFixture, EachFormatKeepsItsBytes) {
    const int64_t kJan1 = 1798761600000LL;  // 2027-01-01T00:00:00Z
    Append({At(kOddLogin, kDec1 - 1, 48.1173, -11.5167, 0), At(kOddLogin, kDec1, -0.0000001, 179.9999999, 1.0 / 3),
            At(kOddLogin, kDec1, 90, -180, 1e-9), At(kOddLogin, kJan1 - 1, 0, 0, 123456789.5),
            At(kOddLogin, kJan1, -45.5, 1e-300, 12.25)});
    {
        // Falls on 2027-01-02 at 01:02:03.004. Its address holds a comma, quotes and a line end,
        // so CSV has to quote this field too.
        Position quoted = At(kOddLogin, kJan1 + 86400000 + 3723004, 1e8, -1e8, 6.3000002);
        quoted.address = "a,\"b\"\r\n";
        Append({quoted, At("someone else", kJan1 + 1, 1, 1, 1)});
    }
    std::vector<Position> walk;
    // The i % 3 milliseconds make the seven positions of a second run 0, 1, 2, 0, 1, 2, 0, so they
    // are appended out of time order and with ties. The last is at about 1714 seconds, well within
    // the hour exported below.
    for (int i = 0; i < 12000; ++i)
        walk.push_back(At("walker", kDec1 + (i / 7) * 1000 + i % 3, 48 + (i % 1000) * 0.0001,
                          11.5 - (i % 777) * 0.0001, (i % 50) * 0.5));
    Append(walk);
    // Guards the test's own premise: if the page size grew past half the walk, the digest would no
    // longer cover a range of several pages.
    ASSERT_GT(walk.size(), 2 * kExportPageSize) << "the walk must cross pages";

    struct Case {
        const char* name;
        const char* login;
        int64_t fromMs, toMs;
    };
    const Case cases[] = {{"empty", kOddLogin, kDec1, kDec1},
                          {"one", kOddLogin, kDec1 - 1, kDec1},
                          {"odd", kOddLogin, kDec1 - 1, kJan1 + 2 * 86400000}};
    auto textOf = [&](ExportFormat format) {
        std::string text;
        for (const Case& c : cases)
            text += std::string("==== ") + c.name + "\n" + Export(format, c.login, c.fromMs, c.toMs);
        const std::string walked = Export(format, "walker", kDec1, kDec1 + 3600000);
        uint64_t digest = 14695981039346656037ULL;
        // The cast keeps a char of 0x80 or more from being sign-extended into the upper bits where
        // char is signed. The product is meant to wrap modulo 2^64, which unsigned arithmetic
        // guarantees.
        for (char c : walked) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        return text + "==== walk " + std::to_string(walked.size()) + " bytes, FNV-1a " + std::to_string(digest) + "\n";
    };
    const char* tmpdir = getenv("TMPDIR");
    // Copied because setenv may invalidate the text that getenv returned. After that the pointer
    // is only tested for null, which tells an unset TMPDIR from an empty one.
    const std::string keptTmpdir = tmpdir ? tmpdir : "";
    for (ExportFormat format : {kExportCsv, kExportGpx, kExportGeoJson}) {
        const std::string text = textOf(format);
        const std::string path = std::string(VESTREL_EXPORT_GOLDEN_DIR) + "/export." + ExportExtension(format);
        if (getenv("VESTREL_WRITE_GOLDEN")) {
            std::ofstream(path, std::ios::binary) << text;
            // Nothing is compared in a run that writes the files.
            continue;
        }
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file.good()) << path;
        std::stringstream golden;
        golden << file.rdbuf();
        EXPECT_EQ(text, golden.str()) << path;

        // GeoJSON's Points come from a temporary file, or from the store
        // again when none can be made: the same bytes either way.
        setenv("TMPDIR", (dir + "/absent").c_str(), 1);
        // EXPECT and not ASSERT, so that a mismatch still reaches the lines that restore TMPDIR
        // before the next format and later tests use it.
        EXPECT_EQ(textOf(format), golden.str()) << path << " with no temporary file";
        if (tmpdir)
            setenv("TMPDIR", keptTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
}

// GeoJSON's Points are the positions its LineString holds, even when some
// of them are purged between the two (the web page's export is read as
// its client takes it, so a retention pass may run in between).
TEST_F(StoreFixture, GeoJsonPointsAreTheLinesPositionsThoughPurgedBetween) {
    // Two full pages and a little more, so the Points can't all come from a single page read
    // before the purge.
    const int kCount = 2 * static_cast<int>(kExportPageSize) + 5;
    std::vector<Position> positions;
    for (int i = 0; i < kCount; ++i) positions.push_back(At("walker", kDec1 + i, 1, 2, i));
    Append(positions);
    ExportCursor* cursor = OpenExport(store, "walker", kDec1, kDec1 + kCount, kExportGeoJson);
    std::string pulled;
    std::string error;
    // Small reads, so that the purge happens at most 63 bytes after the line's end has been
    // pulled, with nearly all the Points still to come.
    char buffer[64];
    long got = 0;
    int purged = 0;
    while ((got = ReadExport(cursor, buffer, sizeof buffer, &error)) > 0) {
        pulled.append(buffer, static_cast<size_t>(got));
        // These brackets close the coordinates, the geometry and the feature. The line is the
        // first feature, so their first appearance means that it is complete.
        if (!purged && pulled.find("]}}") != std::string::npos) {
            int64_t removed = 0;
            // The cutoff is one millisecond after the last position, and the count removed
            // confirms that none is left in the store.
            ASSERT_EQ(PurgePositions(store, "walker", kDec1 + kCount, &removed, &error), 1) << error;
            ASSERT_EQ(removed, kCount);
            purged = 1;
        }
    }
    EXPECT_EQ(got, 0) << error;
    CloseExport(cursor);
    // Without this the test would pass without having purged anything if the closing brackets were
    // ever written differently.
    ASSERT_TRUE(purged);
    const nlohmann::json doc = nlohmann::json::parse(pulled);
    ASSERT_EQ(doc["features"].size(), 1u + kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(doc["features"][1 + i]["properties"]["speed"], i) << "feature " << i;
}

}  // namespace

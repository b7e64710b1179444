// Events as JSON, CSV and GeoJSON, read from the store a page at a time.
#include <vector>

#include "server/export/export.h"
#include "server/export/export_text.h"

namespace {

const size_t kEventPage = 1000;

// The value is ignored when `has` is 0, so an event without a fix shows null and not a coordinate
// of 0.
void AppendNumberOrNull(std::string* out, int has, double value) {
    if (has) AppendNumber(out, value);
    else out->append("null");
}

// The members of an event's JSON, without the braces.
void AppendEventMembers(std::string* out, const Event& e) {
    // The braces are left to the callers: EventJson makes an object of its own, and AppendFeature
    // puts the members inside "properties".
    out->append("\"id\":");
    out->append(std::to_string(e.id));
    out->append(",\"kind\":");
    AppendJsonString(out, e.kind);
    out->append(",\"login\":");
    AppendJsonString(out, e.login);
    out->append(",\"zone\":");
    if (e.zoneId) {
        out->append("{\"id\":");
        out->append(std::to_string(e.zoneId));
        out->append(",\"name\":");
        AppendJsonString(out, e.zoneName);
        out->append("}");
    } else {
        out->append("null");
    }
    out->append(",\"time\":\"");
    AppendTime(out, e.atMs);
    out->append("\",\"atMs\":");
    out->append(std::to_string(e.atMs));
    out->append(",\"lat\":");
    AppendNumberOrNull(out, e.hasFix, e.latitude);
    out->append(",\"lon\":");
    AppendNumberOrNull(out, e.hasFix, e.longitude);
    out->append(",\"speed\":");
    AppendNumberOrNull(out, e.hasFix, e.speed);
}

// Writes the ten columns in the order of the header in WriteEventExport; the two must change
// together. A value that is absent leaves its column empty but keeps its comma.
void AppendCsvRow(std::string* out, const Event& e) {
    out->append(std::to_string(e.id));
    out->push_back(',');
    AppendTime(out, e.atMs);
    out->push_back(',');
    AppendCsvField(out, e.login);
    out->push_back(',');
    out->append(e.kind);
    out->push_back(',');
    if (e.zoneId) out->append(std::to_string(e.zoneId));
    out->push_back(',');
    if (e.zoneId) AppendCsvField(out, e.zoneName);
    out->push_back(',');
    if (e.hasFix) {
        AppendNumber(out, e.latitude);
        out->push_back(',');
        AppendNumber(out, e.longitude);
        out->push_back(',');
        AppendNumber(out, e.speed);
        out->push_back(',');
        if (e.positionId) out->append(std::to_string(e.positionId));
    } else {
        // Latitude, longitude, speed and position id are all empty: three commas part these four
        // columns, so the row still has ten.
        out->append(",,,");
    }
    out->append("\r\n");
}

void AppendFeature(std::string* out, const Event& e, int first) {
    // The comma goes before a feature, not after it, as nobody knows yet whether another one
    // follows.
    out->append(first ? "\n" : ",\n");
    out->append("{\"type\":\"Feature\",\"id\":");
    out->append(std::to_string(e.id));
    out->append(",\"properties\":{");
    AppendEventMembers(out, e);
    out->append("},\"geometry\":");
    if (e.hasFix) {
        out->append("{\"type\":\"Point\",\"coordinates\":[");
        // GeoJSON puts longitude first, the reverse of the CSV columns.
        AppendNumber(out, e.longitude);
        out->push_back(',');
        AppendNumber(out, e.latitude);
        out->append("]}}");
    } else {
        out->append("null}");
    }
}

}  // namespace

std::string EventJson(const Event& event) {
    std::string out = "{";
    AppendEventMembers(&out, event);
    out.push_back('}');
    return out;
}

int ParseEventExportFormat(const std::string& text, EventExportFormat* format) {
    if (text == "events") {
        *format = kEventsCsv;
    } else if (text == "events-geojson") {
        *format = kEventsGeoJson;
    } else {
        return 0;
    }
    return 1;
}

int WriteEventExport(Store* store, const EventQuery& range, EventExportFormat format, ExportSink sink, void* context,
                     std::string* error) {
    std::string text = format == kEventsCsv
                           ? "id,time,login,kind,zone_id,zone,latitude,longitude,speed_knots,position_id\r\n"
                           : "{\"type\":\"FeatureCollection\",\"features\":[";
    // A copy, as the limit and the key change from page to page while the caller's range stays as
    // it was.
    EventQuery query = range;
    query.limit = kEventPage;
    std::vector<Event> page;
    // Kept across pages; reset for each page, it would drop the comma between two of them.
    int first = 1;
    for (;;) {
        if (!ReadEvents(store, query, &page, error)) return 0;
        for (const Event& e : page) {
            if (format == kEventsCsv) {
                AppendCsvRow(&text, e);
            } else {
                AppendFeature(&text, e, first);
            }
            first = 0;
        }
        // A short page is the last: 2,500 events take three reads, and 2,000 also three, the last
        // one empty. Leaving here also keeps back() off an empty page.
        if (page.size() < kEventPage) break;
        // Time and id together are the key, since events can share a millisecond and the time
        // alone could not tell them apart.
        query.afterMs = page.back().atMs;
        query.afterId = page.back().id;
        if (!sink(context, text.data(), text.size())) {
            if (error) *error = "the export's reader stopped";
            return 0;
        }
        text.clear();
    }
    if (format == kEventsGeoJson) text.append("]}\n");
    // Sends the last page with the closing text, or just the header and closing when there are no
    // events. A 0 from here or from the loop can come after earlier pages went out, so the output
    // may be incomplete.
    if (!sink(context, text.data(), text.size())) {
        if (error) *error = "the export's reader stopped";
        return 0;
    }
    return 1;
}

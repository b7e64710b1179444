// Positions of one login over a time range as GPX 1.1, GeoJSON (RFC 7946) or
// CSV, written as a stream: the range is read from the store page by page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/store/store.h"

enum ExportFormat { kExportGpx, kExportGeoJson, kExportCsv };

// Positions read from the store at once.
const size_t kExportPageSize = 1000;

// "gpx", "geojson", "csv" -> format; 0 for any other text.
int ParseExportFormat(const std::string& text, ExportFormat* format);
// The MIME type and file name extension of each format.
const char* ExportContentType(ExportFormat format);
const char* ExportExtension(ExportFormat format);

// A pull-style export, for a response that asks for its next bytes (the
// web page): Read gives up to `capacity` bytes, 0 at the end, -1 when the
// store failed.
struct ExportCursor;
ExportCursor* OpenExport(Store* store, const std::string& login, int64_t fromMs, int64_t toMs,
                         ExportFormat format);
long ReadExport(ExportCursor* cursor, char* buffer, size_t capacity, std::string* error);
void CloseExport(ExportCursor* cursor);

// Receives the export's bytes in pieces; returns 0 to stop (reader gone).
typedef int (*ExportSink)(void* context, const char* bytes, size_t length);

// Writes the export of `login`'s positions in [fromMs, toMs) to `sink`.
// Returns 0 when the store failed or the sink stopped (error says which).
int WriteExport(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, ExportFormat format,
                ExportSink sink, void* context, std::string* error);

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line end.
void AppendCsvField(std::string* out, const std::string& text);

// ---- Events ----
// One event as JSON: the body of a webhook, an element of /api/events and
// the data of the live page's `event`, byte for byte the same everywhere:
// {"id":N,"kind":"enter","login":"alice","zone":{"id":N,"name":"Depot"}|null,
//  "time":"2026-12-24T15:04:05.123Z","atMs":N,"lat":x|null,"lon":x|null,"speed":x|null}
std::string EventJson(const Event& event);

enum EventExportFormat { kEventsCsv, kEventsGeoJson };
// "events" -> CSV, "events-geojson" -> GeoJSON; 0 for any other text.
int ParseEventExportFormat(const std::string& text, EventExportFormat* format);
// Writes the events `query` names (its limit is ignored: every page) as CSV
// (id,time,login,kind,zone_id,zone,latitude,longitude,speed_knots,position_id)
// or as a GeoJSON FeatureCollection of Points (an event without a position,
// `silent`, has a null geometry) whose properties are the event's JSON.
int WriteEventExport(Store* store, const EventQuery& query, EventExportFormat format, ExportSink sink, void* context,
                     std::string* error);

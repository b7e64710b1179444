// Positions of one login over a time range as GPX 1.1, GeoJSON (RFC 7946) or
// CSV, written as a stream: the range is read from the store page by page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/store/store.h"

enum ExportFormat { kExportGpx, kExportGeoJson, kExportCsv };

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

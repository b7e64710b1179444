/*
 * Builds the figures of a track from positions that arrive one at a time in time order.
 * StartSummary sets the stop limits, AddToSummary takes each position, and FinishSummary settles
 * the run still open, which until then is missing from the stops and the stopped time.
 * SummarizeRange feeds a range from the store through the last two steps, and SummaryCsv writes
 * finished summaries as two tables.
 */
#include "server/export/summary.h"

#include <cmath>
#include <cstdio>

#include "server/export/export.h"
#include "server/zones/zones.h"
#include "text/iso_time.h"

namespace {

const double kMetresPerNauticalMile = 1852;
const size_t kPageRows = 1000;

// Keeps the run as a stop when it lasted long enough: with 5 minutes, 300000 ms counts and 299999
// ms does not. The run itself stays as it was, so closing it twice would add the stop twice.
void CloseRun(Summary* summary) {
    const SummaryStop& run = summary->run;
    if (run.departureMs - run.arrivalMs >= static_cast<int64_t>(summary->stopMinutes) * 60000) {
        summary->stops.push_back(run);
        summary->stoppedMs += run.departureMs - run.arrivalMs;
    }
}

void StartRun(Summary* summary, const Position& position) {
    summary->run.arrivalMs = position.receivedMs;
    summary->run.departureMs = position.receivedMs;
    summary->run.latitude = position.latitude;
    summary->run.longitude = position.longitude;
}

std::string Number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

double GreatCircleMetres(double latitude1, double longitude1, double latitude2, double longitude2) {
    GeoPoint a, b;
    a.lat = latitude1;
    a.lon = longitude1;
    b.lat = latitude2;
    b.lon = longitude2;
    return GreatCircleMetres(a, b);
}

void StartSummary(int stopMinutes, int stopMetres, Summary* summary) {
    *summary = Summary();
    summary->stopMinutes = stopMinutes;
    summary->stopMetres = stopMetres;
}

// The run is tested against its first position, not the previous one, so a slow drift ends it too:
// with a limit of 50 m, points at 0, 30 and 60 m along a line are 30 m apart, yet the third closes
// the run.
void AddToSummary(Summary* summary, const Position& position) {
    if (summary->positions == 0) {
        summary->firstMs = position.receivedMs;
        StartRun(summary, position);
    } else {
        summary->distanceM += GreatCircleMetres(summary->previousLatitude, summary->previousLongitude,
                                                position.latitude, position.longitude);
        const SummaryStop& run = summary->run;
        if (GreatCircleMetres(run.latitude, run.longitude, position.latitude, position.longitude) <=
            summary->stopMetres) {
            summary->run.departureMs = position.receivedMs;
        } else {
            // Close before start, since StartRun overwrites the run. Its departure stays at the
            // last position inside the circle, so the time from there to this position counts as
            // moving.
            CloseRun(summary);
            StartRun(summary, position);
        }
    }
    ++summary->positions;
    summary->lastMs = position.receivedMs;
    summary->previousLatitude = position.latitude;
    summary->previousLongitude = position.longitude;
    if (position.speed > summary->maxSpeedKn) summary->maxSpeedKn = position.speed;
}

void FinishSummary(Summary* summary) {
    // Without positions the run is all zeros, which a limit of 0 minutes would take for a stop.
    if (summary->positions) CloseRun(summary);
}

int64_t SummaryMovingMs(const Summary& summary) { return summary.lastMs - summary.firstMs - summary.stoppedMs; }

double SummaryAverageKnots(const Summary& summary) {
    const int64_t movingMs = SummaryMovingMs(summary);
    if (movingMs <= 0) return 0;
    // 18520 m in 30 minutes is 10 nautical miles in 0.5 hours, so 20 knots.
    return summary.distanceM / kMetresPerNauticalMile / (static_cast<double>(movingMs) / 3600000.0);
}

// Adds to `summary` without resetting it, so the caller prepares it first. When a read fails, the
// earlier pages stay added and the last run stays open.
int SummarizeRange(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, Summary* summary,
                   std::string* error) {
    PositionQuery query;
    query.login = login;
    query.fromMs = fromMs;
    query.toMs = toMs;
    query.limit = kPageRows;
    std::vector<Position> page;
    do {
        if (!ReadPositions(store, query, &page, error)) return 0;
        for (const Position& position : page) AddToSummary(summary, position);
        // A range of exactly 1000 rows fills its page, so a second read follows and comes back
        // empty; back() must not be called then.
        if (!page.empty()) {
            query.afterMs = page.back().receivedMs;
            query.afterId = page.back().id;
        }
    } while (page.size() == kPageRows);
    FinishSummary(summary);
    return 1;
}

double RoundedMetres(double metres) { return std::round(metres * 10) / 10; }
double RoundedKnots(double knots) { return std::round(knots * 100) / 100; }
int64_t WholeSeconds(int64_t ms) { return (ms + 500) / 1000; }

static std::string CsvField(const std::string& text) {
    std::string field;
    AppendCsvField(&field, text);
    return field;
}

// `logins` is indexed by the place in `summaries`, so it must be at least as long.
std::string SummaryCsv(const std::vector<std::string>& logins, int64_t fromMs, int64_t toMs,
                       const std::vector<Summary>& summaries) {
    std::string out = "login,from,to,positions,distance_m,moving_s,stopped_s,max_speed_kn,avg_speed_kn,stops\r\n";
    const std::string from = FormatIsoTime(fromMs);
    const std::string to = FormatIsoTime(toMs);
    for (size_t i = 0; i < summaries.size(); ++i) {
        const Summary& s = summaries[i];
        out += CsvField(logins[i]) + "," + from + "," + to + "," + std::to_string(s.positions) + "," +
               Number("%.1f", RoundedMetres(s.distanceM)) + "," + std::to_string(WholeSeconds(SummaryMovingMs(s))) +
               "," + std::to_string(WholeSeconds(s.stoppedMs)) + "," + Number("%.2f", RoundedKnots(s.maxSpeedKn)) +
               "," + Number("%.2f", RoundedKnots(SummaryAverageKnots(s))) + "," + std::to_string(s.stops.size()) +
               "\r\n";
    }
    out += "\r\nlogin,arrival,departure,duration_s,lat,lon\r\n";
    for (size_t i = 0; i < summaries.size(); ++i) {
        for (const SummaryStop& stop : summaries[i].stops) {
            out += CsvField(logins[i]) + "," + FormatIsoTime(stop.arrivalMs) + "," + FormatIsoTime(stop.departureMs) +
                   "," + std::to_string(WholeSeconds(stop.departureMs - stop.arrivalMs)) + "," +
                   Number("%.6f", stop.latitude) + "," + Number("%.6f", stop.longitude) + "\r\n";
        }
    }
    return out;
}

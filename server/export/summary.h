// The figures of one device's range: distance along the track, time moving
// and stopped, top and average speed, and the stops. Computed once here for
// the page's /api/summary and `export --format summary` alike, fed one
// position at a time in time order, so a range is read page by page and
// never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/store/store.h"

// A stop: a run of positions that stay within `stopMetres` of the run's
// first position for at least `stopMinutes`.
const int kDefaultStopMinutes = 5;
const int kDefaultStopMetres = 50;

struct SummaryStop {
    int64_t arrivalMs = 0;    // the run's first position
    int64_t departureMs = 0;  // its last
    double latitude = 0;      // where the run began
    double longitude = 0;
};

struct Summary {
    int stopMinutes = kDefaultStopMinutes;
    int stopMetres = kDefaultStopMetres;
    int64_t positions = 0;
    int64_t firstMs = 0;
    int64_t lastMs = 0;
    double distanceM = 0;
    double maxSpeedKn = 0;  // of the speeds reported
    int64_t stoppedMs = 0;
    std::vector<SummaryStop> stops;
    // The run being followed: its first position and its latest time.
    double previousLatitude = 0;
    double previousLongitude = 0;
    SummaryStop run;
};

// Great-circle distance (haversine on a sphere of the Earth's mean radius,
// 6371008.8 m) between two positions in degrees.
double GreatCircleMetres(double latitude1, double longitude1, double latitude2, double longitude2);

void StartSummary(int stopMinutes, int stopMetres, Summary* summary);
// The next position, not earlier than the one before.
void AddToSummary(Summary* summary, const Position& position);
// Ends the last run (a stop when long enough). Call once, after the last.
void FinishSummary(Summary* summary);

// (last - first) - stopped, in milliseconds.
int64_t SummaryMovingMs(const Summary& summary);
// Distance over moving time in knots; 0 when there was no moving time.
double SummaryAverageKnots(const Summary& summary);

// Summarises `login`'s positions in [fromMs, toMs), read page by page.
int SummarizeRange(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, Summary* summary,
                   std::string* error);

// The CSV of `export --format summary`: a header and one row per summary,
// then an empty line and the stops of all of them (login, arrival,
// departure, duration_s, lat, lon). `logins` matches `summaries`.
std::string SummaryCsv(const std::vector<std::string>& logins, int64_t fromMs, int64_t toMs,
                       const std::vector<Summary>& summaries);
// Figures as the CSV and the JSON give them: metres to 0.1, knots to 0.01,
// seconds whole.
double RoundedMetres(double metres);
double RoundedKnots(double knots);
int64_t WholeSeconds(int64_t ms);

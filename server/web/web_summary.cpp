// GET /api/summary: the distance, times, speeds and stops of one device's
// range, computed as `export --format summary` computes them.
#include <string>

#include "server/export/summary.h"
#include "server/web/web_internal.h"
#include "text/iso_time.h"

#include <nlohmann/json.hpp>

// Builds the whole answer from one pass of SummarizeRange over the range. This function sends
// nothing when a parameter is rejected, so that reply is left to the helper that refused it. The
// || chain stops at the first refusal, which keeps it to one reply.
void HandleSummary(WebRequest* request, const WebSession& session) {
    RangeQuery range;
    int64_t stopMinutes = 0, stopMetres = 0;
    if (!ReadRange(request, session, kMaxJsonRangeMs, &range) ||
        !QueryCount(request, "stopMinutes", kDefaultStopMinutes, 1, 24 * 60, &stopMinutes) ||
        !QueryCount(request, "stopMetres", kDefaultStopMetres, 1, 100000, &stopMetres)) {
        return;
    }
    Summary summary;
    // The limits handed to QueryCount, 1440 minutes and 100000 metres, fit an int, so the
    // narrowing casts lose nothing.
    StartSummary(static_cast<int>(stopMinutes), static_cast<int>(stopMetres), &summary);
    if (!SummarizeRange(request->web->store, range.login, range.fromMs, range.toMs, &summary, nullptr)) {
        return ReplyError(request, 503, "the store is unavailable");
    }
    // Made an array explicitly, so a range without stops gives [] and not null.
    nlohmann::json stops = nlohmann::json::array();
    for (const SummaryStop& stop : summary.stops) {
        stops.push_back({{"arrival", FormatIsoTime(stop.arrivalMs)},
                         {"arrivalMs", stop.arrivalMs},
                         {"departure", FormatIsoTime(stop.departureMs)},
                         {"departureMs", stop.departureMs},
                         {"durationS", WholeSeconds(stop.departureMs - stop.arrivalMs)},
                         {"lat", stop.latitude},
                         {"lon", stop.longitude}});
    }
    nlohmann::json body = {
        {"login", range.login},
        {"from", FormatIsoTime(range.fromMs)},
        {"to", FormatIsoTime(range.toMs)},
        {"positions", summary.positions},
        {"distanceM", RoundedMetres(summary.distanceM)},
        {"movingS", WholeSeconds(SummaryMovingMs(summary))},
        {"stoppedS", WholeSeconds(summary.stoppedMs)},
        {"maxSpeedKn", RoundedKnots(summary.maxSpeedKn)},
        {"avgSpeedKn", RoundedKnots(SummaryAverageKnots(summary))},
        {"stopMinutes", summary.stopMinutes},
        {"stopMetres", summary.stopMetres},
        {"stops", stops},
    };
    // The replace handler puts U+FFFD in place of invalid UTF-8, for instance in a login; the
    // default handler would throw here. The -1 keeps the body on one line.
    ReplyJson(request, 200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

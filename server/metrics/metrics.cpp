/*
 * Keeps the process's figures in file-wide atomics and writes them out as text on request. The
 * counting calls only add to those atomics, in relaxed order, since no figure is used to publish
 * other data. RenderMetrics loads them one at a time while counting goes on, so a page is not a
 * snapshot of a single moment. Gauges set through MetricsSetGauge are different: they live in a
 * vector under gaugeLock, and their values are fetched by callback during the render.
 */
#include "server/metrics/metrics.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

// External linkage comes from the extern declaration in the header; without that include a const
// array would be private to its source file.
const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// Bucket bounds in the unit the histogram is observed in; the text shows
// them divided by `scale` (microseconds and milliseconds as seconds).
struct Histogram {
    const char* name;
    const char* help;
    // Must ascend, because Observe stops at the first bound that is not below the value.
    const int64_t* bounds;
    // At most 19: buckets has 20 slots and one is needed for values above the last bound. The
    // longest list here has 14.
    size_t boundCount;
    double scale;
    // One more than the bounds: the last takes what is above them all.
    // Each counts its own range; the text adds them up.
    std::atomic<uint64_t> buckets[20];
    // Kept in the observed unit and divided by scale only when rendered, so adding stays a
    // whole-number operation.
    std::atomic<uint64_t> sum;
};

const int64_t kCommitBoundsUs[] = {500,    1000,   2500,   5000,    10000,   25000,   50000,
                                   100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
const int64_t kGroupBounds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
const int64_t kHashWaitBoundsMs[] = {1, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000};

// Fills two neighbouring fields, bounds and boundCount. The argument has to be a real array: with
// a pointer the division would give a wrong count.
#define BOUNDS(array) array, sizeof array / sizeof array[0]

Histogram commitSeconds{
    "vestrel_commit_duration_seconds", "Time one group commit of reports took.", BOUNDS(kCommitBoundsUs), 1e6, {}, {0}};
Histogram groupSize{
    "vestrel_commit_group_size", "Reports stored by one group commit.", BOUNDS(kGroupBounds), 1, {}, {0}};
Histogram hashWait{"vestrel_hash_queue_wait_seconds",
                   "Time a login waited in the hash queue for a thread.",
                   BOUNDS(kHashWaitBoundsMs),
                   1e3,
                   {},
                   {0}};

// Indexed by the code's digit.
const char kReplyCodes[] = "0123456";
// Seven counters, as the - 1 leaves out the string's closing zero. Another code needs its digit
// added to kReplyCodes, which also sizes this array.
std::atomic<uint64_t> reportsByCode[sizeof kReplyCodes - 1];
std::atomic<uint64_t> storeErrors{0};
std::atomic<uint64_t> checkpointFailures{0};
// Indexed by MetricListener, so a new listener needs a further slot here and a further Sample in
// RenderMetrics.
std::atomic<int64_t> openConnections[2];
std::atomic<int64_t> liveStreams{0};

struct GaugeHook {
    std::string name;
    std::string help;
    MetricGaugeRead read;
    void* context;
};
std::mutex gaugeLock;  // guards gauges; taken at a scrape or a set, never on the report path
std::vector<GaugeHook> gauges;

// A bound belongs to its own bucket, as the format's "le" asks: a commit of 1000 us passes 500,
// stops at 1000 and lands in bucket 1. A value above every bound ends at boundCount, the last
// bucket. A negative value counts in bucket 0 but adds nothing to the sum, which therefore does
// not go down.
void Observe(Histogram* histogram, int64_t value) {
    size_t at = 0;
    while (at < histogram->boundCount && value > histogram->bounds[at]) ++at;
    histogram->buckets[at].fetch_add(1, std::memory_order_relaxed);
    histogram->sum.fetch_add(static_cast<uint64_t>(value < 0 ? 0 : value), std::memory_order_relaxed);
}

// Numbers as the format reads them; 15 digits show a bound such as 0.0005
// as it was written.
std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Counts do not go through Number, whose 15 digits would round a very large one.
std::string Unsigned(uint64_t value) { return std::to_string(value); }

// Backslash and line feed escaped, and the double quote too in a label
// value (a help text keeps its quotes as they are).
std::string Escaped(const std::string& text, int quotes) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// Goes out once per metric, ahead of its samples; metrics with several labelled samples share one
// head.
void Head(std::string* out, const std::string& name, const std::string& help, const char* type) {
    *out += "# HELP " + name + " " + Escaped(help, 0) + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string* out, const std::string& name, const std::string& labels, const std::string& value) {
    *out += name;
    if (!labels.empty()) *out += "{" + labels + "}";
    *out += " " + value + "\n";
}

// Gives one pair such as code="3"; Sample puts the braces around it.
std::string Label(const char* key, const std::string& value) {
    return std::string(key) + "=\"" + EscapeMetricLabel(value) + "\"";
}

// The buckets are read one by one while reports go on: _count is their
// total as read, so it always equals the +Inf bucket.
void RenderHistogram(std::string* out, Histogram* histogram) {
    const std::string name = histogram->name;
    Head(out, name, histogram->help, "histogram");
    uint64_t total = 0;
    for (size_t i = 0; i <= histogram->boundCount; ++i) {
        // The format wants running totals: buckets holding 3, 2 and 0 are written as 3, 5 and 5.
        total += histogram->buckets[i].load(std::memory_order_relaxed);
        const std::string bound =
            i < histogram->boundCount ? Number(static_cast<double>(histogram->bounds[i]) / histogram->scale) : "+Inf";
        Sample(out, name + "_bucket", Label("le", bound), Unsigned(total));
    }
    // Loaded after the buckets, so under load it may include a value that the count just read does
    // not.
    const double sum = static_cast<double>(histogram->sum.load(std::memory_order_relaxed)) / histogram->scale;
    Sample(out, name + "_sum", "", Number(sum));
    Sample(out, name + "_count", "", Unsigned(total));
}

void RenderCounter(std::string* out, const char* name, const char* help, const std::atomic<uint64_t>& value) {
    Head(out, name, help, "counter");
    Sample(out, name, "", Unsigned(value.load(std::memory_order_relaxed)));
}

}  // namespace

// A code outside '0' to '6' is ignored, which also keeps the index inside the array.
void CountReportReply(char code) {
    if (code >= '0' && code < '0' + static_cast<int>(sizeof reportsByCode / sizeof reportsByCode[0]))
        reportsByCode[code - '0'].fetch_add(1, std::memory_order_relaxed);
}

// Both histograms move together, one observation each per group commit.
void ObserveCommit(int64_t microseconds, size_t groupSizeNow) {
    Observe(&commitSeconds, microseconds);
    Observe(&groupSize, static_cast<int64_t>(groupSizeNow));
}

void CountStoreError() { storeErrors.fetch_add(1, std::memory_order_relaxed); }
void CountCheckpointFailure() { checkpointFailures.fetch_add(1, std::memory_order_relaxed); }
void ObserveHashQueueWait(int64_t milliseconds) { Observe(&hashWait, milliseconds); }

void AddOpenConnections(MetricListener listener, int delta) {
    openConnections[listener].fetch_add(delta, std::memory_order_relaxed);
}

void AddLiveStreams(int delta) { liveStreams.fetch_add(delta, std::memory_order_relaxed); }

// The name is the key. Replacing keeps the gauge's place in the output, and removing an unknown
// name does nothing. Since rendering holds the same lock while it calls the gauges, a removed
// gauge's read is no longer running once this returns, and its context may then go.
void MetricsSetGauge(const std::string& name, const std::string& help, MetricGaugeRead read, void* context) {
    std::lock_guard<std::mutex> hold(gaugeLock);
    for (size_t i = 0; i < gauges.size(); ++i) {
        if (gauges[i].name != name) continue;
        if (read == nullptr)
            gauges.erase(gauges.begin() + static_cast<std::ptrdiff_t>(i));
        else
            gauges[i] = GaugeHook{name, help, read, context};
        return;
    }
    if (read != nullptr) gauges.push_back(GaugeHook{name, help, read, context});
}

std::string EscapeMetricLabel(const std::string& value) { return Escaped(value, 1); }

std::string RenderMetrics() {
    std::string out;
    Head(&out, "vestrel_reports_total", "Reports answered, by the reply's code.", "counter");
    // Codes not yet seen are written too, with 0, so each series exists from the first scrape.
    for (size_t i = 0; i < sizeof reportsByCode / sizeof reportsByCode[0]; ++i) {
        Sample(&out, "vestrel_reports_total", Label("code", std::string(1, kReplyCodes[i])),
               Unsigned(reportsByCode[i].load(std::memory_order_relaxed)));
    }
    RenderHistogram(&out, &commitSeconds);
    RenderHistogram(&out, &groupSize);
    RenderHistogram(&out, &hashWait);
    RenderCounter(&out, "vestrel_store_errors_total", "Store calls on the report path that failed.", storeErrors);
    RenderCounter(&out, "vestrel_checkpoint_failures_total", "SQLite checkpoints of the log that failed.",
                  checkpointFailures);
    Head(&out, "vestrel_open_connections", "Connections open now, by listener.", "gauge");
    Sample(&out, "vestrel_open_connections", Label("listener", "report"),
           std::to_string(openConnections[kMetricReportListener].load(std::memory_order_relaxed)));
    Sample(&out, "vestrel_open_connections", Label("listener", "web"),
           std::to_string(openConnections[kMetricWebListener].load(std::memory_order_relaxed)));
    Head(&out, "vestrel_live_streams", "Live streams of the map page open now.", "gauge");
    Sample(&out, "vestrel_live_streams", "", std::to_string(liveStreams.load(std::memory_order_relaxed)));
    // Held while the callbacks run, so a read that calls MetricsSetGauge or RenderMetrics would
    // lock up on this mutex.
    std::lock_guard<std::mutex> hold(gaugeLock);
    for (const GaugeHook& gauge : gauges) {
        Head(&out, gauge.name, gauge.help, "gauge");
        Sample(&out, gauge.name, "", Number(gauge.read(gauge.context)));
    }
    return out;
}

// The server's figures for an operator: counters, gauges and histograms
// that the report path moves with a few relaxed atomic adds (no lock), and
// their text in the Prometheus exposition format for /metrics. A layer of
// its own at the bottom: it includes nothing of ours, so every layer above
// may count into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Counted where they happen ----
// A report answered with the one-character `code` ('0'..'6').
void CountReportReply(char code);
// One group commit: how long AppendPositions took and how many reports it
// stored (or failed to).
void ObserveCommit(int64_t microseconds, size_t groupSize);
// A store call on the report path that failed (a commit, an account lookup).
void CountStoreError();
// A SQLite checkpoint of the log into the main file that failed.
void CountCheckpointFailure();
// How long a login waited in the hash queue before a thread took it.
void ObserveHashQueueWait(int64_t milliseconds);

enum MetricListener { kMetricReportListener, kMetricWebListener };
// An accepted connection (+1) or a closed one (-1).
void AddOpenConnections(MetricListener listener, int delta);
// A live stream of the page opened (+1) or ended (-1).
void AddLiveStreams(int delta);

// ---- Read when scraped ----
// A gauge whose value is asked of `read` at each scrape (the hash queue's
// depth, the webhook backlog); `read` runs on the scraping thread and must
// be quick. Setting a name again replaces it; a null `read` removes it.
typedef double (*MetricGaugeRead)(void* context);
void MetricsSetGauge(const std::string& name, const std::string& help, MetricGaugeRead read, void* context);

// Every metric, in the text exposition format (version 0.0.4).
std::string RenderMetrics();
// The content type that format is served with.
extern const char kMetricsContentType[];

// A label's value as the format writes it between quotes: backslash,
// double quote and line feed escaped.
std::string EscapeMetricLabel(const std::string& value);

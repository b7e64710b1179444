// The metrics' text as a scraper reads it. The counts are process-wide, so
// each test compares what it reads after its own work with what was there
// before.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/metrics/metrics.h"

namespace {

// The value of the sample line that starts with `series` ("name" or
// "name{labels}"), -1 when there is none.
double Sample(const std::string& text, const std::string& series) {
    size_t at = 0;
    // The added space makes the match end where the series name does, so "name" does not find
    // "name_sum".
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        // Only a match at the start of a line counts; this skips the HELP and TYPE lines, where
        // the name follows other words.
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
        at += series.size();
    }
    return -1;
}

TEST(Metrics, AValueOnABoundIsInThatBucketAndAboveTheLastOnlyInInf) {
    const char* name = "vestrel_commit_duration_seconds";
    const std::vector<std::string> bounds = {"0.0005", "0.001", "10", "+Inf"};
    struct Case {
        int64_t microseconds;
        std::vector<int> counted;  // per bound above: 1 when it takes the value
    } cases[] = {
        {0, {1, 1, 1, 1}}, {500, {1, 1, 1, 1}}, {501, {0, 1, 1, 1}}, {10000000, {0, 0, 1, 1}}, {10000001, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const std::string before = RenderMetrics();
        // Observations are in microseconds while the bounds are in seconds, and buckets are
        // cumulative: 501 misses 0.0005 but adds one to 0.001, 10 and +Inf. The 3 is the group
        // size, checked through its own sum below.
        ObserveCommit(c.microseconds, 3);
        const std::string after = RenderMetrics();
        for (size_t i = 0; i < bounds.size(); ++i) {
            const std::string series = std::string(name) + "_bucket{le=\"" + bounds[i] + "\"}";
            EXPECT_EQ(Sample(after, series) - Sample(before, series), c.counted[i]) << c.microseconds << " " << series;
        }
        EXPECT_EQ(Sample(after, std::string(name) + "_count") - Sample(before, std::string(name) + "_count"), 1);
        // The two sums are floating point, so their difference is compared with a tolerance rather
        // than exactly.
        EXPECT_NEAR(Sample(after, std::string(name) + "_sum") - Sample(before, std::string(name) + "_sum"),
                    c.microseconds / 1e6, 1e-9);
        EXPECT_EQ(Sample(after, "vestrel_commit_group_size_sum") - Sample(before, "vestrel_commit_group_size_sum"), 3);
    }
}

TEST(Metrics, CountsFromManyThreadsAtOnceAreExact) {
    const std::string series = "vestrel_reports_total{code=\"5\"}";
    const std::string wait = "vestrel_hash_queue_wait_seconds_count";
    const std::string before = RenderMetrics();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20000; ++i) {
                CountReportReply('5');
                ObserveHashQueueWait(i % 40);
                // Each opening is paired with a closing, so the gauge must end where it began; a
                // lost update would leave it off.
                AddOpenConnections(kMetricReportListener, 1);
                AddOpenConnections(kMetricReportListener, -1);
            }
        });
    }
    // Scrapes while the counts move: each one parses and its buckets
    // never exceed its count.
    for (int i = 0; i < 50; ++i) {
        const std::string text = RenderMetrics();
        EXPECT_LE(Sample(text, "vestrel_hash_queue_wait_seconds_bucket{le=\"0.001\"}"), Sample(text, wait));
    }
    // All threads must be done before the final scrape, which expects 8 * 20000 = 160000 more on
    // each counter.
    for (std::thread& thread : threads) thread.join();
    const std::string after = RenderMetrics();
    EXPECT_EQ(Sample(after, series) - Sample(before, series), 160000);
    EXPECT_EQ(Sample(after, wait) - Sample(before, wait), 160000);
    EXPECT_EQ(Sample(after, "vestrel_open_connections{listener=\"report\"}"),
              Sample(before, "vestrel_open_connections{listener=\"report\"}"));
}

TEST(Metrics, EveryReplyCodeHasItsSeriesAndOthersAreNotCounted) {
    const std::string before = RenderMetrics();
    // Sample gives -1 for a missing series, so a value of 0 or more proves the line is there even
    // before such a reply is counted.
    for (char code : std::string("0123456"))
        EXPECT_GE(Sample(before, std::string("vestrel_reports_total{code=\"") + code + "\"}"), 0);
    CountReportReply('9');
    CountReportReply('x');
    CountReportReply('\0');
    // Comparing the whole text shows both that no count moved and that no series was added for the
    // unknown codes.
    EXPECT_EQ(RenderMetrics(), before);
}

double Seven(void*) { return 7; }
// Reads through the pointer at each call, so the double has to outlive the gauge's registration.
double Half(void* context) { return *static_cast<double*>(context); }

TEST(Metrics, GaugeHooksAreReadAtEachScrapeReplacedAndRemoved) {
    double value = 0.5;
    MetricsSetGauge("vestrel_test_backlog", "Events waiting.\nSecond line \\ here.", Seven, nullptr);
    std::string text = RenderMetrics();
    EXPECT_EQ(Sample(text, "vestrel_test_backlog"), 7);
    // In the help text a newline is written as \n and a backslash is doubled, which keeps the HELP
    // entry on one line.
    EXPECT_NE(text.find("# HELP vestrel_test_backlog Events waiting.\\nSecond line \\\\ here.\n"
                        "# TYPE vestrel_test_backlog gauge\n"),
              std::string::npos)
        << text;
    MetricsSetGauge("vestrel_test_backlog", "Events waiting.", Half, &value);
    // Changed after registration: reading 2.25 and not 0.5 shows that the function is called at
    // the scrape.
    value = 2.25;
    text = RenderMetrics();
    EXPECT_EQ(Sample(text, "vestrel_test_backlog"), 2.25);
    // A second HELP line left by the replaced gauge would make the first and last matches differ.
    EXPECT_EQ(text.find("# HELP vestrel_test_backlog"), text.rfind("# HELP vestrel_test_backlog"));
    // A null function removes the gauge. Gauges outlive the test that set them, and this one
    // points at a local variable, so it must go before the test returns.
    MetricsSetGauge("vestrel_test_backlog", "", nullptr, nullptr);
    EXPECT_EQ(RenderMetrics().find("vestrel_test_backlog"), std::string::npos);
}

TEST(Metrics, LabelValuesAreEscapedAsTheFormatAsks) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"plain", "plain"},        {"a\"b", "a\\\"b"}, {"back\\slash", "back\\\\slash"}, {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
    };
    // In the last row three characters become six. The backslashes added for a quote or newline
    // must not be escaped again, as would happen if backslashes were replaced last.
    for (const auto& c : cases) EXPECT_EQ(EscapeMetricLabel(c.value), c.written) << c.value;
}

}  // namespace

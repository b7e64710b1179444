// The GPS input's speed against the reader as it was (bench/baseline/),
// side by side in one run: the whole path through the reader's framing in
// 64- and 512-byte reads, dispatch and parsing alone, and each parser.
// After the table it prints how many times as fast the current code is.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/baseline/gps_parsers.h"
#include "bench/baseline/gps_state.h"
#include "bench/baseline/nmea_fields.h"
#include "bench/baseline/sentence_framing.h"
#include "gps/gps_parsers.h"
#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "gps/sentence_framing.h"
#include "platform/platform.h"

namespace {

// One second of a receiver's output.
const char* const kSecond[] = {
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n",
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n",
    "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n",
    "$GPGSV,2,2,08,15,30,050,47,19,10,120,30,22,55,270,44,24,60,010,48*7A\r\n",
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n",
    "$GPGLL,4916.45,N,12311.12,W,225444,A*31\r\n",
    "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48\r\n",
    "$GPZDA,201530.00,04,07,2010,-05,-30*7D\r\n",
};
const int kSentencesPerSecond = 8;
const int kSeconds = 100;

std::string Stream() {
    std::string bytes;
    for (int s = 0; s < kSeconds; ++s) {
        for (const char* sentence : kSecond) bytes += sentence;
    }
    return bytes;
}

std::vector<std::string> Blocks(size_t blockSize) {
    const std::string bytes = Stream();
    std::vector<std::string> blocks;
    for (size_t at = 0; at < bytes.size(); at += blockSize) blocks.push_back(bytes.substr(at, blockSize));
    return blocks;
}

// The framed sentences of one second, as the dispatch receives them.
std::vector<std::string> Framed() {
    std::vector<std::string> framed;
    for (const char* sentence : kSecond) {
        std::string text(sentence);
        framed.push_back(text.substr(0, text.find('*') + 1));
    }
    return framed;
}

// The two implementations behind one face.
long dispatched = 0;

struct Current {
    typedef ::ReaderState State;
    static void Sink(const char* sentence) {
        ++dispatched;
        ::DispatchSentence(sentence);
    }
    // The reader loop reads the clock after a block that stored a GGA or RMC.
    static void Frame(State* state) {
        ::FrameBlock(state);
        if (::gpsUnstamped != 0) ::StampStoredSentences(PlatformNowMs());
    }
    static void Dispatch(const char* sentence) { ::DispatchSentence(sentence); }
    static void* Record() { return &::gpsState; }
    static constexpr void (*kParsers[7])(const char*) = {::ParseGga, ::ParseGll, ::ParseGsa, ::ParseGsv,
                                                        ::ParseRmc, ::ParseVtg, ::ParseZda};
};

struct Baseline {
    typedef baseline::ReaderState State;
    static void Sink(const char* sentence) {
        ++dispatched;
        baseline::DispatchSentence(sentence);
    }
    static void Frame(State* state) { baseline::FrameBlock(state); }
    static void Dispatch(const char* sentence) { baseline::DispatchSentence(sentence); }
    static void* Record() { return &baseline::gpsState; }
    static constexpr void (*kParsers[7])(const char*) = {
        baseline::ParseGga, baseline::ParseGll, baseline::ParseGsa, baseline::ParseGsv,
        baseline::ParseRmc, baseline::ParseVtg, baseline::ParseZda};
};

// Every block as the reader loop handles it: the read area zeroed, the
// bytes as a read places them with the NUL behind, then the framing, which
// hands each sentence to the dispatch, and (the current loop only) the
// clock read that stamps a stored GGA or RMC.
template <typename Impl>
void ReaderPath(benchmark::State& benchState, size_t blockSize) {
    const std::vector<std::string> blocks = Blocks(blockSize);
    typename Impl::State state;
    state.carried = 0;
    state.sink = Impl::Sink;
    dispatched = 0;
    size_t bytes = 0;
    for (const std::string& block : blocks) bytes += block.size();
    for (auto _ : benchState) {
        for (const std::string& block : blocks) {
            std::memset(state.readArea, 0, kBlockLimit);
            std::memcpy(state.readArea, block.data(), block.size());
            state.readArea[block.size()] = '\0';
            Impl::Frame(&state);
        }
        benchmark::DoNotOptimize(Impl::Record());
        benchmark::ClobberMemory();
    }
    benchState.SetBytesProcessed(static_cast<int64_t>(benchState.iterations() * bytes));
    benchState.counters["sentences/s"] = benchmark::Counter(static_cast<double>(dispatched), benchmark::Counter::kIsRate);
    // Texts dispatched per pass; a framing that loses a sentence cut by a
    // read dispatches its pieces as fragments instead.
    benchState.counters["dispatched"] = static_cast<double>(dispatched) / static_cast<double>(benchState.iterations());
    benchState.counters["in_stream"] = kSeconds * kSentencesPerSecond;
}

// Dispatch and parsing of one framed second, without the framing.
template <typename Impl>
void DispatchAll(benchmark::State& benchState) {
    const std::vector<std::string> framed = Framed();
    size_t bytes = 0;
    for (const std::string& sentence : framed) bytes += sentence.size();
    for (auto _ : benchState) {
        for (const std::string& sentence : framed) Impl::Dispatch(sentence.c_str());
        benchmark::DoNotOptimize(Impl::Record());
        benchmark::ClobberMemory();
    }
    benchState.SetBytesProcessed(static_cast<int64_t>(benchState.iterations() * bytes));
    benchState.counters["sentences/s"] = benchmark::Counter(
        static_cast<double>(benchState.iterations() * framed.size()), benchmark::Counter::kIsRate);
}

// One parser on its sentence.
template <typename Impl>
void ParseOne(benchmark::State& benchState, int type, const std::string& sentence) {
    void (*parser)(const char*) = Impl::kParsers[type];
    for (auto _ : benchState) {
        parser(sentence.c_str());
        benchmark::DoNotOptimize(Impl::Record());
        benchmark::ClobberMemory();
    }
    benchState.SetBytesProcessed(static_cast<int64_t>(benchState.iterations() * sentence.size()));
    benchState.counters["sentences/s"] =
        benchmark::Counter(static_cast<double>(benchState.iterations()), benchmark::Counter::kIsRate);
}

// Both implementations of one measurement, next to each other.
template <typename Function, typename... Args>
void RegisterPair(const std::string& name, Function baselineRun, Function currentRun, Args... args) {
    benchmark::RegisterBenchmark(("baseline/" + name).c_str(), baselineRun, args...);
    benchmark::RegisterBenchmark(("current/" + name).c_str(), currentRun, args...);
}

void RegisterAll() {
    for (size_t blockSize : {64, 512}) {
        RegisterPair("reader_path/" + std::to_string(blockSize), ReaderPath<Baseline>, ReaderPath<Current>,
                     blockSize);
    }
    RegisterPair("dispatch_and_parse", DispatchAll<Baseline>, DispatchAll<Current>);
    const char* names[7] = {"gga", "gll", "gsa", "gsv", "rmc", "vtg", "zda"};
    // The sentence of each parser, in the parsers' order.
    const int sentenceOf[7] = {0, 5, 1, 2, 4, 6, 7};
    const std::vector<std::string> framed = Framed();
    for (int type = 0; type < 7; ++type) {
        RegisterPair(std::string("parse/") + names[type], ParseOne<Baseline>, ParseOne<Current>, type,
                     framed[sentenceOf[type]]);
    }
}

// The console table, and the time per pass of every benchmark for the
// ratios printed after it.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            std::string name = run.benchmark_name();
            double time = run.GetAdjustedRealTime();
            auto found = times.find(name);
            if (found == times.end() || time < found->second) times[name] = time;
        }
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nHow many times as fast as the baseline (its time / the current time, the best run of each):\n");
    for (const auto& entry : reporter.times) {
        const std::string& name = entry.first;
        if (name.rfind("current/", 0) != 0) continue;
        auto baselineTime = reporter.times.find("baseline/" + name.substr(8));
        if (baselineTime == reporter.times.end()) continue;
        std::printf("  %-28s %5.2f\n", name.substr(8).c_str(), baselineTime->second / entry.second);
    }
    benchmark::Shutdown();
    return 0;
}

// Sentences framed and parsed per second: the reader's work for every
// block, without the port.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "gps/sentence_framing.h"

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

long framedCount = 0;

void CountAndDispatch(const char* sentence) {
    ++framedCount;
    DispatchSentence(sentence);
}

// The stream cut into full 512-byte reads, as a receiver that keeps the
// port busy delivers it.
std::vector<std::string> Blocks(int seconds) {
    std::string bytes;
    for (int s = 0; s < seconds; ++s) {
        for (const char* sentence : kSecond) bytes += sentence;
    }
    std::vector<std::string> blocks;
    for (size_t at = 0; at < bytes.size(); at += kBlockLimit) blocks.push_back(bytes.substr(at, kBlockLimit));
    return blocks;
}

void BM_FrameAndParse(benchmark::State& benchState) {
    const int kSeconds = 100;
    const std::vector<std::string> blocks = Blocks(kSeconds);
    ReaderState state;
    state.carried = 0;
    state.sink = CountAndDispatch;
    framedCount = 0;
    for (auto _ : benchState) {
        for (const std::string& block : blocks) {
            std::memset(state.readArea, 0, kBlockLimit);
            std::memcpy(state.readArea, block.data(), block.size());
            state.readArea[block.size()] = '\0';
            FrameBlock(&state);
        }
        benchmark::DoNotOptimize(gpsState);
    }
    benchState.SetItemsProcessed(framedCount);
    benchState.counters["framed_per_pass"] =
        static_cast<double>(framedCount) / static_cast<double>(benchState.iterations());
    benchState.counters["sentences_per_pass"] = kSeconds * kSentencesPerSecond;
}
BENCHMARK(BM_FrameAndParse);

// Dispatch and parsing alone, one framed sentence at a time.
void BM_Parse(benchmark::State& benchState) {
    std::vector<std::string> framed;
    for (const char* sentence : kSecond) {
        std::string text(sentence);
        framed.push_back(text.substr(0, text.find('*') + 1));
    }
    for (auto _ : benchState) {
        for (const std::string& sentence : framed) DispatchSentence(sentence.c_str());
        benchmark::DoNotOptimize(gpsState);
    }
    benchState.SetItemsProcessed(benchState.iterations() * static_cast<long>(framed.size()));
}
BENCHMARK(BM_Parse);

}  // namespace

// Feeds arbitrary bytes to the framing as a run of blocks, every framed
// sentence to the dispatch, and the whole input as one text to the field
// loop and the degree conversion. Crashes, sanitizer reports and broken
// limits are findings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gps/gps_parsers.h"
#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "gps/sentence_framing.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckAndDispatch(const char* sentence) {
    size_t length = std::strlen(sentence);
    Require(length >= 1 && length < kAssemblySize);
    Require(sentence[length - 1] == '*');
    DispatchSentence(sentence);
    Require(std::memchr(gpsState.other.sentenceText, '\0', sizeof gpsState.other.sentenceText) != nullptr);
}

void CheckField(uint8_t fieldIndex, const char* field, void* context) {
    uint8_t* last = static_cast<uint8_t*>(context);
    Require(fieldIndex == *last);
    Require(std::strlen(field) <= kFieldTextLimit);
    *last = static_cast<uint8_t>(fieldIndex + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each block's length comes from the byte before it, so the fuzzer
    // chooses how the stream is cut.
    ReaderState state;
    state.carried = 0;
    state.sink = CheckAndDispatch;
    size_t at = 0;
    while (at < size) {
        size_t length = static_cast<size_t>(data[at++]) * 2 + 1;
        if (length > kBlockLimit) length = kBlockLimit;
        if (length > size - at) length = size - at;
        std::memset(state.readArea, 0, kBlockLimit);
        std::memcpy(state.readArea, data + at, length);
        state.readArea[length] = '\0';
        FrameBlock(&state);
        at += length;
    }

    std::vector<char> text(data, data + size);
    text.push_back('\0');
    uint8_t next = 0;
    RunFieldLoop(text.data(), 255, CheckField, &next);
    DispatchSentence(text.data());
    volatile double degrees = NmeaToDegrees(text.data());
    (void)degrees;
    return 0;
}

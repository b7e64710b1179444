#include "bench/baseline/sentence_framing.h"

#include <cstring>

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

namespace {

const size_t kSentenceLimit = kAssemblySize - 1;

void Emit(ReaderState* state, size_t length) {
    state->assembly[length] = '\0';
    state->sink(state->assembly);
}

}  // namespace

void FrameBlock(ReaderState* state) {
    const char* data = state->readArea;
    size_t start = 0;
    bool open = false;
    size_t end = 0;
    for (; end < kBlockLimit && data[end] != '\0'; ++end) {
        char c = data[end];
        if (c == '$') {
            // An earlier '$' that no '*' closed is given up.
            start = end;
            open = true;
        } else if (c == '*') {
            if (open) {
                size_t length = end - start + 1;
                if (length <= kSentenceLimit) {
                    std::memcpy(state->assembly, data + start, length);
                    Emit(state, length);
                }
            } else {
                // Completes the carried beginning, or frames the block's
                // first bytes alone (the reader started mid-sentence).
                size_t length = state->carried + end + 1;
                if (length <= kSentenceLimit) {
                    std::memcpy(state->assembly + state->carried, data, end + 1);
                    Emit(state, length);
                }
            }
            open = false;
            state->carried = 0;
        }
    }
    if (open) {
        size_t length = end - start;
        if (length <= kSentenceLimit) {
            std::memcpy(state->assembly, data + start, length);
            state->assembly[length] = '\0';
        }
        state->carried = length;
    } else if (end > 0) {
        state->carried = 0;
    }
    // A block without data leaves the carried bytes for the next one.
}

}  // namespace baseline

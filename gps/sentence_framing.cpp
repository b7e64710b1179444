#include "gps/sentence_framing.h"

#include <cstring>

namespace {

const size_t kSentenceLimit = kAssemblySize - 1;

// Anything longer than the assembly area holds is only counted: one past
// the limit marks a sentence that is dropped when its '*' arrives.
const size_t kTooLong = kSentenceLimit + 1;

void Emit(ReaderState* state, size_t length) {
    state->assembly[length] = '\0';
    state->sink(state->assembly);
}

// The index of the last '$' in data[from, to), or `to` when there is none.
size_t LastDollar(const char* data, size_t from, size_t to) {
    size_t found = to;
    while (from < to) {
        const void* dollar = std::memchr(data + from, '$', to - from);
        if (dollar == nullptr) break;
        found = static_cast<size_t>(static_cast<const char*>(dollar) - data);
        from = found + 1;
    }
    return found;
}

// Puts data[0, count) behind the carried bytes, as far as the area holds.
void Append(ReaderState* state, const char* data, size_t count) {
    size_t length = state->carried + count;
    if (length <= kSentenceLimit) {
        std::memcpy(state->assembly + state->carried, data, count);
        state->assembly[length] = '\0';
    }
    state->carried = length <= kSentenceLimit ? length : kTooLong;
}

}  // namespace

void FrameBlock(ReaderState* state) {
    const char* data = state->readArea;
    const void* nul = std::memchr(data, '\0', kBlockLimit);
    const size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data) : kBlockLimit;
    // A block without data leaves the carried bytes for the next one.
    if (end == 0) return;
    // Each '*' closes the last '$' since the '*' before it (an earlier '$'
    // that no '*' closed is given up); without one it closes the block's
    // beginning: the rest of the carried sentence, or the block's first
    // bytes alone (the reader started mid-sentence).
    size_t from = 0;
    for (;;) {
        const void* starAt = std::memchr(data + from, '*', end - from);
        if (starAt == nullptr) break;
        size_t star = static_cast<size_t>(static_cast<const char*>(starAt) - data);
        size_t start = LastDollar(data, from, star);
        if (start < star) {
            size_t length = star - start + 1;
            if (length <= kSentenceLimit) {
                std::memcpy(state->assembly, data + start, length);
                Emit(state, length);
            }
        } else {
            size_t length = state->carried + star + 1;
            if (length <= kSentenceLimit) {
                std::memcpy(state->assembly + state->carried, data, star + 1);
                Emit(state, length);
            }
        }
        state->carried = 0;
        from = star + 1;
    }
    size_t start = LastDollar(data, from, end);
    if (start < end) {
        // An open sentence: carried to the next block.
        state->carried = 0;
        Append(state, data + start, end - start);
    } else if (from == 0 && state->carried > 0) {
        // Neither '$' nor '*': the middle of a sentence longer than a read.
        Append(state, data, end);
    } else {
        state->carried = 0;
    }
}

#include "gps/sentence_framing.h"

#include <cstdint>
#include <cstring>

namespace {

const size_t kSentenceLimit = kAssemblySize - 1;

// Anything longer than the assembly area holds is only counted: one past
// the limit marks a sentence that is dropped when its '*' arrives.
const size_t kTooLong = kSentenceLimit + 1;

// A plain call of the library's copy: in line, the compiler turns a copy it
// knows to be short into a string move that is slower for these lengths.
__attribute__((noinline)) void CopyBytes(char* to, const char* from, size_t count) {
    std::memcpy(to, from, count);
}

void Emit(ReaderState* state, size_t length) {
    state->assembly[length] = '\0';
    state->sink(state->assembly);
}

// Puts data[0, count) behind the carried bytes, as far as the area holds.
void Append(ReaderState* state, const char* data, size_t count) {
    size_t length = state->carried + count;
    if (length <= kSentenceLimit) {
        CopyBytes(state->assembly + state->carried, data, count);
        state->assembly[length] = '\0';
    }
    state->carried = length <= kSentenceLimit ? length : kTooLong;
}

bool EndsScan(char c) { return c == '$' || c == '*' || c == '\0'; }

// The index of the first '$', '*' or NUL in the block's 512 bytes from
// `from` on, or 512. Eight bytes at a time: all three lie below '+', which
// digits, letters and separators do not, so most words are passed over
// after one test; in the others a byte equal to what is looked for turns
// into zero, and the lowest zero byte of a word is found exactly.
size_t FindMark(const char* data, size_t from) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t kOnes = 0x0101010101010101u;
    const uint64_t kHighs = 0x8080808080808080u;
    for (; from + 8 <= kBlockLimit; from += 8) {
        uint64_t word;
        std::memcpy(&word, data + from, 8);
        if (((word - kOnes * '+') & ~word & kHighs) == 0) continue;
        uint64_t dollars = word ^ (kOnes * '$');
        uint64_t stars = word ^ (kOnes * '*');
        uint64_t found = ((dollars - kOnes) & ~dollars) | ((stars - kOnes) & ~stars) | ((word - kOnes) & ~word);
        found &= kHighs;
        if (found != 0) return from + static_cast<size_t>(__builtin_ctzll(found)) / 8;
    }
#endif
    while (from < kBlockLimit && !EndsScan(data[from])) ++from;
    return from;
}

}  // namespace

void FrameBlock(ReaderState* state) {
    const char* data = state->readArea;
    size_t start = 0;
    bool open = false;
    bool marked = false;  // the block holds a '$' or a '*'
    size_t i = FindMark(data, 0);
    // The data end at the first NUL, or after 512 bytes.
    for (; i < kBlockLimit && data[i] != '\0'; i = FindMark(data, i + 1)) {
        marked = true;
        if (data[i] == '$') {
            // An earlier '$' that no '*' closed is given up.
            start = i;
            open = true;
            continue;
        }
        if (open) {
            size_t length = i - start + 1;
            if (length <= kSentenceLimit) {
                CopyBytes(state->assembly, data + start, length);
                Emit(state, length);
            }
        } else {
            // Completes the carried beginning, or frames the block's first
            // bytes alone (the reader started mid-sentence).
            size_t length = state->carried + i + 1;
            if (length <= kSentenceLimit) {
                CopyBytes(state->assembly + state->carried, data, i + 1);
                Emit(state, length);
            }
        }
        open = false;
        state->carried = 0;
    }
    const size_t end = i;
    if (end == 0) {
        // A block without data leaves the carried bytes for the next one.
    } else if (open) {
        state->carried = 0;
        Append(state, data + start, end - start);
    } else if (!marked && state->carried > 0) {
        // Neither '$' nor '*': the middle of a sentence longer than a read.
        Append(state, data, end);
    } else {
        state->carried = 0;
    }
}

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

// What the scan of one block keeps: the last '$' and whether a '*' has
// closed it yet.
struct Scan {
    size_t start;  // index of the last '$'
    bool open;     // a '$' was seen and no '*' has followed it
    bool marked;   // the block holds a '$' or a '*'
};

void OnMark(ReaderState* state, const char* data, size_t i, Scan* scan) {
    scan->marked = true;
    if (data[i] == '$') {
        // An earlier '$' that no '*' closed is given up.
        scan->start = i;
        scan->open = true;
        return;
    }
    if (scan->open) {
        size_t length = i - scan->start + 1;
        if (length <= kSentenceLimit) {
            CopyBytes(state->assembly, data + scan->start, length);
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
    scan->open = false;
    state->carried = 0;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static_assert(kBlockLimit % 8 == 0, "the block is read in whole words");
const uint64_t kOnes = 0x0101010101010101u;
const uint64_t kHighs = 0x8080808080808080u;

// The high bit of every byte of `word` that is '$', '*' or NUL, and maybe of
// some bytes above one that is: a byte equal to what is looked for turns
// into zero, and the borrow of a zero byte can flag the byte above it.
// All three lie below '+', which digits, letters and separators do not,
// so most words are passed over after one test.
uint64_t Candidates(uint64_t word) {
    if (((word - kOnes * '+') & ~word & kHighs) == 0) return 0;
    uint64_t dollars = word ^ (kOnes * '$');
    uint64_t stars = word ^ (kOnes * '*');
    return (((dollars - kOnes) & ~dollars) | ((stars - kOnes) & ~stars) | ((word - kOnes) & ~word)) & kHighs;
}

// Handles every '$' and '*' of the block in order, a word at a time, and
// gives the end of its data: the first NUL, or 512.
size_t ScanBlock(ReaderState* state, Scan* scan) {
    const char* data = state->readArea;
    for (size_t at = 0; at < kBlockLimit; at += 8) {
        uint64_t word;
        std::memcpy(&word, data + at, 8);
        for (uint64_t flagged = Candidates(word); flagged != 0; flagged &= flagged - 1) {
            size_t i = at + static_cast<size_t>(__builtin_ctzll(flagged)) / 8;
            char c = data[i];
            if (c == '\0') return i;
            if (c == '$' || c == '*') OnMark(state, data, i, scan);
        }
    }
    return kBlockLimit;
}
#else
size_t ScanBlock(ReaderState* state, Scan* scan) {
    const char* data = state->readArea;
    for (size_t i = 0; i < kBlockLimit; ++i) {
        if (data[i] == '\0') return i;
        if (data[i] == '$' || data[i] == '*') OnMark(state, data, i, scan);
    }
    return kBlockLimit;
}
#endif

}  // namespace

void FrameBlock(ReaderState* state) {
    Scan scan = {0, false, false};
    const size_t end = ScanBlock(state, &scan);
    const char* data = state->readArea;
    if (end == 0) {
        // A block without data leaves the carried bytes for the next one.
    } else if (scan.open) {
        state->carried = 0;
        Append(state, data + scan.start, end - scan.start);
    } else if (!scan.marked && state->carried > 0) {
        // Neither '$' nor '*': the middle of a sentence longer than a read.
        Append(state, data, end);
    } else {
        state->carried = 0;
    }
}

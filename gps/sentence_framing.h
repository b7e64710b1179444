// Cutting sentences out of the byte stream: each runs from a '$' through
// the next '*', possibly across two blocks; the checksum and line end
// behind the '*' are skipped and never checked.
#pragma once

#include <cstddef>

const size_t kBlockLimit = 512;              // bytes one read delivers at most
const size_t kReadAreaSize = kBlockLimit + 1;  // and the NUL behind a full read
const size_t kAssemblySize = 256;            // a framed sentence and its NUL

typedef void (*SentenceSink)(const char* sentence);

// Everything the framing keeps between blocks; it lives on the reader
// thread's stack.
struct ReaderState {
    // Read in words at offsets that are multiples of 8 from its start.
    alignas(8) char readArea[kReadAreaSize];
    // Each framed sentence is put together here; between blocks it begins
    // with the carried bytes.
    char assembly[kAssemblySize];
    // The length of the sentence beginning that earlier blocks left open.
    // Past what the assembly area holds it stays at 256: then the bytes are
    // not kept, and the sentence is dropped when its '*' arrives.
    size_t carried;
    // Receives each framed sentence: DispatchSentence on the reader thread.
    SentenceSink sink;
};

// Frames the block in readArea: its data end at the first NUL or after 512
// bytes. Each complete sentence goes to the sink in stream order; an open
// one is carried to the next block, and a block with neither '$' nor '*'
// continues it. A sentence that does not fit the assembly area is dropped
// whole.
void FrameBlock(ReaderState* state);

// The reader's framing on an arbitrary stream cut into reads of 0 to 512
// bytes, against a plain string model of the framing rules: both must give
// the same sentences in the same order, and the framing must write nothing
// outside its areas nor change the read area.
//
// Input: byte 0 = n, then n cut sizes of two bytes each (little-endian,
// modulo 513; used in turn, over and over), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gps/sentence_framing.h"

namespace {

const size_t kLongestSentence = 255;  // characters, without the NUL

void Fail(const char* what) {
    std::fprintf(stderr, "framing: %s\n", what);
    std::abort();
}

// ---- The model -----------------------------------------------------------

// What carries from one block to the next: the open beginning of a
// sentence, kept whole however long it grows (a sentence over the limit is
// dropped only when it is complete).
struct Model {
    bool carrying = false;
    std::string carried;
    std::vector<std::string> sentences;
};

void ModelEmit(Model* model, const std::string& sentence) {
    if (sentence.size() <= kLongestSentence) model->sentences.push_back(sentence);
}

// `data` is what the block holds before its first NUL, at most 512 bytes.
void ModelBlock(Model* model, const std::string& data) {
    if (data.empty()) return;  // a read without data changes nothing
    if (data.find_first_of("$*") == std::string::npos) {
        // Neither '$' nor '*': the bytes continue an open sentence.
        if (model->carrying) model->carried += data;
        return;
    }
    size_t from = 0;  // just behind the last '*'
    for (size_t star = data.find('*'); star != std::string::npos; star = data.find('*', from)) {
        std::string piece = data.substr(from, star + 1 - from);
        size_t dollar = piece.rfind('$');
        if (dollar != std::string::npos) {
            // The last '$' before the '*' starts the sentence; what was
            // carried is given up.
            ModelEmit(model, piece.substr(dollar));
        } else {
            // No sentence open in this block: the '*' closes the carried
            // beginning with the block's bytes from its first one, or
            // frames those bytes alone.
            std::string head = data.substr(0, star + 1);
            ModelEmit(model, model->carrying ? model->carried + head : head);
        }
        model->carrying = false;
        model->carried.clear();
        from = star + 1;
    }
    size_t dollar = data.rfind('$');
    if (dollar != std::string::npos && dollar >= from) {
        model->carrying = true;
        model->carried = data.substr(dollar);
    } else {
        model->carrying = false;
        model->carried.clear();
    }
}

// ---- The code under test ---------------------------------------------------

const unsigned char kGuard = 0xA5;

struct Guarded {
    unsigned char before[64];
    ReaderState state;
    unsigned char after[64];
};

Guarded* guarded;
std::vector<std::string>* framed;

void Capture(const char* sentence) {
    const char* area = guarded->state.assembly;
    if (sentence != area) Fail("a sentence outside the assembly area");
    const void* end = std::memchr(area, '\0', kAssemblySize);
    if (end == nullptr) Fail("a sentence without its NUL in the assembly area");
    size_t length = static_cast<size_t>(static_cast<const char*>(end) - area);
    if (length == 0 || sentence[length - 1] != '*') Fail("a sentence that does not end in '*'");
    framed->push_back(std::string(sentence, length));
}

void CheckGuards() {
    for (unsigned char b : guarded->before) {
        if (b != kGuard) Fail("a write before the reader state");
    }
    for (unsigned char b : guarded->after) {
        if (b != kGuard) Fail("a write behind the reader state");
    }
}

// Delivers one read as the reader loop does: zeros, the bytes, a NUL.
void FeedBoth(Model* model, const uint8_t* bytes, size_t count) {
    ReaderState& state = guarded->state;
    std::memset(state.readArea, 0, kBlockLimit);
    std::memcpy(state.readArea, bytes, count);
    state.readArea[count] = '\0';
    char copy[kReadAreaSize];
    std::memcpy(copy, state.readArea, sizeof copy);
    FrameBlock(&state);
    if (std::memcmp(copy, state.readArea, sizeof copy) != 0) Fail("the read area was changed");
    if (state.sink != Capture) Fail("the sink was changed");
    CheckGuards();

    const void* nul = std::memchr(bytes, '\0', count);
    size_t dataLength = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) : count;
    ModelBlock(model, std::string(reinterpret_cast<const char*>(bytes), dataLength));
}

void Print(const char* name, const std::vector<std::string>& sentences) {
    std::fprintf(stderr, "%s (%zu):\n", name, sentences.size());
    for (const std::string& s : sentences) std::fprintf(stderr, "  [%zu] %s\n", s.size(), s.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t cutCount = data[0];
    size_t at = 1;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < cutCount && at + 1 < size; ++i, at += 2) {
        cuts.push_back((data[at] | static_cast<size_t>(data[at + 1]) << 8) % (kBlockLimit + 1));
    }
    if (cuts.empty()) cuts.push_back(kBlockLimit);

    Guarded area;
    std::memset(&area, kGuard, sizeof area);
    area.state.carried = 0;
    area.state.sink = Capture;
    std::vector<std::string> sentences;
    guarded = &area;
    framed = &sentences;
    Model model;

    // A whole round of empty reads ends the cutting: the rest goes in full
    // reads, so the loop always ends.
    size_t next = 0;
    size_t emptyInARow = 0;
    while (at < size) {
        size_t length = cuts[next];
        next = (next + 1) % cuts.size();
        if (emptyInARow >= cuts.size()) length = kBlockLimit;
        emptyInARow = length == 0 ? emptyInARow + 1 : 0;
        if (length > size - at) length = size - at;
        FeedBoth(&model, data + at, length);
        at += length;
    }
    // A last '*' shows what is still carried.
    static const uint8_t kClose[] = {'*'};
    FeedBoth(&model, kClose, sizeof kClose);

    if (sentences != model.sentences) {
        Print("framed", sentences);
        Print("model", model.sentences);
        Fail("the framing and the model disagree");
    }
    return 0;
}

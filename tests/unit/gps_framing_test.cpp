#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gps/sentence_framing.h"

namespace {

using namespace std::string_literals;

std::vector<std::string> framed;

void Capture(const char* sentence) { framed.push_back(sentence); }

// The reader state with guard bytes on both sides, so a write outside it
// shows.
struct Guarded {
    unsigned char before[64];
    ReaderState state;
    unsigned char after[64];
};

const unsigned char kGuard = 0xA5;

class Framing : public ::testing::Test {
  protected:
    void SetUp() override {
        framed.clear();
        std::memset(&guarded, kGuard, sizeof guarded);
        guarded.state.carried = 0;
        guarded.state.sink = Capture;
    }
    // Delivers one block as a read does: zeros, the bytes, a NUL behind them.
    void Feed(const std::string& bytes) {
        ASSERT_LE(bytes.size(), kBlockLimit);
        ReaderState& state = guarded.state;
        std::memset(state.readArea, 0, kBlockLimit);
        std::memcpy(state.readArea, bytes.data(), bytes.size());
        state.readArea[bytes.size()] = '\0';
        char copy[kReadAreaSize];
        std::memcpy(copy, state.readArea, sizeof copy);
        FrameBlock(&state);
        EXPECT_EQ(std::memcmp(copy, state.readArea, sizeof copy), 0) << "the read area was changed";
        EXPECT_EQ(state.sink, &Capture);
        for (unsigned char b : guarded.before) ASSERT_EQ(b, kGuard);
        for (unsigned char b : guarded.after) ASSERT_EQ(b, kGuard);
    }
    Guarded guarded;
};

struct Row {
    const char* what;
    std::vector<std::string> blocks;
    std::vector<std::string> sentences;
};

std::string Noise(size_t n) { return std::string(n, 'x'); }

TEST_F(Framing, BlockSequencesYieldTheirSentences) {
    const std::string tail = "$GPGGA,12";
    const Row rows[] = {
        {"two complete sentences in one block",
         {"$GPGGA,123519,4807.038,N*47\r\n$GPRMC,123519,A*6A\r\n"},
         {"$GPGGA,123519,4807.038,N*", "$GPRMC,123519,A*"}},
        {"a wrong checksum changes nothing", {"$GPGGA,1*FF\r\n"}, {"$GPGGA,1*"}},
        {"the last '$' before a '*' starts the sentence", {"$GPGS$GPGGA,1,2*"}, {"$GPGGA,1,2*"}},
        {"cut across a short block", {"\r\n" + tail, "34,5*3A\r\n"}, {"$GPGGA,1234,5*"}},
        {"cut across a full block", {Noise(kBlockLimit - tail.size()) + tail, "34,5*3A\r\n"},
         {"$GPGGA,1234,5*"}},
        {"a lone '$' at a block end", {"$GPZDA,1*00\r\n$", "GPRMC,1*00\r\n"}, {"$GPZDA,1*", "$GPRMC,1*"}},
        {"a '$' first gives the carried bytes up", {tail, "34,5$GPRMC,9*"}, {"$GPRMC,9*"}},
        {"a block without '$' or '*' gives the carried bytes up", {tail, "noise", "tail*"}, {"tail*"}},
        {"carried bytes survive an empty read", {tail, "", "", "34*"}, {"$GPGGA,1234*"}},
        {"carried bytes serve one '*' only", {tail, "34*56*"}, {"$GPGGA,1234*", "34*56*"}},
        {"a fragment at start-up", {"GA,1,2*5B\r\n$GPRMC,3*"}, {"GA,1,2*", "$GPRMC,3*"}},
        {"a NUL ends the block's data", {"$GPGGA,1*\0$GPRMC,2*"s}, {"$GPGGA,1*"}},
        {"an open sentence before a NUL is carried", {"$GPGGA,1\0junk*"s, "2*"}, {"$GPGGA,12*"}},
        {"'$*' is a sentence", {"$*"}, {"$*"}},
        {"a block of noise yields nothing", {Noise(kBlockLimit)}, {}},
    };
    for (const Row& row : rows) {
        SetUp();
        for (const std::string& block : row.blocks) Feed(block);
        EXPECT_EQ(framed, row.sentences) << row.what;
    }
}

TEST_F(Framing, ASentenceThatDoesNotFitTheAssemblyAreaIsDroppedWhole) {
    const std::string fits = "$" + std::string(253, 'A') + "*";  // 255 characters
    const std::string tooLong = "$" + std::string(254, 'B') + "*";
    const Row rows[] = {
        {"255 characters fit", {fits}, {fits}},
        {"256 characters in one block", {tooLong + "$GPGGA,1*"}, {"$GPGGA,1*"}},
        {"255 characters across two blocks", {fits.substr(0, 200), fits.substr(200)}, {fits}},
        {"carried bytes that fit, with too long a rest",
         {"$GPTXT," + Noise(200), Noise(100) + "*$GPGLL,2*"}, {"$GPGLL,2*"}},
        // The rest of a beginning too long to carry is no fragment of its own.
        {"a beginning too long to carry", {"$" + Noise(400), "abc*$GPVTG,3*"}, {"$GPVTG,3*"}},
        {"a beginning too long to carry, given up by noise", {"$" + Noise(400), "noise", "abc*"},
         {"abc*"}},
        {"a fragment at start-up too long", {Noise(300) + "*$GPZDA,4*"}, {"$GPZDA,4*"}},
        {"a full block as one sentence", {"$" + Noise(kBlockLimit - 2) + "*", "$GPGSA,5*"},
         {"$GPGSA,5*"}},
    };
    for (const Row& row : rows) {
        SetUp();
        for (const std::string& block : row.blocks) Feed(block);
        EXPECT_EQ(framed, row.sentences) << row.what;
    }
}

TEST_F(Framing, OnlyTheFirst512BytesOfTheReadAreaAreData) {
    ReaderState& state = guarded.state;
    std::memset(state.readArea, 'x', kBlockLimit);
    state.readArea[kBlockLimit - 2] = '$';
    state.readArea[kBlockLimit - 1] = 'A';
    state.readArea[kBlockLimit] = '*';  // behind the data: never looked at
    FrameBlock(&state);
    EXPECT_TRUE(framed.empty());
    EXPECT_EQ(state.carried, 2u);
    Feed("B*");
    EXPECT_EQ(framed, std::vector<std::string>{"$AB*"});
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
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
        // Reads shorter than a sentence lose nothing.
        {"a block without '$' or '*' continues the carried bytes", {tail, "3", "4,", "5*"}, {"$GPGGA,1234,5*"}},
        {"a sentence cut into bytes", {"$", "G", "P", "V", "T", "G", "*"}, {"$GPVTG*"}},
        {"a block without '$' or '*' and nothing carried is noise", {"noise", "tail*"}, {"tail*"}},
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
        {"a beginning too long to carry, continued by noise", {"$" + Noise(400), "noise", "abc*"}, {}},
        {"a beginning that outgrows the area in blocks without '$' or '*'",
         {"$GPTXT," + Noise(100), Noise(100), Noise(100), "x*$GPGLL,1*"}, {"$GPGLL,1*"}},
        {"continued to exactly 255 characters", {fits.substr(0, 100), fits.substr(100, 100), fits.substr(200)},
         {fits}},
        {"continued to 256 characters", {tooLong.substr(0, 100), tooLong.substr(100, 100), tooLong.substr(200)},
         {}},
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

// The scan reads the block in words: a mark is found at every position,
// among bytes of every other value (high bytes, CR, LF, '+' and ',' among them).
TEST_F(Framing, AMarkIsSeenAtEveryPositionOfTheBlock) {
    std::string filler;
    for (int b = 1; b < 256; ++b) {
        if (b != '$' && b != '*') filler += static_cast<char>(b);
    }
    while (filler.size() < kBlockLimit) filler += filler;
    for (size_t at = 0; at + 3 <= kBlockLimit; ++at) {
        SetUp();
        std::string block = filler.substr(0, kBlockLimit);
        block.replace(at, 3, "$A*");
        Feed(block);
        EXPECT_EQ(framed, std::vector<std::string>{"$A*"}) << "at " << at;
        SetUp();
        block = filler.substr(0, kBlockLimit);
        block[at] = '\0';
        block[kBlockLimit - 1] = '*';  // behind the NUL: not data
        Feed("$B");
        Feed(block);
        std::vector<std::string> expected;
        if (at == 0) expected = {};  // a block without data: still carried
        EXPECT_EQ(framed, expected) << "NUL at " << at;
        // The noise before the NUL continues "$B", counted no further than
        // one past what the assembly area holds.
        EXPECT_EQ(guarded.state.carried, at == 0 ? 2u : std::min<size_t>(at + 2, kAssemblySize)) << "NUL at " << at;
        if (HasFailure()) break;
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

// Two seconds of a receiver's output with line noise between sentences and
// one sentence too long for the assembly area. The noise holds no '$', '*'
// or NUL: those frame by where a read begins, so they have rows of their own.
std::string RecordedStream() {
    return "\xff\xfe\r\n"
           "$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76\r\n"
           "$GPGSA,A,3,10,07,05,02,29,04,08,13,,,,,1.72,1.03,1.38*0A\r\n"
           "$GPGSV,3,1,11,10,63,137,17,07,61,098,15,05,59,290,20,08,54,157,30*70\r\n"
           "$GPGSV,3,2,11,02,39,223,19,13,28,070,17,26,23,252,,04,14,186,14*79\r\n"
           "line noise ~~~ \x01\x02\x7f\r\n"
           "$GPGSV,3,3,11,29,09,301,24,16,09,020,,36,,,*76\r\n"
           "$GPRMC,092750.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A*43\r\n"
           "$PGRME,15.0,M,45.0,M,25.0,M*1C\r\n"
           "$GPTXT,01,01,02," + std::string(300, 'L') + "*00\r\n"
           "$GPVTG,31.66,T,,M,0.02,N,0.04,K,A*37\r\n"
           "$GPGLL,5321.6802,N,00630.3372,W,092750.000,A,A*7B\r\n"
           "$GPGGA,092751.000,5321.6802,N,00630.3371,W,1,8,1.03,61.7,M,55.2,M,,*75\r\n"
           "\r\n\r\n"
           "$GPGSA,A,3,10,07,05,02,29,04,08,13,,,,,1.72,1.03,1.38*0A\r\n"
           "$GPRMC,092751.000,A,5321.6802,N,00630.3371,W,0.06,31.66,280511,,,A*45\r\n"
           "$GPZDA,092751.000,28,05,2011,00,00*5E\r\n"
           "$GPGGA,092752.000,5321.6803,N,00630.3370,W,1,8,1.03,61.8,M,55.2,M,,*79\r\n"
           "$GPRMC,092752.000,A,5321.6803,N,00630.3370,W,0.21,31.66,280511,,,A*41\r\n";
}

struct FramedRun {
    std::vector<std::string> sentences;
    GpsFix fix;
};

void CaptureAndDispatch(const char* sentence) {
    framed.push_back(sentence);
    DispatchSentence(sentence);
}

// Frames `stream` in reads of `readSize` bytes through a fresh reader state.
FramedRun FrameInReads(const std::string& stream, size_t readSize) {
    framed.clear();
    gpsState = GpsState();
    ReaderState state;
    state.carried = 0;
    state.sink = CaptureAndDispatch;
    for (size_t at = 0; at < stream.size(); at += readSize) {
        std::string block = stream.substr(at, readSize);
        std::memset(state.readArea, 0, kBlockLimit);
        std::memcpy(state.readArea, block.data(), block.size());
        state.readArea[block.size()] = '\0';
        FrameBlock(&state);
    }
    FramedRun run{framed, {}};
    GetGpsFix(&run.fix.latitude, &run.fix.longitude, &run.fix.speed, &run.fix.valid);
    return run;
}

TEST(FramingByReadSize, EveryReadSizeGivesTheSentencesAndTheFixOfFullReads) {
    const std::string stream = RecordedStream();
    const FramedRun full = FrameInReads(stream, kBlockLimit);
    ASSERT_EQ(full.sentences.size(), 15u);  // all but the long one
    EXPECT_EQ(full.sentences.front(), "$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*");
    EXPECT_EQ(full.sentences[6], "$PGRME,15.0,M,45.0,M,25.0,M*");
    EXPECT_EQ(full.sentences[7], "$GPVTG,31.66,T,,M,0.02,N,0.04,K,A*");
    EXPECT_NEAR(full.fix.latitude, 53.0 + 21.6803 / 60.0, 1e-12);
    EXPECT_NEAR(full.fix.longitude, 6.0 + 30.3370 / 60.0, 1e-12);
    EXPECT_FLOAT_EQ(static_cast<float>(full.fix.speed), 0.21f);
    EXPECT_EQ(full.fix.valid, 1);
    for (size_t readSize : {1, 7, 62, 64, 200, 512}) {
        const FramedRun run = FrameInReads(stream, readSize);
        EXPECT_EQ(run.sentences, full.sentences) << readSize << "-byte reads";
        EXPECT_EQ(run.fix.latitude, full.fix.latitude) << readSize;
        EXPECT_EQ(run.fix.longitude, full.fix.longitude) << readSize;
        EXPECT_EQ(run.fix.speed, full.fix.speed) << readSize;
        EXPECT_EQ(run.fix.valid, full.fix.valid) << readSize;
    }
}

// A NUL ends its read's data, so what follows it in the same read is lost,
// and how much that is depends on the read size.
TEST(FramingByReadSize, ANulByteEndsTheDataOfItsReadOnly) {
    const std::string stream = "$GPGGA,1*\r\n\0$GPRMC,2*\r\n$GPVTG,3*\r\n"s;
    struct Row {
        size_t readSize;
        std::vector<std::string> sentences;
    };
    const Row rows[] = {
        {512, {"$GPGGA,1*"}},
        {64, {"$GPGGA,1*"}},
        {1, {"$GPGGA,1*", "$GPRMC,2*", "$GPVTG,3*"}},   // the NUL is a read of its own
        {7, {"$GPGGA,1*", "PRMC,2*", "$GPVTG,3*"}},     // "$G" behind the NUL is lost
        {12, {"$GPGGA,1*", "$GPRMC,2*", "$GPVTG,3*"}},  // the NUL is a read's last byte
        {13, {"$GPGGA,1*", "GPRMC,2*", "$GPVTG,3*"}},   // the '$' behind the NUL is lost
    };
    for (const Row& row : rows) EXPECT_EQ(FrameInReads(stream, row.readSize).sentences, row.sentences) << row.readSize;
}

}  // namespace

/*
 * Sends hand-written sentences to the dispatcher and looks in the global gpsState for the record
 * that changed, then checks how a sentence is cut into fields. The dispatch tests share that
 * global, so it has to be reset before a new sentence can be judged alone. The field loop tests
 * pass a callback that appends to two file-level vectors, which a test clears before a run and
 * compares afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_parsers.h"
#include "gps/gps_state.h"
#include "gps/nmea_fields.h"

namespace {

using namespace std::string_literals;

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override { gpsState = GpsState(); }
};

// The tag of every record, in a fixed order, to see which parser ran.
std::vector<std::string> Tags() {
    // Copies the tag at its fixed width, since a full tag need not have a NUL behind it. If find
    // meets no NUL it gives npos, and substr then keeps the whole width.
    auto tag = [](const char* t) {
        std::string text(t, kTagLength);
        return text.substr(0, text.find('\0'));
    };
    return {tag(gpsState.gga.tag), tag(gpsState.gll.tag), tag(gpsState.gsa.tag), tag(gpsState.gsv.tag),
            tag(gpsState.rmc.tag), tag(gpsState.vtg.tag), tag(gpsState.zda.tag)};
}

TEST_F(Dispatch, EachTagGoesToItsParser) {
    const char* names[] = {"$GPGGA", "$GPGLL", "$GPGSA", "$GPGSV", "$GPRMC", "$GPVTG", "$GPZDA"};
    for (int i = 0; i < 7; ++i) {
        // The fixture resets the state once per test, not per row; without this call the tags of
        // earlier rows would still be set.
        SetUp();
        DispatchSentence((std::string(names[i]) + ",1,2*").c_str());
        // Seven empty strings with one filled in, so a second parser running would fail too. The
        // names must stand in the order Tags() uses.
        std::vector<std::string> expected(7);
        expected[i] = names[i];
        EXPECT_EQ(Tags(), expected) << names[i];
        EXPECT_STREQ(gpsState.other.sentenceText, "") << names[i];
    }
    SetUp();
    // Only six characters are compared.
    DispatchSentence("$GPGGAX,1*");
    EXPECT_EQ(Tags()[0], "$GPGGA");
    EXPECT_EQ(gpsState.gga.hours, 1);
}

TEST_F(Dispatch, EverythingElseIsKeptAsTheOtherSentence) {
    const char* texts[] = {
        "$gpgga,1*", "$GNRMC,1*", "$GLGSV,1*", "$PGRME,1*",  // case, talkers, proprietary
        "$GP*",      "$GPGG",     "",                        // shorter than a tag
        "GA,1,2*",   "4807.038,N*",                          // fragments without '$'
    };
    for (const char* text : texts) {
        SetUp();
        DispatchSentence(text);
        EXPECT_EQ(Tags(), std::vector<std::string>(7)) << text;
        EXPECT_STREQ(gpsState.other.sentenceText, text);
    }
}

TEST_F(Dispatch, TheOtherSentenceKeeps261CharactersAndIsTerminated) {
    // The letter depends on the position, starting with 'g' at index 6, so text stored shifted by
    // a place would not match.
    std::string longText = "$PXYZ,";
    while (longText.size() < 300) longText += static_cast<char>('a' + longText.size() % 26);
    DispatchSentence(longText.c_str());
    EXPECT_EQ(std::string(gpsState.other.sentenceText), longText.substr(0, kOtherSentenceLimit));
    // A shorter sentence after it leaves no tail of the longer one behind.
    StoreOtherSentence("$PABC,1*");
    EXPECT_STREQ(gpsState.other.sentenceText, "$PABC,1*");
}

TEST(FieldLength, CountsUpToTheSeparatorAtMost20) {
    struct Row {
        const char* text;
        unsigned length;
    };
    const Row rows[] = {
        {",abc", 0}, {"", 0}, {"*", 0}, {"abc,def", 3}, {"abc*", 3}, {"abc", 3},
        {"ABCDEFGHIJKLMNOPQRST", 20}, {"ABCDEFGHIJKLMNOPQRSTUVWXY", 20},
    };
    for (const Row& row : rows) EXPECT_EQ(FieldLength(row.text), row.length) << row.text;
}

// Shared by Collect and the tests below; whoever runs the loop clears both first, or results of
// the last run remain.
std::vector<std::string> fields;
std::vector<unsigned> indices;

// Copies the field up to its NUL, so the vectors do not depend on the caller's buffer after the
// call.
void Collect(uint8_t fieldIndex, const char* field, void*) {
    indices.push_back(fieldIndex);
    fields.push_back(field);
}

TEST(FieldLoop, HandsEachFieldOnceInOrder) {
    struct Row {
        std::string sentence;  // may hold bytes behind its NUL, which must not be read
        uint8_t limit;
        std::vector<std::string> fields;
    };
    const std::string long20 = "ABCDEFGHIJKLMNOPQRST";
    // A field takes at most 20 characters and the one behind it is passed over as if it were a
    // separator: of A to Y, the first field is A to T, 'U' is lost and the next field is "VWXY".
    // The limit counts the tag as well, so 2 gives "$A" and "B". An empty sentence still yields
    // one empty field.
    const Row rows[] = {
        {"$GPGGA*", 15, {"$GPGGA"}},
        {"$GPRMC,,,*", 12, {"$GPRMC", "", "", ""}},
        {"$GPGGA,1,2*3,4*", 15, {"$GPGGA", "1", "2"}},
        {"$GPTXT," + long20 + ",x*", 15, {"$GPTXT", long20, "x"}},
        {"$GPTXT," + long20 + "*", 15, {"$GPTXT", long20}},
        {"$GPTXT,ABCDEFGHIJKLMNOPQRSTUVWXY,Z*", 15, {"$GPTXT", long20, "VWXY", "Z"}},
        {"$GPTXT," + long20 + "**", 15, {"$GPTXT", long20}},  // the '*' behind 20 ends the loop
        {"$A,B,C,D*", 2, {"$A", "B"}},
        {"$A,B,C,D*", 0, {}},
        // No '*': the loop ends at the NUL.
        {"$GPGGA,1,2\0,X,Y*"s, 15, {"$GPGGA", "1", "2"}},
        {"$GPGGA,1,\0,X,Y*"s, 15, {"$GPGGA", "1", ""}},
        {long20 + "\0,X*"s, 15, {long20}},
        {"\0,X*"s, 15, {""}},
    };
    for (const Row& row : rows) {
        fields.clear();
        indices.clear();
        RunFieldLoop(row.sentence.c_str(), row.limit, Collect, nullptr);
        EXPECT_EQ(fields, row.fields) << row.sentence;
        for (size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], i);
    }
}

TEST(FieldLoop, FieldsBeyondTheLimitAreNeverHandled) {
    // A GSV sentence with 22 fields: 0 to 19 are handled.
    std::string sentence = "$GPGSV";
    // The tag is field 0 and the numbers 1 to 21 follow, so a field's text equals its index and
    // the last one handled must read "19".
    for (int i = 1; i < 22; ++i) sentence += "," + std::to_string(i);
    sentence += "*";
    fields.clear();
    indices.clear();
    RunFieldLoop(sentence.c_str(), kGsvFieldLimit, Collect, nullptr);
    ASSERT_EQ(fields.size(), 20u);
    EXPECT_EQ(fields.back(), "19");
}

}  // namespace

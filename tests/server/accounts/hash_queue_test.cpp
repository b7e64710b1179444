// The hash queue's order and bounds: which login is hashed next, and which
// are refused, for a given sequence of arrivals, wrong passwords and takes.
#include "server/accounts/hash_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

namespace {

struct Limits {
    size_t limit = 100;
    size_t groupLimit = 100;
    size_t lifoFrom = 100;
};

// Steps: "+LOGIN GROUP" queues a job (named LOGIN@GROUP#n), "!LOGIN GROUP"
// notes a wrong password, "-" takes one, "tN" sets the clock to N ms. The
// result names what was taken ("(none)" for nothing), with what was refused
// on each push written as "x:NAME" in its place.
std::vector<std::string> Play(const std::vector<std::string>& steps, const Limits& limits) {
    HashQueue<std::string> queue;
    queue.limit = limits.limit;
    queue.groupLimit = limits.groupLimit;
    queue.lifoFrom = limits.lifoFrom;
    std::map<std::string, int> sent;
    std::vector<std::string> out;
    int64_t now = 1000000;
    for (const std::string& step : steps) {
        std::istringstream fields(step.substr(1));
        std::string login, group;
        fields >> login >> group;
        if (step[0] == 't') {
            now = 1000000 + std::stoll(step.substr(1));
        } else if (step[0] == '!') {
            NoteWrongPassword(&queue, login, group, now);
        } else if (step[0] == '+') {
            std::string key = login + "@" + group;
            std::vector<std::string> refused;
            PushHashJob(&queue, login, group, now, key + "#" + std::to_string(sent[key]++), &refused);
            for (const std::string& r : refused) out.push_back("x:" + r);
        } else {
            std::string job;
            int64_t arrived = 0;
            out.push_back(TakeHashJob(&queue, now, &job, &arrived) ? job : "(none)");
        }
        EXPECT_LE(HashQueueSize(&queue), limits.limit) << step;
    }
    return out;
}

TEST(HashQueue, TiersOrderAndBoundsTheHashWork) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> out;
        Limits limits;
    };
    const Limits none;
    Limits lifo;
    lifo.lifoFrom = 2;
    Limits small;
    small.limit = 3;
    Limits perGroup;
    perGroup.groupLimit = 2;
    const std::vector<Case> cases = {
        {"short tiers are first in, first out", {"+a g1", "+b g2", "+c g3", "-", "-", "-", "-"},
         {"a@g1#0", "b@g2#0", "c@g3#0", "(none)"}, none},
        {"a login no one guesses goes before every guessed one, however many groups guess",
         {"!v g1", "+v g1", "+v g2", "+v g3", "+v g4", "+u g9", "-", "-"}, {"u@g9#0", "v@g2#0"}, none},
        {"a group new to the queue goes before one seen before, at a guessed login",
         {"!v g0", "+a g1", "-", "+v g1", "+v g2", "-", "-"}, {"a@g1#0", "v@g2#0", "v@g1#0"}, none},
        {"the guessed login's own group goes before the group that guessed it",
         {"!v g1", "+v g1", "+v g1", "+v home", "-", "-", "-"}, {"v@home#0", "v@g1#0", "v@g1#1"}, none},
        {"a job whose login is guessed while it waits moves behind, keeping its order",
         {"+v g1", "+v g2", "+u g3", "!v g1", "-", "-", "-"}, {"u@g3#0", "v@g2#0", "v@g1#0"}, none},
        {"a long tier serves its newest first", {"+a g1", "+b g2", "+c g3", "+d g4", "-", "-", "-", "-"},
         {"d@g4#0", "c@g3#0", "a@g1#0", "b@g2#0"}, lifo},
        {"full: the oldest of the worst tier is refused for a newcomer",
         {"!v g1", "+v g1", "+v g1", "+a g2", "+b g3", "-", "-", "-"},
         {"x:v@g1#0", "a@g2#0", "b@g3#0", "v@g1#1"}, small},
        {"a guess refused for room, sent again, is no longer new",
         {"!v g1", "+v g2", "+v g3", "+v g4", "+v g5", "+v g2", "+v g6", "-", "-", "-"},
         {"x:v@g2#0", "x:v@g2#1", "x:v@g3#0", "v@g4#0", "v@g5#0", "v@g6#0"}, small},
        {"full of better work: a worse newcomer is the one refused",
         {"!v g1", "+a g2", "+b g3", "+c g4", "+v g1", "-"}, {"x:v@g1#0", "a@g2#0"}, small},
        {"a group at its limit of guesses pushes out its own oldest, never another group's, and goes behind",
         {"!v g0", "+v g1", "+v g1", "+v g2", "+v g1", "-", "-", "-", "-"},
         {"x:v@g1#1", "v@g2#0", "v@g1#0", "v@g1#2", "(none)"}, perGroup},
        {"jobs at logins no one guesses are not limited per group (devices behind one proxy)",
         {"+a g1", "+b g1", "+c g1", "!v g0", "+v g1", "+v g1", "+v g1", "-", "-", "-", "-", "-"},
         {"x:v@g1#0", "a@g1#0", "b@g1#0", "c@g1#0", "v@g1#1", "v@g1#2"}, perGroup},
        {"jobs older than a device waits are refused when the next comes",
         {"+a g1", "t20000", "+b g2", "t31000", "+c g3", "-", "-", "-"},
         {"x:a@g1#0", "b@g2#0", "c@g3#0", "(none)"}, none},
        {"a wrong password is forgotten after the lock window",
         {"!v g1", "t" + std::to_string(15 * 60 * 1000), "+v g1", "+u g2", "-", "-"}, {"v@g1#0", "u@g2#0"}, none},
    };
    for (const Case& c : cases) EXPECT_EQ(Play(c.steps, c.limits), c.out) << c.name;
}

// Its memory of wrong passwords stays within its limit however many pairs
// an attacker sends, and the ones forgotten first are the oldest.
TEST(HashQueue, TheMemoryOfWrongPasswordsIsBounded) {
    HashQueue<int> queue;
    queue.failedPairs.limit = 100;
    for (int g = 0; g < 1000; ++g) NoteWrongPassword(&queue, "v", "10.0.0." + std::to_string(g), 5);
    EXPECT_LE(queue.failedPairs.lastMs.size(), 100u);
    EXPECT_LE(queue.failedPairs.notes.size(), 100u);
    EXPECT_EQ(HashTier(&queue, "v", "10.0.0.999", 0, 5), 3);
    EXPECT_EQ(HashTier(&queue, "v", "10.0.0.0", 0, 5), 2);
    // One pair sent over and over does not push the others out.
    for (int i = 0; i < 1000; ++i) NoteWrongPassword(&queue, "v", "10.0.0.999", 6 + i);
    EXPECT_EQ(HashTier(&queue, "v", "10.0.0.950", 0, 2000), 3);
}

}  // namespace

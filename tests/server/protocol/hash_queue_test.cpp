// The hash queue's turn order: which report is taken next for a given
// sequence of arrivals and takes.
#include "server/protocol/hash_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// `steps`: an address pushes its next report (named address#count so
// far), "-" takes one. The result is the names in the order taken.
std::vector<std::string> Play(const std::vector<std::string>& steps, HashQueue<std::string>* queue) {
    std::map<std::string, int> sent;
    std::vector<std::string> taken;
    for (const std::string& step : steps) {
        if (step == "-") {
            std::string job;
            if (TakeHashJob(queue, &job)) taken.push_back(job);
            else taken.push_back("(none)");
        } else {
            PushHashJob(queue, step, step + "#" + std::to_string(sent[step]++));
        }
    }
    return taken;
}

std::vector<std::string> Repeat(const std::string& step, int times) { return std::vector<std::string>(times, step); }

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<std::string> Names(const std::string& address, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(address + "#" + std::to_string(i));
    return out;
}

TEST(HashQueue, AddressesTakeTurnsWhateverEachQueued) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> taken;
    };
    const std::vector<Case> cases = {
        {"a flood first, then one other: the other goes second",
         Join({Repeat("10.0.0.1", 100), {"10.0.0.2"}, Repeat("-", 101)}),
         Join({{"10.0.0.1#0", "10.0.0.2#0"}, Names("10.0.0.1", 1, 100)})},
        {"three addresses interleave, each in its own arrival order",
         Join({{"A", "A", "A", "B", "B", "C"}, Repeat("-", 6)}), {"A#0", "B#0", "C#0", "A#1", "B#1", "A#2"}},
        {"an emptied address leaves the ring and comes back at its end",
         {"A", "B", "B", "-", "A", "-", "-", "-"}, {"A#0", "B#0", "A#1", "B#1"}},
        {"a newcomer waits one report per address already waiting, not their backlog",
         {"A", "A", "A", "B", "-", "C", "-", "-", "-", "-"}, {"A#0", "B#0", "A#1", "C#0", "A#2"}},
        {"one address alone is first in, first out", Join({Repeat("A", 4), Repeat("-", 4)}), Names("A", 0, 4)},
        {"nothing to take", {"-", "A", "-", "-"}, {"(none)", "A#0", "(none)"}},
    };
    for (const Case& c : cases) {
        HashQueue<std::string> queue;
        EXPECT_EQ(Play(c.steps, &queue), c.taken) << c.name;
        // Everything pushed was taken, and no address is kept once it has no work.
        EXPECT_TRUE(HashQueueEmpty(&queue)) << c.name;
        EXPECT_TRUE(queue.lines.empty()) << c.name;
        EXPECT_TRUE(queue.ring.empty()) << c.name;
    }
}

// Many addresses coming and going (the map rehashes under the ring's
// pointers): every report is taken once, and each address's in its order.
TEST(HashQueue, ManyAddressesComingAndGoingLoseAndReorderNothing) {
    HashQueue<std::pair<int, int>> queue;
    std::map<int, int> pushed, next;
    int taken = 0, total = 0;
    for (int round = 0; round < 50; ++round) {
        for (int a = 0; a < 200; ++a) {
            int address = (a * 7 + round * 13) % 1000;
            if ((a + round) % 3 == 0) continue;
            PushHashJob(&queue, "10.0." + std::to_string(address), std::make_pair(address, pushed[address]++));
            ++total;
        }
        std::pair<int, int> job;
        for (int t = 0; t < 150 && TakeHashJob(&queue, &job); ++t, ++taken) EXPECT_EQ(job.second, next[job.first]++);
    }
    std::pair<int, int> job;
    while (TakeHashJob(&queue, &job)) {
        EXPECT_EQ(job.second, next[job.first]++);
        ++taken;
    }
    EXPECT_EQ(taken, total);
    EXPECT_EQ(next, pushed);
    EXPECT_TRUE(queue.lines.empty());
}

}  // namespace

#include "server/net/deadline_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Item {
    char name = '?';
    Item* prev = nullptr;
    Item* next = nullptr;
    DeadlineList<Item>* list = nullptr;
};

// The names from head to tail, checked against the walk from tail to head,
// so a stale back link shows as well as a stale forward one.
std::string Walk(const DeadlineList<Item>& list) {
    std::string forward;
    for (Item* i = list.head; i != nullptr; i = i->next) forward += i->name;
    std::string backward;
    for (Item* i = list.tail; i != nullptr; i = i->prev) backward.insert(backward.begin(), i->name);
    EXPECT_EQ(forward, backward);
    return forward;
}

TEST(DeadlineList, KeepsArrivalOrderThroughRemovals) {
    struct Case {
        std::string removed;  // in this order
        std::string left;
    };
    const Case cases[] = {
        {"", "abcd"}, {"b", "acd"}, {"a", "bcd"}, {"d", "abc"}, {"cb", "ad"}, {"adbc", ""}, {"da", "bc"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE("removed " + test.removed);
        std::vector<Item> items(4);
        DeadlineList<Item> list;
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].name = static_cast<char>('a' + i);
            DeadlineAppend(&list, &items[i]);
        }
        for (char name : test.removed) {
            Item* item = &items[static_cast<size_t>(name - 'a')];
            DeadlineRemove(item);
            EXPECT_EQ(item->list, nullptr);
            EXPECT_EQ(item->prev, nullptr);
            EXPECT_EQ(item->next, nullptr);
        }
        EXPECT_EQ(Walk(list), test.left);
        EXPECT_EQ(list.head == nullptr, test.left.empty());
        EXPECT_EQ(list.tail == nullptr, test.left.empty());
    }
}

// A connection moves between lists (reading, then writing) and to the back
// of its own when its deadline is renewed; removing one in no list is
// harmless, and removing twice is too.
TEST(DeadlineList, MovesBetweenListsAndRenews) {
    Item a{'a'}, b{'b'}, c{'c'}, loose{'x'};
    DeadlineList<Item> reading;
    DeadlineList<Item> writing;
    DeadlineAppend(&reading, &a);
    DeadlineAppend(&reading, &b);
    DeadlineAppend(&reading, &c);

    DeadlineRemove(&b);
    DeadlineAppend(&writing, &b);
    EXPECT_EQ(Walk(reading), "ac");
    EXPECT_EQ(Walk(writing), "b");
    EXPECT_EQ(b.list, &writing);

    DeadlineRemove(&a);
    DeadlineAppend(&reading, &a);
    EXPECT_EQ(Walk(reading), "ca");

    DeadlineRemove(&loose);
    DeadlineRemove(&b);
    DeadlineRemove(&b);
    EXPECT_EQ(Walk(writing), "");
    EXPECT_EQ(Walk(reading), "ca");
    EXPECT_EQ(loose.list, nullptr);
}

}  // namespace

// The queue of logins waiting for the full password hash. The order is
// decided when a job is taken, from what the process has seen of wrong
// passwords and senders lately:
//   tier 0: its login has had no wrong password lately;
//   tier 1: its login is being guessed, and its address group had sent
//           nothing to hash lately when it came;
//   tier 2: its login is being guessed, from a group seen before, but not
//           by this group;
//   tier 3: this group has sent a wrong password for this login (or one
//           that was refused for want of room).
// The lowest tier with work is served first, so guesses, however many
// addresses send them, never hold back a device whose login no one guesses,
// and a guessed login's own device goes before the groups that guessed it:
// each of an attacker's addresses is new only once.
// Within a tier the oldest goes first while the tier is short and the
// newest once it is long: under a flood the device that has just sent is
// served at once, instead of behind every guess queued (whose senders may
// have given up meanwhile). The queue is bounded in all, and in jobs at
// guessed logins per group (many devices behind one address, a proxy or a
// carrier's NAT, may all need their first hash at once); when full, the
// oldest job of the worst tier is refused to let a newcomer in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Keys seen within a span of time, at most `limit` of them (the oldest
// notes are forgotten first).
struct RecentKeys {
    std::unordered_map<std::string, int64_t> lastMs;
    std::deque<std::pair<std::string, int64_t>> notes;  // in the order noted
    size_t limit = 32768;
    int64_t spanMs = 15 * 60 * 1000;
};

inline void NoteKey(RecentKeys* keys, const std::string& key, int64_t nowMs) {
    // Noted again only now and then: a key sent over and over must not push
    // the others out (the span then ends up to a sixteenth later).
    auto found = keys->lastMs.find(key);
    if (found != keys->lastMs.end() && nowMs - found->second < keys->spanMs / 16) return;
    keys->lastMs[key] = nowMs;
    keys->notes.emplace_back(key, nowMs);
    while (!keys->notes.empty() &&
           (keys->notes.size() > keys->limit || nowMs - keys->notes.front().second >= keys->spanMs)) {
        auto found = keys->lastMs.find(keys->notes.front().first);
        // A key noted again later stays.
        if (found != keys->lastMs.end() && found->second == keys->notes.front().second) keys->lastMs.erase(found);
        keys->notes.pop_front();
    }
}

inline int IsRecentKey(const RecentKeys* keys, const std::string& key, int64_t nowMs) {
    auto found = keys->lastMs.find(key);
    return found != keys->lastMs.end() && nowMs - found->second < keys->spanMs;
}

const int kHashTiers = 4;

template <typename T>
struct HashQueue {
    struct Entry {
        T job;
        std::string login;
        std::string group;
        int64_t arrivedMs = 0;
        int tier = 0;
        int newGroup = 0;  // its group had sent nothing lately when it came
    };
    std::unordered_map<uint64_t, Entry> entries;  // by arrival number
    std::set<uint64_t> tiers[kHashTiers];         // arrival numbers, oldest first
    // Jobs at guessed logins (tiers 1 and 2) by group; only groups with some.
    std::unordered_map<std::string, std::set<uint64_t>> guessing;
    RecentKeys guessedLogins;
    RecentKeys failedPairs;  // login and group
    RecentKeys seenGroups;   // groups that have sent work to hash (limit set below)
    uint64_t nextArrival = 0;
    size_t limit = 16384;     // jobs queued in all
    size_t groupLimit = 64;   // jobs at guessed logins queued from one group
    size_t lifoFrom = 16;     // a tier longer than this serves its newest first
    int64_t patienceMs = 30000;  // a device gives up on its reply then
    HashQueue() { seenGroups.limit = 131072; }
};

inline std::string HashPairKey(const std::string& login, const std::string& group) {
    // The login's length first, so no two pairs give one key.
    return std::to_string(login.size()) + ":" + login + group;
}

template <typename T>
int HashTier(const HashQueue<T>* queue, const std::string& login, const std::string& group, int newGroup,
             int64_t nowMs) {
    if (!IsRecentKey(&queue->guessedLogins, login, nowMs)) return 0;
    if (IsRecentKey(&queue->failedPairs, HashPairKey(login, group), nowMs)) return 3;
    return newGroup ? 1 : 2;
}

// A wrong password for `login` from `group` has just been told.
template <typename T>
void NoteWrongPassword(HashQueue<T>* queue, const std::string& login, const std::string& group, int64_t nowMs) {
    NoteKey(&queue->guessedLogins, login, nowMs);
    NoteKey(&queue->failedPairs, HashPairKey(login, group), nowMs);
}

template <typename T>
size_t HashQueueSize(const HashQueue<T>* queue) {
    return queue->entries.size();
}

template <typename T>
int HashQueueEmpty(const HashQueue<T>* queue) {
    return queue->entries.empty();
}

template <typename T>
T RemoveHashEntry(HashQueue<T>* queue, uint64_t arrival) {
    auto found = queue->entries.find(arrival);
    T job = std::move(found->second.job);
    queue->tiers[found->second.tier].erase(arrival);
    auto group = queue->guessing.find(found->second.group);
    if (group != queue->guessing.end()) {
        group->second.erase(arrival);
        if (group->second.empty()) queue->guessing.erase(group);
    }
    queue->entries.erase(found);
    return job;
}

// A guess refused for want of room counts as one that failed, for the
// order: sent again from the same group, it does not come back as new.
template <typename T>
T RefuseHashEntry(HashQueue<T>* queue, uint64_t arrival, int64_t nowMs) {
    const typename HashQueue<T>::Entry& entry = queue->entries[arrival];
    if (entry.tier > 0) NoteKey(&queue->failedPairs, HashPairKey(entry.login, entry.group), nowMs);
    return RemoveHashEntry(queue, arrival);
}

// Queues `job`; what has to be refused for it (jobs past their patience,
// the one pushed out when full, or `job` itself when everything queued is
// better) goes to `refused`, to be answered at once. 1 when `job` is queued.
template <typename T>
int PushHashJob(HashQueue<T>* queue, const std::string& login, const std::string& group, int64_t nowMs, T job,
                std::vector<T>* refused) {
    // Those whose devices have given up go first, oldest first.
    for (;;) {
        uint64_t oldest = UINT64_MAX;
        for (const std::set<uint64_t>& tier : queue->tiers) {
            if (!tier.empty() && *tier.begin() < oldest) oldest = *tier.begin();
        }
        if (oldest == UINT64_MAX || nowMs - queue->entries[oldest].arrivedMs <= queue->patienceMs) break;
        refused->push_back(RefuseHashEntry(queue, oldest, nowMs));
    }
    const int newGroup = !IsRecentKey(&queue->seenGroups, group, nowMs);
    NoteKey(&queue->seenGroups, group, nowMs);
    int tier = HashTier(queue, login, group, newGroup, nowMs);
    uint64_t victim = UINT64_MAX;
    int victimTier = -1;
    auto own = queue->guessing.find(group);
    if (tier > 0 && own != queue->guessing.end() && own->second.size() >= queue->groupLimit) {
        // The group's own oldest of its worst tier.
        for (uint64_t arrival : own->second) {
            if (queue->entries[arrival].tier > victimTier) {
                victimTier = queue->entries[arrival].tier;
                victim = arrival;
            }
        }
    } else if (queue->entries.size() >= queue->limit) {
        for (int t = kHashTiers - 1; t >= 0 && victim == UINT64_MAX; --t) {
            if (!queue->tiers[t].empty()) {
                victim = *queue->tiers[t].begin();
                victimTier = t;
            }
        }
    }
    if (victim != UINT64_MAX) {
        if (victimTier < tier) {
            if (tier > 0) NoteKey(&queue->failedPairs, HashPairKey(login, group), nowMs);
            refused->push_back(std::move(job));
            return 0;
        }
        refused->push_back(RefuseHashEntry(queue, victim, nowMs));
    }
    uint64_t arrival = queue->nextArrival++;
    typename HashQueue<T>::Entry& entry = queue->entries[arrival];
    entry.job = std::move(job);
    entry.login = login;
    entry.group = group;
    entry.arrivedMs = nowMs;
    entry.tier = tier;
    entry.newGroup = newGroup;
    queue->tiers[tier].insert(arrival);
    if (tier > 0) queue->guessing[group].insert(arrival);
    return 1;
}

// The next job to hash, and when it arrived; 0 when there is none. A job
// whose login was guessed since it came moves to its tier first, keeping
// its place in arrival order there.
template <typename T>
int TakeHashJob(HashQueue<T>* queue, int64_t nowMs, T* job, int64_t* arrivedMs) {
    for (int t = 0; t < kHashTiers; ++t) {
        std::set<uint64_t>& tier = queue->tiers[t];
        while (!tier.empty()) {
            uint64_t arrival = tier.size() > queue->lifoFrom ? *tier.rbegin() : *tier.begin();
            typename HashQueue<T>::Entry& entry = queue->entries[arrival];
            int now = HashTier(queue, entry.login, entry.group, entry.newGroup, nowMs);
            if (now > t) {
                tier.erase(arrival);
                entry.tier = now;
                queue->tiers[now].insert(arrival);
                queue->guessing[entry.group].insert(arrival);
                continue;
            }
            *arrivedMs = entry.arrivedMs;
            *job = RemoveHashEntry(queue, arrival);
            return 1;
        }
    }
    return 0;
}

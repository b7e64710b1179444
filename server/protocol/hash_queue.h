// The queue of reports waiting for the full password hash, served in turn
// by sender address: each address has its own first-in-first-out line, and
// the addresses with work wait in a ring. Taking gives the next address its
// oldest report, so one address that queues thousands of guesses holds at
// most its share of the hash threads, and a device from another address
// waits behind one report per address, not behind the whole flood.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

template <typename T>
struct HashQueue {
    using Line = std::pair<const std::string, std::deque<T>>;
    // Only addresses with work are kept; an emptied line is erased, so the
    // map does not grow with every address ever seen.
    std::unordered_map<std::string, std::deque<T>> lines;
    // Addresses with work, the next to be served first. Map nodes do not move
    // when the map rehashes, so a pointer to one stays good while it is kept.
    std::deque<Line*> ring;
    size_t size = 0;
};

template <typename T>
void PushHashJob(HashQueue<T>* queue, const std::string& address, T job) {
    auto found = queue->lines.try_emplace(address);
    std::deque<T>& line = found.first->second;
    // An address that had no work joins at the end of the ring.
    if (line.empty()) queue->ring.push_back(&*found.first);
    line.push_back(std::move(job));
    ++queue->size;
}

template <typename T>
int HashQueueEmpty(const HashQueue<T>* queue) {
    return queue->size == 0;
}

// The oldest job of the address whose turn it is; 0 when there is none.
template <typename T>
int TakeHashJob(HashQueue<T>* queue, T* job) {
    if (queue->ring.empty()) return 0;
    typename HashQueue<T>::Line* line = queue->ring.front();
    queue->ring.pop_front();
    *job = std::move(line->second.front());
    line->second.pop_front();
    --queue->size;
    if (line->second.empty()) {
        queue->lines.erase(queue->lines.find(line->first));  // not by key: the key is in the node
    } else {
        queue->ring.push_back(line);
    }
    return 1;
}

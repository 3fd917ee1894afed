#pragma once

#include <thread>
#include <vector>

#include "foundation/KelvorListLinks.h"

// Test records and probes shared by the container tests.

// Counts constructions and destructions of Tracked records.
struct Census {
    int made = 0;
    int destroyed = 0;
    int Alive() const { return made - destroyed; }
};

// A record on up to two lists that reports its lifetime to a Census.
struct Tracked : KelvorListLinks<Tracked, 2> {
    explicit Tracked(Census* census = nullptr, int keyValue = 0, int sequence = 0)
        : counter(census), key(keyValue), seq(sequence) {
        if (counter) ++counter->made;
    }
    virtual ~Tracked() {
        if (counter) ++counter->destroyed;
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

    Census* counter;
    int key;
    int seq;
};

// True when another thread can take the lock at once (the lock is free).
template <class Lockable>
bool FreeForOtherThreads(const Lockable& lockable) {
    bool taken = false;
    std::thread probe([&] {
        taken = lockable.TryLock();
        if (taken) lockable.Unlock();
    });
    probe.join();
    return taken;
}

// The keys of a list, head to tail, read through the walk protocol.
template <class List>
std::vector<int> KeysOf(const List& list) {
    std::vector<int> keys;
    for (auto* item : list.Walk()) keys.push_back(item->key);
    return keys;
}

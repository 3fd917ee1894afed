#pragma once

// KelvorListLinks<T, Slots>: the link arrays a record embeds to sit on up to
// Slots intrusive lists at once (one list per slot). A record derives from it:
//     struct Job : KelvorListLinks<Job> { ... };
// Lists touch only next[Slot] and prev[Slot]; the links start out null.
template <class T, int Slots = 1>
struct KelvorListLinks {
    static_assert(Slots == 1 || Slots == 2, "a record sits on one or two lists");

    T* next[Slots] = {};  // successor on the list of each slot
    T* prev[Slots] = {};  // predecessor on the list of each slot
};

#pragma once
// The atomic counter operations behind reference counts and container counts.
// Each returns the counter's new value from the same atomic operation, so a
// decision taken on the result (free at 0) never re-reads the counter.

inline long InterlockedIncrement(long* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL); }

inline long InterlockedDecrement(long* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL); }

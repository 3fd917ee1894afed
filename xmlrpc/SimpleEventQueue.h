#pragma once
// SimpleEventQueue: the bounded first-in first-out queue of ready-made event
// elements "<event type=\"TYPE\">DATA</event>" that the management front end
// drains with "GetEvents". Producers on any thread add one element at a time;
// the consumer takes as many of the oldest as fit into one answer. When the
// total length passes the limit the oldest elements are dropped.
//
// It answers the string array's questions (Count, GetAt, IndexOf, Contains),
// oldest first, but keeps its elements in a double-ended queue so that dropping
// the oldest costs no move of the others.
//
// Invariant: Bytes() is the sum of the queued lengths; with a limit above 0,
// Bytes() <= limit after every AddEvent.
// Thread safety: every operation holds the queue's lock for its whole run.
// Failures: none beyond exhausted memory.

#include <cstdint>
#include <deque>
#include <string>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"

class SimpleEventQueue {
public:
    // 0 or less: no limit. The service uses 10485760 (10 MiB).
    explicit SimpleEventQueue(int maxBytes);
    SimpleEventQueue(const SimpleEventQueue&) = delete;
    SimpleEventQueue& operator=(const SimpleEventQueue&) = delete;

    // Queues the element (type and data inserted unchanged; null reads as
    // empty). With unique, nothing happens when the same element is queued.
    void AddEvent(const char* type, const char* data, bool unique);
    // The oldest elements concatenated and removed: always the first, further
    // ones while the total stays strictly below maxBytes.
    CStr PopEvents(int maxBytes);

    int Count() const;
    CStr GetAt(int index) const;  // empty outside the queue
    int IndexOf(const char* text) const;
    bool Contains(const char* text) const { return IndexOf(text) >= 0; }
    int64_t Bytes() const;

private:
    int IndexOfLocked(const char* text, size_t length) const;

    mutable KFastMutex lock_;         // guards everything below
    std::deque<std::string> events_;  // oldest first (one allocation each)
    int64_t maxBytes_;                // limit on bytes_, 0 or less: none
    int64_t bytes_ = 0;               // total length of events_
};

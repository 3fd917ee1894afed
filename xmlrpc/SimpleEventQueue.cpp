/*
 * Queues formatted event elements and hands them out oldest first in batches. AddEvent builds the
 * element before locking, appends it and drops old ones to meet the limit; PopEvents joins
 * elements from the front. Both adjust bytes_ under the same lock as events_, which keeps it equal
 * to the sum of the queued lengths.
 */
#include "xmlrpc/SimpleEventQueue.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/KDException.h"

SimpleEventQueue::SimpleEventQueue(int maxBytes) : maxBytes_(maxBytes) {}

void SimpleEventQueue::AddEvent(const char* type, const char* data, bool unique) {
    // Formatted outside the lock, in one allocation.
    const size_t typeLength = type ? strlen(type) : 0;
    const size_t dataLength = data ? strlen(data) : 0;
    std::string element;
    // 23 is the fixed markup: 13 + 2 + 8 characters.
    element.reserve(typeLength + dataLength + 23);
    element.append("<event type=\"", 13).append(type ? type : "", typeLength).append("\">", 2);
    element.append(data ? data : "", dataLength).append("</event>", 8);
    if (element.size() > CStr::MaxLength)
        KD_THROW(xBufferOverflow, "event of %lu bytes", static_cast<unsigned long>(element.size()));

    KAutoMutex guard(&lock_);
    // Compares the whole element, type and data. Search and insertion share one lock, so two
    // producers cannot both queue the same element.
    if (unique && IndexOfLocked(element.data(), element.size()) >= 0) return;
    bytes_ += static_cast<int64_t>(element.size());
    events_.push_back(std::move(element));
    // The new element counts too. With a limit of 100, 90 queued bytes plus 30 make 120, and
    // dropping a 40-byte oldest leaves 80. An element longer than the limit is itself dropped,
    // leaving the queue empty.
    while (maxBytes_ > 0 && bytes_ > maxBytes_ && !events_.empty()) {
        bytes_ -= static_cast<int64_t>(events_.front().size());
        events_.pop_front();
    }
}

CStr SimpleEventQueue::PopEvents(int maxBytes) {
    KAutoMutex guard(&lock_);
    if (events_.empty()) return CStr();
    const int64_t limit = maxBytes;
    // Initial capacity, at most 1 MiB; clamping at 0 keeps a negative limit from wrapping in the
    // unsigned cast.
    CStr result(static_cast<unsigned>(std::clamp<int64_t>(std::min(limit, bytes_), 0, 1 << 20)));
    while (!events_.empty()) {
        const std::string& oldest = events_.front();
        // With a limit of 100, a 40-byte result accepts a further 59 bytes but not 60.
        if (!result.IsEmpty() && int64_t{result.GetLength()} + static_cast<int64_t>(oldest.size()) >= limit) break;
        result.CoreAddChars(oldest.data(), static_cast<unsigned>(oldest.size()));
        events_.pop_front();
    }
    bytes_ -= result.GetLength();
    return result;
}

int SimpleEventQueue::Count() const {
    KAutoMutex guard(&lock_);
    return static_cast<int>(events_.size());
}

CStr SimpleEventQueue::GetAt(int index) const {
    KAutoMutex guard(&lock_);
    if (index < 0 || static_cast<size_t>(index) >= events_.size()) return CStr();
    const std::string& e = events_[static_cast<size_t>(index)];
    CStr out;
    out.CoreAddChars(e.data(), static_cast<unsigned>(e.size()));
    return out;
}

int SimpleEventQueue::IndexOf(const char* text) const {
    if (!text) return -1;
    KAutoMutex guard(&lock_);
    return IndexOfLocked(text, strlen(text));
}

// The caller must already hold lock_. Matches whole elements, not substrings.
int SimpleEventQueue::IndexOfLocked(const char* text, size_t length) const {
    for (size_t i = 0; i < events_.size(); ++i)
        if (std::string_view(events_[i]) == std::string_view(text, length)) return static_cast<int>(i);
    return -1;
}

int64_t SimpleEventQueue::Bytes() const {
    KAutoMutex guard(&lock_);
    return bytes_;
}

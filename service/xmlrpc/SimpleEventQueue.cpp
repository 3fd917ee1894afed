#include "service/xmlrpc/SimpleEventQueue.h"

#include <algorithm>
#include <cstring>

#include "service/xmlrpc/KXRText.h"

SimpleEventQueue::SimpleEventQueue(int maxBytes) : maxBytes_(maxBytes) {}

void SimpleEventQueue::AddEvent(const char* type, const char* data, bool unique) {
    const size_t typeLength = type ? strlen(type) : 0;
    const size_t dataLength = data ? strlen(data) : 0;
    CStr element(static_cast<unsigned>(std::min<size_t>(typeLength + dataLength + 22, CStr::MaxLength)));
    kxr::Lit(element, "<event type=\"");
    if (type) element.CoreAddChars(type, static_cast<unsigned>(typeLength));
    kxr::Lit(element, "\">");
    if (data) element.CoreAddChars(data, static_cast<unsigned>(dataLength));
    kxr::Lit(element, "</event>");

    KAutoMutex guard(&lock_);
    if (unique && IndexOfLocked(element.GetString(), element.GetLength()) >= 0) return;
    bytes_ += element.GetLength();
    events_.push_back(std::move(element));
    while (maxBytes_ > 0 && bytes_ > maxBytes_ && !events_.empty()) {
        bytes_ -= events_.front().GetLength();
        events_.pop_front();
    }
}

CStr SimpleEventQueue::PopEvents(int maxBytes) {
    KAutoMutex guard(&lock_);
    if (events_.empty()) return CStr();
    const int64_t limit = maxBytes;
    CStr result(static_cast<unsigned>(std::clamp<int64_t>(std::min(limit, bytes_), 0, 1 << 20)));
    while (!events_.empty()) {
        const CStr& oldest = events_.front();
        if (!result.IsEmpty() && int64_t{result.GetLength()} + oldest.GetLength() >= limit) break;
        result += oldest;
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
    return events_[static_cast<size_t>(index)];
}

int SimpleEventQueue::IndexOf(const char* text) const {
    if (!text) return -1;
    KAutoMutex guard(&lock_);
    return IndexOfLocked(text, static_cast<unsigned>(strlen(text)));
}

int SimpleEventQueue::IndexOfLocked(const char* text, unsigned length) const {
    for (size_t i = 0; i < events_.size(); ++i) {
        const CStr& e = events_[i];
        if (e.GetLength() == length && memcmp(e.GetString(), text, length) == 0) return static_cast<int>(i);
    }
    return -1;
}

int64_t SimpleEventQueue::Bytes() const {
    KAutoMutex guard(&lock_);
    return bytes_;
}

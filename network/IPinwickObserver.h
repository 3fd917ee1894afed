#pragma once
// IPinwickObserver: a receiver of notification-service events of the channels
// it registered for (PinwickClient::AddObserver).
//
// Threads: OnPinwickMessage runs on the notifier thread "PinwickObserverNotifier",
// one message at a time in arrival order; OnPollingError runs on the poll
// thread "PinwickClient" while the client's observer lock is held, so it must
// not wait for another thread that registers observers.
// A KDException thrown by either is logged and dropped.

#include "foundation/CStr.h"
#include "foundation/KDException.h"

class IPinwickObserver {
public:
    virtual ~IPinwickObserver() = default;

    // One received event message of channel. Notices are hints from other
    // machines: a path they name goes through NormalizeNoticePath first.
    virtual void OnPinwickMessage(const CStr& message, const CStr& channel) = 0;

    // A poll of a channel this observer watches failed.
    virtual void OnPollingError(KDException error) { (void)error; }
};

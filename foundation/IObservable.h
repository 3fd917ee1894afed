#pragma once

#include "foundation/IObserver.h"

// IObservable<Event, Context>: an event source observers register with. The
// context given at registration is handed back with every event. A source never
// owns its observers; an observer unregisters itself before it is destroyed.
template <class Event, class Context>
class IObservable {
public:
    virtual ~IObservable() = default;
    virtual void AddObserver(IObserver<Event, Context>* observer, Context context) = 0;
    virtual void RemoveObserver(IObserver<Event, Context>* observer) = 0;
};

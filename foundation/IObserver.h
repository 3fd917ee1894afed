#pragma once

// IObserver<Event, Context>: the sink of an event source. OnEvent runs on the
// posting thread, inside the source's registration lock, once per delivered
// event. The observer owns `event` (a heap copy made for it alone) from the
// moment OnEvent is called and deletes it or hands it on.
template <class Event, class Context>
class IObserver {
public:
    virtual ~IObserver() = default;
    virtual void OnEvent(Context context, Event* event) = 0;
};

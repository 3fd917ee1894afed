#pragma once

#include <memory>

#include "foundation/IObservable.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "foundation/KelvorScopedLock.h"

// KObservable<Event, Context, Variant>: an event source that delivers every event
// synchronously, on the posting thread, to each registered observer in
// registration order, handing each observer its own heap copy of the event.
// Variant is 0 in every use; it only keeps distinct sources distinct types.
//
// Ownership: the source owns its registration entries, never the observers.
// Thread safety: every operation may be called from any thread. A notification
// pass holds the registration lock (recursive KFastMutex) from the first observer
// to the last, so registrations of other threads wait for it. An observer may
// register, unregister (itself or others) or post again from inside OnEvent: an
// entry removed during a pass is only marked and deleted when the outermost pass
// ends, and a pass reaches only the entries registered when it began.
// Failures: an exception from an observer or from Event's copy constructor ends
// the pass and propagates; the lock is released and the source stays usable.
template <class Event, class Context, int Variant = 0>
class KObservable : public IObservable<Event, Context> {
public:
    using Observer = IObserver<Event, Context>;

    // One registration. A null observer marks an entry retired during a pass.
    struct KObserverListItem : KelvorListLinks<KObserverListItem> {
        KObserverListItem(Observer* who, Context value) : observer(who), context(value) {}
        Observer* observer;  // not owned
        Context context;     // handed back with every event
    };

    KObservable() = default;
    ~KObservable() override { ClearObservers(); }
    KObservable(const KObservable&) = delete;
    KObservable& operator=(const KObservable&) = delete;

    // Replaces any earlier registration of the observer: afterwards it holds
    // exactly one, in last place, with this context. A null observer is ignored.
    void AddObserver(Observer* observer, Context context) override {
        if (!observer) return;
        this->RemoveObserver(observer);
        observers.PutRear(new KObserverListItem(observer, context));
    }

    void AddObserver(Observer* observer) { this->AddObserver(observer, Context{}); }

    void RemoveObserver(Observer* observer) override {
        if (!observer) return;
        KelvorScopedLock guard(observers);
        for (KObserverListItem* item : observers.Walk()) {
            if (item->observer != observer) continue;
            Retire(item);
            return;
        }
    }

    void NotifyObservers(const Event& event) {
        KelvorScopedLock guard(observers);
        PassScope pass(*this);
        KObserverListItem* lastAtStart = observers.GetLast();
        for (KObserverListItem* item : observers.Walk()) {
            if (item->observer) {
                auto copy = std::make_unique<Event>(event);
                item->observer->OnEvent(item->context, copy.release());
            }
            if (item == lastAtStart) break;
        }
    }

    void PostEvent(const Event& event) { NotifyObservers(event); }

    // Ends every registration; observers are neither told nor deleted.
    void ClearObservers() {
        KelvorScopedLock guard(observers);
        for (KObserverListItem* item : observers.RemovalWalk()) Retire(item);
    }

private:
    // Counts nested passes; the outermost one deletes the entries retired meanwhile.
    class PassScope {
    public:
        explicit PassScope(KObservable& owner) : source(owner) { ++source.passDepth; }
        ~PassScope() {
            if (--source.passDepth == 0) source.DeleteRetired();
        }
        PassScope(const PassScope&) = delete;
        PassScope& operator=(const PassScope&) = delete;

    private:
        KObservable& source;  // whose pass this is
    };

    // Caller holds the registration lock.
    void Retire(KObserverListItem* item) {
        if (passDepth > 0) {
            item->observer = nullptr;
            return;
        }
        observers.Remove(item);
        delete item;
    }

    // Caller holds the registration lock and no pass is running.
    void DeleteRetired() {
        for (KObserverListItem* item : observers.RemovalWalk()) {
            if (item->observer) continue;
            observers.Remove(item);
            delete item;
        }
    }

    KelvorList<KObserverListItem, KFastMutex, 0> observers;  // registrations in order; owns the entries
    int passDepth = 0;                                       // notification passes running on the lock holder's thread
};

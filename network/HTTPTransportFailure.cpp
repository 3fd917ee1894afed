#include "network/HTTPTransportFailure.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

struct Listeners {
    std::shared_mutex lock;                                   // shared while calling, exclusive to change
    std::vector<const HTTPTransportFailure::Listener*> list;  // the subscriptions' listeners
};

Listeners& TheListeners() {
    static Listeners* listeners = new Listeners;  // never destroyed: transfers may fail during process exit
    return *listeners;
}

}  // namespace

HTTPTransportFailure::Subscription::Subscription(Listener listener) : listener_(std::move(listener)) {
    Listeners& l = TheListeners();
    std::unique_lock<std::shared_mutex> guard(l.lock);
    l.list.push_back(&listener_);
}

HTTPTransportFailure::Subscription::~Subscription() {
    Listeners& l = TheListeners();
    std::unique_lock<std::shared_mutex> guard(l.lock);
    l.list.erase(std::remove(l.list.begin(), l.list.end(), &listener_), l.list.end());
}

void HTTPTransportFailure::Report() noexcept {
    Listeners& l = TheListeners();
    std::shared_lock<std::shared_mutex> guard(l.lock);
    for (const Listener* listener : l.list) {
        try {
            if (*listener) (*listener)();
        } catch (...) {
            // A listener's failure never replaces the transfer's own.
        }
    }
}

#pragma once
// HTTPTransportFailure: tells whoever subscribed of every transport failure
// of any KelvorHTTP (no connection, DNS, TLS, time-out, connection cut): the
// HTTP client knows nothing of who listens. The online check subscribes to
// drop its cached answer. Answers with an HTTP error status and failures a
// callback raised are not transport failures.
//
// A subscription lasts as long as its object. Listeners run on the failing
// transfer's thread before its KDException is thrown; they must be quick,
// must not throw (anything thrown is dropped) and must not make HTTP
// requests themselves.
//
// Thread safety: failures may be reported from any thread while others
// subscribe or unsubscribe; an unsubscription waits for a listener call
// under way, so a listener never runs after its subscription is gone.

#include <functional>

class HTTPTransportFailure {
public:
    using Listener = std::function<void()>;

    class Subscription {
    public:
        explicit Subscription(Listener listener);
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        Listener listener_;  // called on every transport failure
    };

    // Calls every listener (the HTTP client, after a failed transfer).
    static void Report() noexcept;
};

#pragma once
// A scripted online-check host for tests: answers come from a function of the
// call (or a queue), every call is recorded with the fake time it was made at
// and the thread that made it. The state is shared, so a test keeps a handle
// while the code under test owns the host. Safe from several threads.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "network/OnlineCheckHost.h"
#include "tests/support/shared/KDFakeClock.h"

struct HostCall {
    std::string proxy;
    std::string path;
    int timeout = 0;
    int64_t atMs = 0;
    std::thread::id thread;
};

// One scripted reply: an answer, or a KDException thrown like a transport failure.
struct HostReply {
    OnlineCheckAnswer answer;
    std::optional<KDExceptionCode> failure;

    static HostReply Answer(int status, const char* body, const char* headers = "") {
        HostReply r;
        r.answer.status = status;
        r.answer.body = body;
        r.answer.headers = headers;
        return r;
    }
    static HostReply Fail(KDExceptionCode code) {
        HostReply r;
        r.failure = code;
        return r;
    }
};

class HostScript {
public:
    explicit HostScript(KDFakeClock& clock) : clock_(clock) {}

    // Replies taken in order; when they run out, fallback answers.
    void Queue(const HostReply& reply) {
        std::lock_guard<std::mutex> lock(m_);
        queue_.push_back(reply);
    }
    void SetFallback(std::function<HostReply(const HostCall&)> fallback) {
        std::lock_guard<std::mutex> lock(m_);
        fallback_ = std::move(fallback);
    }
    // Fake time each call takes.
    void SetCallDurationMs(int64_t ms) { durationMs_ = ms; }

    std::vector<HostCall> Calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    size_t CallCount() { return Calls().size(); }

    OnlineCheckAnswer Get(const char* proxy, const char* path, int timeout) {
        HostCall call{proxy ? proxy : "", path, timeout, clock_.NowMs(), std::this_thread::get_id()};
        HostReply reply;
        std::function<HostReply(const HostCall&)> fallback;
        {
            std::lock_guard<std::mutex> lock(m_);
            calls_.push_back(call);
            if (!queue_.empty()) {
                reply = queue_.front();
                queue_.pop_front();
            } else {
                fallback = fallback_;
            }
        }
        if (fallback) reply = fallback(call);
        clock_.AdvanceMs(durationMs_);
        if (reply.failure) {
            throw KDException(*reply.failure, __FILE__, __LINE__, "", KDExceptionCodeName(*reply.failure),
                              static_cast<const KDException*>(nullptr), "scripted failure");
        }
        return reply.answer;
    }

    // A host object for the code under test, sharing this script.
    std::unique_ptr<OnlineCheckHost> MakeHost(std::shared_ptr<HostScript> self);

private:
    KDFakeClock& clock_;
    std::mutex m_;                                         // guards the fields below
    std::deque<HostReply> queue_;                          // replies still to give
    std::function<HostReply(const HostCall&)> fallback_ =  // reply once the queue is empty
        [](const HostCall&) { return HostReply::Answer(200, "OK\n"); };
    std::vector<HostCall> calls_;         // every call so far
    std::atomic<int64_t> durationMs_{0};  // fake time per call
};

class ScriptedOnlineCheckHost : public OnlineCheckHost {
public:
    explicit ScriptedOnlineCheckHost(std::shared_ptr<HostScript> script) : script_(std::move(script)) {}
    OnlineCheckAnswer Get(const char* proxy, const char* path, int timeoutSeconds) override {
        return script_->Get(proxy, path, timeoutSeconds);
    }

private:
    std::shared_ptr<HostScript> script_;  // shared with the test
};

inline std::unique_ptr<OnlineCheckHost> HostScript::MakeHost(std::shared_ptr<HostScript> self) {
    return std::make_unique<ScriptedOnlineCheckHost>(std::move(self));
}

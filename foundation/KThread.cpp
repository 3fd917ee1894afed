#include "foundation/KThread.h"

#include <cxxabi.h>

#include <memory>
#include <utility>

#include "foundation/CStr.h"
#include "foundation/StartThreadHelper.h"

// What the new thread runs; the thread deletes it when done.
struct KThread::Start {
    CStr name;                 // the thread's name, for reports
    Body body;                 // the thread's work
    FailureHandler onFailure;  // ends the operation failed; may be empty
};

KThread::KThread(const char* name, Body body, FailureHandler onFailure) {
    auto start = std::make_unique<Start>(Start{CStr(name), std::move(body), std::move(onFailure)});
    const int error = StartThreadHelper(name, &thread_, nullptr, &KThread::Run, start.get());
    if (error != 0) KD_THROW(xFailed, "Unable to start the thread %s (%d)", name, error);
    (void)start.release();  // the thread deletes it
    joinable_ = true;
}

KThread::KThread(KThread&& other) noexcept : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

KThread& KThread::operator=(KThread&& other) noexcept {
    if (this == &other) return *this;
    Join();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
    return *this;
}

void KThread::Join() noexcept {
    if (!joinable_) return;
    joinable_ = false;
    JoinStartedThread(thread_);
}

void* KThread::Run(void* raw) {
    const std::unique_ptr<Start> start(static_cast<Start*>(raw));
    try {
        start->body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        try {
            const KDException e = ReportThreadFailure(start->name.GetString(), "Error");
            if (start->onFailure) start->onFailure(e);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // The failure function failed too: the first failure was reported.
            try {
                ReportThreadFailure(start->name.GetString(), "Error");
            } catch (...) {
            }
        }
    }
    return nullptr;
}

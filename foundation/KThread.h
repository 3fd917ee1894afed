#pragma once
// KThread: one owned, named thread running one function, for a thread that is
// not an AsyncThread object or a KThreadPool worker.
//
// The thread is made by StartThreadHelper (named, the cryptographic library's
// per-thread state released at its end). Nothing the function throws leaves
// the thread: the exception is made a KDException (KDExceptionFromCurrent,
// "the thread <name>"), reported to the debug log as "Error" above level 1,
// and handed to the failure function when one was given, which ends the
// operation the thread worked for as failed (idle again, counted, reported).
//
//   worker_ = KThread("RestoreTask", [this] { Run(); },
//                     [this](const KDException& e) { EndFailed(e); });
//
// Ownership: the object owns its thread. Destroying it, or moving another
// thread into it, joins the thread first; a thread that drops its own KThread
// leaves detached instead of joining itself.
// Thread safety: as std::thread, one owner at a time; the function and the
// failure function run on the new thread.
// Failures: the constructor throws KDException 1 "xFailed" when the thread
// cannot be made (nothing runs then); a failure function that throws is
// reported and dropped.

#include <pthread.h>

#include <functional>

#include "foundation/KDException.h"

class KThread {
public:
    using Body = std::function<void()>;
    using FailureHandler = std::function<void(const KDException&)>;

    KThread() noexcept = default;  // no thread
    KThread(const char* name, Body body, FailureHandler onFailure = nullptr);
    ~KThread() { Join(); }
    KThread(KThread&& other) noexcept;
    KThread& operator=(KThread&& other) noexcept;
    KThread(const KThread&) = delete;
    KThread& operator=(const KThread&) = delete;

    // A thread was started and not yet joined.
    bool Joinable() const noexcept { return joinable_; }
    // Waits until the function (and failure function) returned; nothing when
    // not joinable.
    void Join() noexcept;

private:
    struct Start;
    static void* Run(void* start);

    pthread_t thread_{};     // the started thread, while joinable_
    bool joinable_ = false;  // thread_ still needs a join
};

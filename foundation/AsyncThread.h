#pragma once
// AsyncThread: base class of every long-running thread object of the service.
//
// A subclass implements ExecuteAsyncThread (the body), which polls
// ShutdownRequested() between steps and sleeps only through BackgroundSleepMs or
// waits that its ShutdownAsyncThread override wakes. The owner starts the thread
// with StartAsyncThread and stops it with ShutdownAndWait.
//
// Lifetime: the body runs on the derived object, so every subclass calls
// ShutdownAndWait in its own destructor; by the time ~AsyncThread runs the derived
// part is gone. ~AsyncThread asserts that the thread has stopped (debug builds)
// and only joins a thread whose body has already returned.
//
// Thread safety: ShutdownAsyncThread, AsyncThreadRunning and ShutdownRequested
// may be called from any thread. Start and join are serialised by an internal
// lock. Failures: a thread that cannot be created is reported by
// StartAsyncThread's result; exceptions of the body never leave the thread:
// each is reported as "Background operation failed" when kelvorDebugLevel is
// above 1 (one of another type as a KDException, see ReportThreadFailure).

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "foundation/CStr.h"

class AsyncThread {
public:
    explicit AsyncThread(const char* name);
    virtual ~AsyncThread();
    AsyncThread(const AsyncThread&) = delete;
    AsyncThread& operator=(const AsyncThread&) = delete;

    // Sets the stop request; subclasses extend it to wake their own waits.
    virtual void ShutdownAsyncThread();

    // Starts the body unless it is running (then returns 0 and creates nothing).
    // raisePriority asks for the scheduling priority raised by 2 where the
    // scheduling policy has room for it; it never makes the creation fail.
    // Returns 0 or the creation error (the object is then neither running nor
    // joinable).
    int StartAsyncThread(bool raisePriority = false);
    // True from StartAsyncThread until the body has returned.
    bool AsyncThreadRunning() const { return m_running.load(); }
    // True once ShutdownAsyncThread ran (cleared by StartAsyncThread).
    bool ShutdownRequested() const { return m_stopRequested.load(); }
    // Joins the thread when one was created and not yet joined.
    void WaitForAsyncShutdown();
    // ShutdownAsyncThread, then WaitForAsyncShutdown; returns at once when never started.
    void ShutdownAndWait();
    // Sleeps in whole 250 ms steps until at least ms have passed or a stop is
    // requested (tested before every step); 0 or less returns at once.
    void BackgroundSleepMs(long ms);

    const CStr& GetAsyncThreadName() const { return m_name; }

protected:
    // The thread body.
    virtual void ExecuteAsyncThread() = 0;

private:
    static void* RunBody(void* self);
    void JoinLocked();  // REQUIRES m_startLock

    std::atomic<bool> m_running{false};        // true from start until the body returned
    std::atomic<bool> m_stopRequested{false};  // set by ShutdownAsyncThread, polled by the body
    bool m_joinable = false;                   // a thread was created and not yet joined; guarded by m_startLock
    pthread_t m_thread{};                      // the created thread; guarded by m_startLock
    CStr m_name;                               // the thread object's name
    std::mutex m_startLock;                    // serialises start and join
};

#pragma once
// KThreadPool: a named pool of detached workers that wait on one semaphore and
// grow on demand up to a maximum.
//
// The producer keeps its own queue under its own lock. After queuing one piece
// of work it calls WorkerSignal(); the worker function loops
//     while (KThreadPool::WorkerWait()) { take one piece under the producer's lock; do it; }
// and then returns.
//
// Lifetime: the pool's state (semaphore, counts, stop flag) is shared with every
// worker and lives until the last worker has left, so a worker still busy when
// Shutdown timed out, or when the pool was destroyed, leaves cleanly at its next
// WorkerWait. WorkerWait works on the calling worker's own reference to that
// state. What the worker function reaches through its argument must outlive the
// workers: after a timed-out Shutdown the owner keeps it alive until the
// stragglers are gone.
//
// Thread safety: WorkerSignal and WorkerWait may run on any thread at once; Init
// and Shutdown belong to the owner. The counts change only atomically.
// Failures: a worker that cannot be started is not counted; nothing throws.

#include <cstdint>
#include <memory>

#include "foundation/CStr.h"

class KThreadPool {
public:
    explicit KThreadPool(const char* name);
    // Stops the pool without waiting: idle workers leave at once, busy ones at
    // their next WorkerWait.
    ~KThreadPool();
    KThreadPool(const KThreadPool&) = delete;
    KThreadPool& operator=(const KThreadPool&) = delete;

    // Fresh state (counts 0, not stopping), then starts `initial` workers that
    // run function(argument); the pool grows to at most `maximum`.
    void Init(int initial, int maximum, void* (*function)(void*), void* argument);
    // Starts one detached worker; one that cannot be started is not counted.
    void CreateWorker();
    // After queuing one piece of work: starts a worker when none is idle and
    // fewer than the maximum are alive, then posts the work semaphore once. An
    // idle worker counts as busy from the signal that will wake it, so a burst of
    // signals grows the pool as far as the work needs.
    void WorkerSignal();
    // Called by a worker between pieces of work. Blocks until work or shutdown;
    // false (the worker is then counted gone and must return) when stopping. A
    // thread that is not a worker of any pool gets false.
    static bool WorkerWait();
    // Sets stopping, wakes every worker and polls every 10 ms (monotonic clock)
    // until all have left; a non-zero timeoutMs gives up after that many
    // milliseconds. Workers still busy then are counted until they leave at
    // their next WorkerWait, so WorkerCount shows the stragglers. Signals after a
    // shutdown start nothing; Init starts a fresh pool.
    void Shutdown(unsigned timeoutMs);

    // Workers alive / waiting in WorkerWait with no work signalled for them (for monitoring and tests).
    int64_t WorkerCount() const;
    int64_t IdleCount() const;

    struct State;

private:
    std::shared_ptr<State> m_state;  // this generation's shared state; replaced by Init and Shutdown
    CStr m_name;                     // given to every worker's start record
};

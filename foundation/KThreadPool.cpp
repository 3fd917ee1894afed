#include "foundation/KThreadPool.h"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/StartThreadHelper.h"

namespace {

// An unnamed process-private POSIX semaphore: lock-free when work is waiting,
// a futex sleep otherwise. A waiter first polls briefly (CPU pause, never a
// yield that a loaded machine would turn into scheduler delays), so a worker
// keeps up with a fast producer without a wake-up per piece of work.
class WorkSemaphore {
public:
    WorkSemaphore() { sem_init(&m_sem, 0, 0); }
    ~WorkSemaphore() { sem_destroy(&m_sem); }
    WorkSemaphore(const WorkSemaphore&) = delete;
    WorkSemaphore& operator=(const WorkSemaphore&) = delete;

    void Acquire() {
        for (int i = 0; i < kPolls; ++i) {
            if (sem_trywait(&m_sem) == 0) return;
            if (i < kPauses)
                __builtin_ia32_pause();
            else
                sched_yield();
        }
        while (sem_wait(&m_sem) != 0) {
        }
    }
    void Release(int64_t n = 1) {
        for (int64_t i = 0; i < n; ++i) sem_post(&m_sem);
    }

private:
    static constexpr int kPauses = 16;  // polls with a CPU pause
    static constexpr int kPolls = 28;   // then polls that yield the processor

    sem_t m_sem;  // the semaphore
};

}  // namespace

// Shared by the pool object and its workers; lives until the last of them lets go.
struct KThreadPool::State {
    WorkSemaphore work;                  // one post per signalled piece of work, one per worker at shutdown
    void* (*function)(void*) = nullptr;  // run by every worker
    int maximum = 0;                     // most workers the pool grows to
    std::atomic<int64_t> idle{0};        // workers blocked in WorkerWait minus posts none of them took yet
    std::atomic<int64_t> workers{0};     // workers alive
    void* argument = nullptr;            // passed to the worker function
    std::atomic<bool> stopping{false};   // set by Shutdown and the destructor
};

namespace {

constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

// The pool state of the calling worker thread, and whether it already counted itself gone.
thread_local KThreadPool::State* tWorkerState = nullptr;
thread_local bool tCountedGone = false;

// Start record of one worker: its own reference to the pool state.
struct WorkerStart {
    std::shared_ptr<KThreadPool::State> state;  // kept until the worker function returned
};

void* WorkerMain(void* raw) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(raw));
    const std::shared_ptr<KThreadPool::State> state = start->state;
    start.reset();
    tWorkerState = state.get();
    tCountedGone = false;
    void* result = nullptr;
    try {
        result = state->function(state->argument);
    } catch (...) {
        // The thread entry reports it; the count below must still be right.
        if (!tCountedGone) state->workers.fetch_sub(1);
        tWorkerState = nullptr;
        throw;
    }
    // A worker function that returned without being told to stop still leaves.
    if (!tCountedGone) state->workers.fetch_sub(1);
    tWorkerState = nullptr;
    return result;
}

// Wakes every live worker once.
void PostEach(KThreadPool::State& state) {
    const int64_t workers = state.workers.load();
    if (workers > 0) state.work.Release(workers);
}

}  // namespace

KThreadPool::KThreadPool(const char* name) : m_state(std::make_shared<State>()), m_name(name) {}

KThreadPool::~KThreadPool() {
    if (m_state->stopping.exchange(true)) return;
    PostEach(*m_state);
}

void KThreadPool::Init(int initial, int maximum, void* (*function)(void*), void* argument) {
    auto state = std::make_shared<State>();
    state->function = function;
    state->argument = argument;
    state->maximum = maximum;
    m_state = std::move(state);
    for (int i = 0; i < initial; ++i) CreateWorker();
}

void KThreadPool::CreateWorker() {
    State& state = *m_state;
    if (state.stopping.load() || !state.function) return;
    state.workers.fetch_add(1);
    auto start = std::make_unique<WorkerStart>();
    start->state = m_state;
    pthread_t thread;
    if (StartThreadHelper(m_name, &thread, nullptr, WorkerMain, start.get()) != 0) {
        state.workers.fetch_sub(1);
        return;
    }
    start.release();  // the worker owns it now
    pthread_detach(thread);
}

// The post below is claimed by one idle worker, so a burst of signals never
// counts the same idle worker twice; the claimed worker stays counted busy.
void KThreadPool::WorkerSignal() {
    State& state = *m_state;
    if (state.idle.fetch_sub(1) <= 0 && state.workers.load() < state.maximum) CreateWorker();
    state.work.Release();
}

bool KThreadPool::WorkerWait() {
    State* state = tWorkerState;
    if (!state || tCountedGone) return false;
    if (!state->stopping.load()) {
        state->idle.fetch_add(1);  // the signal that wakes this worker counts it busy again
        state->work.Acquire();
    }
    if (!state->stopping.load()) return true;
    state->workers.fetch_sub(1);
    tCountedGone = true;
    return false;
}

void KThreadPool::Shutdown(unsigned timeoutMs) {
    const std::shared_ptr<State> state = m_state;
    state->stopping.store(true);
    PostEach(*state);
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(timeoutMs);
    while (state->workers.load() > 0) {
        if (timeoutMs != 0 && std::chrono::steady_clock::now() - start >= limit) break;
        std::this_thread::sleep_for(kShutdownPoll);
    }
}

int64_t KThreadPool::WorkerCount() const { return m_state->workers.load(); }

int64_t KThreadPool::IdleCount() const { return std::max<int64_t>(m_state->idle.load(), 0); }

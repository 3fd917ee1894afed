#include "foundation/AsyncThread.h"

#include <cxxabi.h>
#include <sched.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <thread>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/StartThreadHelper.h"

namespace {

constexpr long kSleepStepMs = 250;

// Default attributes, with the priority raised by 2 only where the policy of the
// attributes allows it (SCHED_OTHER has a single priority, so nothing changes).
void RaisePriority(pthread_attr_t* attributes) {
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_attr_getschedpolicy(attributes, &policy) != 0) return;
    if (pthread_attr_getschedparam(attributes, &param) != 0) return;
    const int highest = sched_get_priority_max(policy);
    const int raised = std::min(param.sched_priority + 2, highest);
    if (highest < 0 || raised <= param.sched_priority) return;
    param.sched_priority = raised;
    pthread_attr_setschedparam(attributes, &param);
}

// Owns one set of creation attributes.
class ThreadAttributes {
public:
    ThreadAttributes() { m_ok = pthread_attr_init(&m_attr) == 0; }
    ~ThreadAttributes() {
        if (m_ok) pthread_attr_destroy(&m_attr);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    pthread_attr_t* Get() { return m_ok ? &m_attr : nullptr; }

private:
    pthread_attr_t m_attr;  // the attributes
    bool m_ok = false;      // m_attr was initialised
};

}  // namespace

AsyncThread::AsyncThread(const char* name) : m_name(name) {}

AsyncThread::~AsyncThread() {
    // A running body here means the subclass did not stop it in its own destructor.
    assert(!m_running.load() && "AsyncThread subclass must call ShutdownAndWait in its destructor");
    if (m_running.load()) AsyncThread::ShutdownAsyncThread();
    std::lock_guard<std::mutex> lock(m_startLock);
    JoinLocked();
}

void AsyncThread::ShutdownAsyncThread() { m_stopRequested.store(true); }

int AsyncThread::StartAsyncThread(bool raisePriority) {
    std::lock_guard<std::mutex> lock(m_startLock);
    if (m_running.load()) return 0;
    JoinLocked();  // a finished earlier run
    m_stopRequested.store(false);
    m_running.store(true);
    m_joinable = true;
    ThreadAttributes attributes;
    if (raisePriority && attributes.Get()) RaisePriority(attributes.Get());
    const int rc = StartThreadHelper(m_name, &m_thread, attributes.Get(), &AsyncThread::RunBody, this);
    if (rc != 0) {
        m_running.store(false);
        m_joinable = false;
    }
    return rc;
}

void AsyncThread::WaitForAsyncShutdown() {
    std::lock_guard<std::mutex> lock(m_startLock);
    JoinLocked();
}

void AsyncThread::JoinLocked() {
    if (!m_joinable) return;
    m_joinable = false;
    // The body stopping its own object leaves detached.
    JoinStartedThread(m_thread);
}

void AsyncThread::ShutdownAndWait() {
    ShutdownAsyncThread();
    WaitForAsyncShutdown();
}

void AsyncThread::BackgroundSleepMs(long ms) {
    for (long slept = 0; slept < ms && !m_stopRequested.load(); slept += kSleepStepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSleepStepMs));
}

void* AsyncThread::RunBody(void* raw) {
    auto* self = static_cast<AsyncThread*>(raw);
    try {
        self->ExecuteAsyncThread();
    } catch (abi::__forced_unwind&) {
        self->m_running.store(false);
        throw;
    } catch (...) {
        // Reported, never ending the process.
        try {
            ReportThreadFailure(self->m_name.GetString(), "Background operation failed");
        } catch (...) {
        }
    }
    self->m_running.store(false);
    return nullptr;
}

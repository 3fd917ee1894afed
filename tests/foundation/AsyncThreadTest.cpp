/*
 * Checks how background threads start, stop, sleep and report exceptions that escape their body.
 * Small thread classes supply bodies that sleep, throw or take jobs; the tests start them, use
 * Eventually to wait for a state the thread sets, and then stop or join them. The report tests
 * share a fixture whose hooks collect the events. Those are read under the hooks' mutex, because
 * reports come from other threads. A last table runs the same kind of failure through four ways of
 * starting a thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "RuntimeTestSupport.h"
#include "foundation/AsyncThread.h"
#include "foundation/KBackgroundWorker.h"
#include "foundation/KDException.h"
#include "foundation/KThreadPool.h"
#include "foundation/StartThreadHelper.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/DebugLogFixture.h"

namespace {

// A thread object whose body counts its runs and sleeps until stopped.
class SleepyThread : public AsyncThread {
public:
    SleepyThread() : AsyncThread("SleepyThread") {}
    // The thread is stopped here and not left to the base destructor: by then the members below
    // and the override of ExecuteAsyncThread would be gone while the body might still use them.
    ~SleepyThread() override { ShutdownAndWait(); }

    std::atomic<int> runs{0};
    std::atomic<bool> inside{false};
    // Not atomic, so it must be set before the thread starts. The default of 60 s is long enough
    // that a quick end can only come from a stop request.
    long sleepMs = 60000;

protected:
    void ExecuteAsyncThread() override {
        ++runs;
        // Set after the count, so a test that sees inside as true also sees the run already
        // counted.
        inside = true;
        BackgroundSleepMs(sleepMs);
    }
};

// A body that fails with the system's exception.
class FailingThread : public AsyncThread {
public:
    FailingThread() : AsyncThread("FailingThread") {}
    ~FailingThread() override { ShutdownAndWait(); }

protected:
    // The formatted message is "missing thing", but the report carries a fixed text; only the code
    // xFileNotFound comes through from the exception.
    void ExecuteAsyncThread() override { KD_THROW(xFileNotFound, "missing %s", "thing"); }
};

using Clock = std::chrono::steady_clock;

}  // namespace

TEST(AsyncThread, SecondStartWhileRunningCreatesNoSecondThread) {
    SleepyThread t;
    ASSERT_EQ(t.StartAsyncThread(false), 0);
    // Without this wait the second start could come before the body is entered, and the test would
    // not prove what happens while it runs.
    ASSERT_TRUE(Eventually([&] { return t.inside.load(); }));
    // A start on a running thread answers 0, the same as a real start, so only the run count can
    // show that no second body began.
    EXPECT_EQ(t.StartAsyncThread(false), 0);
    EXPECT_TRUE(t.AsyncThreadRunning());
    t.ShutdownAndWait();
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_FALSE(t.AsyncThreadRunning());
}

TEST(AsyncThread, StopIsNoticedWithinOneSleepStep) {
    SleepyThread t;
    ASSERT_EQ(t.StartAsyncThread(false), 0);
    ASSERT_TRUE(Eventually([&] { return t.inside.load(); }));
    // The clock starts once the body is at its sleep, so thread creation is not part of the
    // measured time.
    const auto start = Clock::now();
    t.ShutdownAndWait();
    EXPECT_LT(ElapsedMs(start), 1500);  // one 250 ms step plus scheduling, far below the 60 s sleep
    EXPECT_FALSE(t.AsyncThreadRunning());
}

TEST(AsyncThread, NeverStartedObjectStopsAtOnce) {
    SleepyThread t;
    const auto start = Clock::now();
    t.ShutdownAndWait();
    // Waiting again after the shutdown must return as well, although there was never a thread to
    // join.
    t.WaitForAsyncShutdown();
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(t.runs.load(), 0);
}

TEST(AsyncThread, RestartsAfterTheBodyReturned) {
    SleepyThread t;
    // With no sleep the body returns at once, which leaves the object stopped without any call to
    // ShutdownAndWait before the restart.
    t.sleepMs = 0;
    ASSERT_EQ(t.StartAsyncThread(false), 0);
    ASSERT_TRUE(Eventually([&] { return !t.AsyncThreadRunning(); }));
    ASSERT_EQ(t.StartAsyncThread(true), 0);  // the raised priority never fails the creation
    ASSERT_TRUE(Eventually([&] { return t.runs.load() == 2; }));
    t.ShutdownAndWait();
}

TEST(AsyncThread, SleepLastsWholeStepsAndZeroReturnsAtOnce) {
    SleepyThread t;  // used only for its sleep; never started
    // Sleeps are made of whole 250 ms steps, rounded up: 100 takes one step (250 ms) and 251 takes
    // two (500 ms), while 0 and -5 take none. The lower bounds leave 5 ms for clock differences,
    // and the upper ones leave room for a busy machine.
    const struct {
        long requestMs;
        long minMs;
        long maxMs;
    } cases[] = {{0, 0, 200}, {-5, 0, 200}, {100, 245, 1200}, {251, 495, 1500}};
    for (const auto& c : cases) {
        const auto start = Clock::now();
        t.BackgroundSleepMs(c.requestMs);
        const long took = ElapsedMs(start);
        EXPECT_GE(took, c.minMs) << c.requestMs;
        EXPECT_LE(took, c.maxMs) << c.requestMs;
    }
}

class AsyncThreadReports : public DebugLogTest {};

TEST_F(AsyncThreadReports, ExceptionInBodyIsReportedAndClearsRunning) {
    FailingThread t;
    ASSERT_EQ(t.StartAsyncThread(false), 0);
    // No stop is requested: the body ends by its own exception, and this call only waits for that
    // end. After it the report has been made, so the events can be checked without polling.
    t.WaitForAsyncShutdown();
    EXPECT_FALSE(t.AsyncThreadRunning());
    std::lock_guard<std::mutex> guard(hooks->mutex);
    ASSERT_EQ(hooks->events.size(), 1u);
    EXPECT_EQ(hooks->events[0].type, etError);
    EXPECT_EQ(hooks->events[0].code, xFileNotFound);
    EXPECT_EQ(hooks->events[0].text, "Background operation failed");
}

TEST_F(AsyncThreadReports, ExceptionReportIsSilentAtLevelOne) {
    // Set before the start because the report is made on the new thread. The body is the one that
    // gave an event in the test above, so an empty list here is due to the level.
    kelvorDebugLevel = 1;
    FailingThread t;
    ASSERT_EQ(t.StartAsyncThread(false), 0);
    t.WaitForAsyncShutdown();
    std::lock_guard<std::mutex> guard(hooks->mutex);
    EXPECT_TRUE(hooks->events.empty());
}

namespace {
// Writes 1 through the argument before throwing, so the caller can tell a function that failed
// from one that was never entered.
void* ThrowingFunction(void* arg) {
    *static_cast<int*>(arg) = 1;
    KD_THROW_MSG(xFailed, "thread function failed");
}
void* PlainFunction(void* arg) { return arg; }
// An int is not derived from std::exception, so only a catch-all handler can stop it before it
// ends the process.
void* ForeignThrow(void*) { throw 42; }
}  // namespace

TEST_F(AsyncThreadReports, ThreadEntryReportsKDExceptionAsError) {
    int reached = 0;
    pthread_t thread;
    ASSERT_EQ(StartThreadHelper("Thrower", &thread, nullptr, ThrowingFunction, &reached), 0);
    // Starts out non-null, so the null checked below must have been stored by pthread_join.
    void* result = reinterpret_cast<void*>(1);
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(result, nullptr);
    std::lock_guard<std::mutex> guard(hooks->mutex);
    ASSERT_EQ(hooks->events.size(), 1u);
    EXPECT_EQ(hooks->events[0].text, "Error");
}

TEST_F(AsyncThreadReports, ThreadEntryPassesResultAndReportsForeignExceptions) {
    int value = 7;
    pthread_t thread;
    ASSERT_EQ(StartThreadHelper("Plain", &thread, nullptr, PlainFunction, &value), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, &value);
    ASSERT_EQ(StartThreadHelper("Foreign", &thread, nullptr, ForeignThrow, nullptr), 0);
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, nullptr);
    std::lock_guard<std::mutex> guard(hooks->mutex);
    // The plain function ran first and reported nothing; the single event belongs to the foreign
    // exception, which has no code of its own and is reported as xFailed.
    ASSERT_EQ(hooks->events.size(), 1u);
    EXPECT_EQ(hooks->events[0].code, xFailed);
    EXPECT_EQ(hooks->events[0].text, "Error");
}

namespace {

void* RuntimeErrorFunction(void*) { throw std::runtime_error("boom"); }

class RuntimeErrorThread : public AsyncThread {
public:
    RuntimeErrorThread() : AsyncThread("RuntimeErrorThread") {}
    ~RuntimeErrorThread() override { ShutdownAndWait(); }

protected:
    void ExecuteAsyncThread() override { throw std::runtime_error("boom"); }
};

// The job inherits its list links from a template over its own type, so it can be queued without a
// separate node.
struct RuntimeErrorJob : KelvorListLinks<RuntimeErrorJob> {};

class RuntimeErrorWorker : public KBackgroundWorker<RuntimeErrorJob> {
public:
    RuntimeErrorWorker() : KBackgroundWorker<RuntimeErrorJob>("RuntimeErrorWorker") {}
    ~RuntimeErrorWorker() override { ShutdownAndWait(); }
    std::atomic<int> jobs{0};

protected:
    void DoWork(RuntimeErrorJob*) override {
        // The counter rises before the throw, so the failed first job is counted too. The second
        // job returns normally and brings the count to 2.
        if (++jobs == 1) throw std::runtime_error("boom");
    }
};

// Set by the pool function just before it throws and cleared by the case that uses it, so a
// repeated run does not see an old value.
std::atomic<bool> poolFailed{false};

void* RuntimeErrorPoolWorker(void*) {
    poolFailed = true;
    throw std::runtime_error("boom");
}

}  // namespace

// Each way a thread is started reports an exception of another type than
// KDException, and the process lives on.
TEST_F(AsyncThreadReports, EveryKindOfThreadReportsAnUnexpectedException) {
    // Each row starts a thread in its own way, makes it throw and names the expected text. Threads
    // started by function report "Error", those built on AsyncThread "Background operation
    // failed".
    const struct {
        const char* name;
        std::function<void()> run;
        const char* text;
    } cases[] = {
        {"thread entry",
         [] {
             pthread_t thread;
             ASSERT_EQ(StartThreadHelper("Thrower", &thread, nullptr, RuntimeErrorFunction, nullptr), 0);
             pthread_join(thread, nullptr);
         },
         "Error"},
        {"thread object",
         [] {
             RuntimeErrorThread t;
             ASSERT_EQ(t.StartAsyncThread(false), 0);
             t.WaitForAsyncShutdown();
             EXPECT_FALSE(t.AsyncThreadRunning());
         },
         "Background operation failed"},
        {"background worker",
         [] {
             RuntimeErrorWorker worker;
             ASSERT_EQ(worker.StartAsyncThread(false), 0);
             worker.AddJob(new RuntimeErrorJob);
             worker.AddJob(new RuntimeErrorJob);
             // Draining comes before the count is read: both jobs must have been taken, or the
             // check for 2 could run too early.
             ASSERT_TRUE(worker.PauseAndDrain(30));  // the failed job did not stop the queue
             worker.UnpauseQueue();
             EXPECT_EQ(worker.jobs.load(), 2);
         },
         "Background operation failed"},
        {"pool worker",
         [] {
             poolFailed = false;
             KThreadPool pool("ThrowingPool");
             pool.Init(1, 1, RuntimeErrorPoolWorker, nullptr);
             // A worker count of 0 alone could also mean that the worker has not started yet.
             // Together with poolFailed it means that the worker ran, threw and left the pool.
             ASSERT_TRUE(Eventually([&] { return poolFailed.load() && pool.WorkerCount() == 0; }));
         },
         "Error"},
    };
    for (const auto& c : cases) {
        {
            // The inner scope releases the mutex before the case runs. If it were still held, the
            // polling below would lock the same non-recursive mutex a second time.
            std::lock_guard<std::mutex> guard(hooks->mutex);
            hooks->events.clear();
        }
        // A failed ASSERT inside the lambda returns from the lambda only, so the loop goes on to
        // the checks below.
        c.run();
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> guard(hooks->mutex);
            return !hooks->events.empty();
        })) << c.name;
        std::lock_guard<std::mutex> guard(hooks->mutex);
        ASSERT_EQ(hooks->events.size(), 1u) << c.name;
        EXPECT_EQ(hooks->events[0].code, xFailed) << c.name;
        EXPECT_EQ(hooks->events[0].text, c.text) << c.name;
    }
}

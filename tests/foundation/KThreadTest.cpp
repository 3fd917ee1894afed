// The owned thread: named, joined by its owner, and whatever its function
// throws is reported and handed to the failure function instead of ending the
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KThread.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestThreads.h"
#include "tests/support/shared/DebugLogFixture.h"

// The flag release keeps the thread alive for as long as the test needs to observe it, and ran
// records that its function got to the end. Both are declared outside the inner block, so they
// outlive the thread that refers to them.
TEST(KThread, RunsUnderItsNameAndTheOwnerJoinsIt) {
    const int baseline = ThreadBaseline();
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
    {
        // The closing brace of this block runs the destructor, which must wait for the function.
        // Without that wait ran could still be false below and the name could still be counted.
        KThread thread("KThreadNamed", [&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran = true;
        });
        EXPECT_TRUE(thread.Joinable());
        // The count is polled because a new thread may take a moment to appear under its name. It
        // cannot vanish again meanwhile, since release is still false.
        ASSERT_TRUE(Eventually([] { return ThreadsNamed("KThreadNamed") == 1; }));
        release = true;
    }
    EXPECT_TRUE(ran.load());  // the destructor waited for the function
    EXPECT_EQ(ThreadsNamed("KThreadNamed"), 0);
    EXPECT_EQ(ProcSelfEntries("task"), baseline);
}

TEST(KThread, MovingAThreadInJoinsTheOneBefore) {
    std::atomic<int> finished{0};
    // The sleep makes it likely that the first thread is still running when the assignment below
    // replaces it, so the assignment really has to wait.
    KThread slot("KThreadFirst", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
    });
    slot = KThread("KThreadSecond", [&] { ++finished; });
    // The count is 1 or 2 here: the first thread has finished, while the second may or may not
    // have run yet. Only after Join is 2 certain.
    EXPECT_GE(finished.load(), 1);  // the first was joined before the second took its place
    slot.Join();
    EXPECT_FALSE(slot.Joinable());
    EXPECT_EQ(finished.load(), 2);
    KThread empty;
    EXPECT_FALSE(empty.Joinable());
    empty.Join();  // nothing to wait for
}

TEST(KThread, AThreadThatDropsItsOwnObjectLeavesDetached) {
    const int baseline = ThreadBaseline();
    // The lambda holds its own share of the optional, so the place the thread object lives in is
    // shared between the test and the running function.
    auto self = std::make_shared<std::optional<KThread>>();
    std::atomic<bool> placed{false};
    std::atomic<bool> dropped{false};
    // The thread may start before emplace has returned. It waits for placed, so that reset never
    // meets an optional that is still being filled.
    self->emplace("KThreadSelf", [self, &placed, &dropped] {
        while (!placed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self->reset();  // would join itself
        dropped = true;
    });
    placed = true;
    ASSERT_TRUE(Eventually([&] { return dropped.load(); }));
    // Setting dropped is not yet the end of the thread, and no object is left to join it. The task
    // count is therefore polled until it is back at the baseline.
    EXPECT_TRUE(Eventually([&] { return ProcSelfEntries("task") == baseline; }));
}

class KThreadFailures : public DebugLogTest {
protected:
    // Runs thrower on a thread named "KThreadFails"; the failure handed on, if any.
    std::optional<KDException> FailureOf(const std::function<void()>& thrower) {
        std::optional<KDException> failure;
        {
            // Leaving the block joins the thread, so the failure function has finished with
            // failure before it is read and returned. That is why the optional needs no lock.
            KThread thread("KThreadFails", thrower, [&](const KDException& e) { failure = e; });
        }
        return failure;
    }
};

TEST_F(KThreadFailures, EveryExceptionIsReportedAndEndsTheOperationFailed) {
    // A KDException keeps its own code and message. Anything else becomes xFailed with a text that
    // names the thread, plus what() where there is one. bad_alloc is also a std::exception but has
    // a wording of its own, and an int carries no text.
    const struct {
        const char* name;
        std::function<void()> thrower;
        KDExceptionCode code;
        const char* message;
    } cases[] = {
        {"KDException", [] { KD_THROW_MSG(xFileNotFound, "no such file"); }, xFileNotFound, "no such file"},
        {"runtime_error", [] { throw std::runtime_error("boom"); }, xFailed,
         "Unexpected exception in the thread KThreadFails: boom"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, xFailed, "Out of memory in the thread KThreadFails"},
        {"foreign", [] { throw 42; }, xFailed, "Unexpected exception in the thread KThreadFails"},
    };
    const int baseline = ThreadBaseline();
    for (const auto& c : cases) {
        {
            // Events of the previous case are dropped so that the size check counts one case
            // alone. The inner block gives the mutex back before the next thread runs and reports.
            std::lock_guard<std::mutex> guard(hooks->mutex);
            hooks->events.clear();
        }
        const std::optional<KDException> failure = FailureOf(c.thrower);
        ASSERT_TRUE(failure.has_value()) << c.name;
        EXPECT_EQ(failure->code, c.code) << c.name;
        EXPECT_STREQ(failure->message.GetString(), c.message) << c.name;
        std::lock_guard<std::mutex> guard(hooks->mutex);
        ASSERT_EQ(hooks->events.size(), 1u) << c.name;
        EXPECT_EQ(hooks->events[0].type, etError) << c.name;
        EXPECT_EQ(hooks->events[0].code, c.code) << c.name;
        EXPECT_EQ(hooks->events[0].text, "Error") << c.name;
    }
    EXPECT_EQ(ProcSelfEntries("task"), baseline);
}

TEST_F(KThreadFailures, AFunctionThatEndsNormallyIsNoFailure) {
    EXPECT_FALSE(FailureOf([] {}).has_value());
    std::lock_guard<std::mutex> guard(hooks->mutex);
    EXPECT_TRUE(hooks->events.empty());
}

TEST_F(KThreadFailures, AFailingFailureFunctionIsReportedToo) {
    {
        // Two events are expected: one for the exception of the thread function, and one for the
        // exception its failure function throws while handling it.
        KThread thread(
            "KThreadFails", [] { throw std::runtime_error("first"); },
            [](const KDException&) { throw std::runtime_error("second"); });
    }
    std::lock_guard<std::mutex> guard(hooks->mutex);
    EXPECT_EQ(hooks->events.size(), 2u);
}

// Locks, semaphores, condition, atomic counters and the clock's 32-bit tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "foundation/KAtomic.h"
#include "foundation/KConditionMutex.h"
#include "foundation/KCryptoThreads.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KRWLock.h"
#include "foundation/KSemaphore.h"
#include "foundation/KThreadId.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The attempt needs a thread of its own, because the mutex is recursive and its owner would
// succeed. A lock that was taken is released by the thread that took it, and get() waits for the
// answer, so the probe leaves the mutex as it found it.
bool TryLockFromAnotherThread(KFastMutex& m) {
    return std::async(std::launch::async,
                      [&m] {
                          const bool taken = m.TryLock();
                          if (taken) m.Unlock();
                          return taken;
                      })
        .get();
}

TEST(KFastMutex, RecursiveLockingNeedsAsManyUnlocks) {
    KFastMutex m;
    m.Lock();
    EXPECT_TRUE(m.TryLock()) << "the owner takes it again";
    // Lock and TryLock made two acquisitions, so this Unlock leaves one outstanding.
    m.Unlock();
    EXPECT_FALSE(TryLockFromAnotherThread(m)) << "still held once";
    m.Unlock();
    EXPECT_TRUE(TryLockFromAnotherThread(m));
    {
        KAutoMutex outer(&m);
        // The second guard on the same thread must not deadlock. Both unlock at the end of the
        // block, which brings the count back to zero.
        KAutoMutex inner(&m);
        EXPECT_FALSE(TryLockFromAnotherThread(m));
    }
    EXPECT_TRUE(TryLockFromAnotherThread(m));
    // A guard over a null pointer has nothing to lock, and must also get through its destructor.
    KAutoMutex none(nullptr);
}

TEST(KFastMutex, SerialisesIncrements) {
    KFastMutex m;
    // A plain long on purpose: 8 threads times 10000 increments reach 80000 reliably only if the
    // mutex serialises them.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                KAutoMutex g(&m);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(KSemaphore, TimedWaits) {
    const struct {
        unsigned initial;
        int ms;
        bool taken;
        long minElapsedMs;
    } cases[] = {{0, 0, false, 0}, {1, 0, true, 0}, {0, 150, false, 150}, {2, 150, true, 0}, {0, -5, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        KSemaphore s(c.initial);
        const auto start = Clock::now();
        EXPECT_EQ(s.TimedWait(c.ms), c.taken);
        const long elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        EXPECT_GE(elapsed, c.minElapsedMs);
        // A unit that is already there must be taken without sitting out the timeout: {2, 150} has
        // to finish in under 100 ms, while {0, 150} must last the full 150 ms.
        if (c.taken) {
            EXPECT_LT(elapsed, 100);
        }
    }
}

TEST(KSemaphore, PostWakesAWaiterEarly) {
    KSemaphore s(0);
    auto waiter = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        // The timeout is far above the 5 second bound checked below, so a short wait can be told
        // apart from one that expired.
        const bool ok = s.TimedWait(10000);
        return std::make_pair(ok, Clock::now() - start);
    });
    // Gives the waiter time to block first. If the post came earlier, the wait would find a unit
    // ready and no wake-up would be tested.
    std::this_thread::sleep_for(milliseconds(50));
    s.Post(1);
    const auto [ok, elapsed] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(KSemaphore, PostThreeLetsThreeWaitersThrough) {
    KSemaphore s(0);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    // Four waiters compete for three units, so one of them runs into its 1.5 second timeout before
    // the joins finish.
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (s.TimedWait(1500)) ++through;
        });
    }
    std::this_thread::sleep_for(milliseconds(50));
    s.Post(3);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(through.load(), 3);
    // The three successful waits used up the three units, so nothing may be left over.
    EXPECT_FALSE(s.TryWait());
    s.Post();
    EXPECT_TRUE(s.TryWait());
    s.Post(1);
    // Would block for good if the unit posted just before were lost.
    s.Wait();
}

TEST(KConditionMutex, WaitTimesOutWithoutSignalAndWakesOnSignal) {
    KConditionMutex c;
    c.LockCondition();
    const auto start = Clock::now();
    EXPECT_FALSE(c.Wait(1));
    // Wait counts in whole seconds; the bound allows 10 ms of slack.
    EXPECT_GE(Clock::now() - start, milliseconds(990));
    const auto past = Clock::now();
    EXPECT_FALSE(c.Wait(-3));
    EXPECT_LT(Clock::now() - past, milliseconds(500)) << "a negative time does not wait";
    c.UnlockCondition();

    // A signal sent before anyone waits is lost, as with any condition variable.
    c.Signal();
    // The lock is held from before the signaller starts until Wait gives it up. The signaller can
    // see the flag early, but then blocks in LockCondition, so its signal cannot come before the
    // wait and get lost.
    c.LockCondition();
    std::atomic<bool> waiting{false};
    auto signaller = std::async(std::launch::async, [&] {
        while (!waiting) std::this_thread::sleep_for(milliseconds(1));
        c.LockCondition();  // acquired only once the waiter sleeps in Wait
        c.Signal();
        c.UnlockCondition();
    });
    waiting = true;
    EXPECT_TRUE(c.Wait(10));
    c.UnlockCondition();
    signaller.get();
}

TEST(KRWLock, ReadersShareWritersExclude) {
    KRWLock l;
    l.ReadLock();
    // The second reader releases its own share, so that just the first read lock stands against
    // the writer below.
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    const bool ok = l.TryReadLock();
                    if (ok) l.Unlock();
                    return ok;
                }).get());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return l.TryWriteLock(); }).get());
    l.Unlock();
    // Succeeds only if both read locks have really been released.
    EXPECT_TRUE(l.TryWriteLock());
    l.Unlock();
}

TEST(KAtomic, CountersReturnTheNewValueBeyond32Bits) {
    // This is 2^32 - 1, so the increment has to carry into the upper half; a 32-bit counter would
    // wrap to 0.
    long c = 4294967295L;
    EXPECT_EQ(InterlockedIncrement(&c), 4294967296L);
    EXPECT_EQ(InterlockedDecrement(&c), 4294967295L);
    long zero = 0;
    // Returns the value after the decrement, -1, not the 0 that was there before.
    EXPECT_EQ(InterlockedDecrement(&zero), -1);

    long shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) InterlockedIncrement(&shared);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared, 80000);
}

TEST(KDClockTick, AdvancesAndDifferencesSurviveTheWrap) {
    KDClock& clock = *KDClock::System();
    const uint32_t a = clock.TickMs();
    std::this_thread::sleep_for(milliseconds(20));
    const uint32_t b = clock.TickMs();
    // Unsigned subtraction gives the right distance even if the tick wraps between the two
    // readings.
    EXPECT_GE(static_cast<uint32_t>(b - a), 20u);
    EXPECT_LT(static_cast<uint32_t>(b - a), 5000u);
    // From 0xFFFFFFF0 it is 16 steps to the wrap and 16 more to 0x10, together 0x20.
    const uint32_t beforeWrap = 0xFFFFFFF0u, afterWrap = 0x10u;
    EXPECT_EQ(static_cast<uint32_t>(afterWrap - beforeWrap), 0x20u);
}

TEST(KThreadId, DiffersBetweenThreads) {
    const pid_t mine = GetCurrentThreadId();
    EXPECT_GT(mine, 0);
    EXPECT_EQ(mine, GetCurrentThreadId());
    // The calling thread is still alive while the other one runs, so the two cannot share an id.
    EXPECT_NE(std::async(std::launch::async, [] { return GetCurrentThreadId(); }).get(), mine);
    CRYPTO_thread_setup();
    CRYPTO_thread_cleanup();
    // A repeated cleanup must do no harm.
    CRYPTO_thread_cleanup();
}

}  // namespace

#pragma once
// KDFakeClock: the clock of every test. Time stands still until the test
// moves it; nothing here reads the real clock except the bounded real-time
// waits of the handshakes below and the wall time of WithRealDates.
//
// Sleeps, in one of two modes:
// - Block (the default): a sleeper waits until the test has moved the clock to
//   its deadline (AdvanceMs, RunForMs) or its stop request answers true. Tests
//   with threads use it together with WaitForSleepers, so they act on events
//   (a thread has reached its wait) rather than on real time.
// - Advance: a sleep moves the clock forward by the time asked for and
//   returns at once. For code that sleeps on the test's own thread (a rate
//   limiter, a retry loop): the waits cost no real time.
// Every sleep is recorded in either mode (Sleeps).
//
// The wall time and the local minute of the day move with the monotonic
// time; they start at 1700000000 (14 Nov 2023 22:13:20 UTC) and at noon.
//
// Thread safety: every call may come from any thread.
// Failures: a handshake that times out (30 s of real time) adds a test
// failure and answers false.

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/KDClock.h"

class KDFakeClock : public KDClock {
public:
    enum class SleepMode { Block, Advance };

    explicit KDFakeClock(SleepMode mode = SleepMode::Block, int64_t startMs = 1'000'000);
    // Advance mode with the wall time starting at wallTime.
    static std::shared_ptr<KDFakeClock> AdvancingFrom(time_t wallTime);
    // Advance mode whose wall time is the real one: for requests to a real
    // store, which checks the dates it is sent against its own clock, when the
    // pauses between attempts should cost no time.
    static std::shared_ptr<KDFakeClock> WithRealDates();

    int64_t MonotonicMs() override;
    time_t WallTime() override;
    int LocalMinuteOfDay() override;

    void SetSleepMode(SleepMode mode);

    // Moves the clock forward by ms at once and wakes the sleepers now due.
    void AdvanceMs(int64_t ms);
    // Moves the clock forward by ms one sleeper's deadline at a time. Before
    // each step it waits until at least one thread sleeps and none is due, so
    // a thread's periodic work happens at exactly the times it asked for.
    bool RunForMs(int64_t ms);
    // Waits until at least count threads sleep on this clock and none of them
    // is due.
    bool WaitForSleepers(size_t count);
    bool WaitUntilSettled() { return WaitForSleepers(1); }

    int64_t NowMs() { return MonotonicMs(); }
    // The wall time from now on (seconds since 1970).
    void SetWallTime(time_t seconds);
    // The local minute of the day from now on (0 to 1439).
    void SetMinuteOfDay(int minute);

    // Every sleep asked for, in order (milliseconds).
    std::vector<int64_t> Sleeps();
    void ClearSleeps();

protected:
    bool Sleep(int64_t ms, const std::function<bool()>& stopRequested) override;

private:
    bool BlockLocked(std::unique_lock<std::mutex>& guard, int64_t ms, const std::function<bool()>& stopRequested);
    bool WaitForSleepersLocked(std::unique_lock<std::mutex>& guard, size_t count);

    std::mutex lock_;                   // guards every field below
    std::condition_variable changed_;   // signalled when the time or the sleepers change
    SleepMode mode_;                    // what a sleep does
    int64_t nowMs_;                     // the monotonic time
    time_t wallBase_ = 1700000000;      // the wall time at wallBaseMs_
    int64_t wallBaseMs_;                // monotonic time at which wallBase_ was set
    int minuteBase_ = 720;              // the local minute of the day at minuteBaseMs_
    int64_t minuteBaseMs_;              // monotonic time at which minuteBase_ was set
    bool realDates_ = false;            // WallTime reads the real clock
    std::multiset<int64_t> deadlines_;  // deadlines of the threads asleep (Block)
    std::vector<int64_t> sleeps_;       // every sleep asked for, in order
};

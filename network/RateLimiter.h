#pragma once
// RateLimiter: one direction's bandwidth cap, a sliding byte budget over a
// 10-second window cut into 20 slots of 500 ms, optionally applied only inside
// a daily time window (local wall-clock minutes, both ends inclusive, and a
// window may run across midnight).
//
// Budgets from a rate of R bytes per second: window 10 x R, slot 10 x R / 20,
// burst slot x 1.37 (what one slot may take at once). They are kept in 64 bits;
// a negative rate means no limit, and a rate too small for a one-byte slot
// budget is raised to one byte per slot, so a waiting call always ends.
//
// Thread safety: every call may come from any thread. lock_ guards the
// window; WaitFor holds it across its sleeps, so waiting transfers of one
// direction are served one after the other. IsLimiting reads the rate and the
// time window without the lock (atomics).
// Failures: none.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/KDClock.h"

class ConfigRateLimit;

class RateLimiter {
public:
    static constexpr int SlotCount = 20;
    static constexpr uint32_t SlotMs = 500;
    static constexpr uint32_t WindowMs = SlotCount * SlotMs;
    static constexpr double BurstFactor = 1.37;

    // No limit at first.
    explicit RateLimiter(std::shared_ptr<KDClock> clock = KDClock::System());
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // "enableLimit" on: rateLimit kilobits (1024 bits) per second, the time
    // window when "limitTimeRange" is on; off: no limit.
    void SetRateLimitConfig(const ConfigRateLimit& config);
    // Stores the rate, its budgets and the time window; the bytes already
    // charged to the window stay.
    void SetRateLimit(int bytesPerSecond, bool scheduled, int startMinute, int endMinute);

    // Whether the limit applies now.
    bool IsLimiting() const;

    // Blocks until bytes fit the budget and charges them. Without partial the
    // whole amount is charged and returned. With partial the call returns as
    // soon as the budget grants part of it: it charges and returns that part,
    // and the caller moves only that many bytes now. 0 or fewer bytes return
    // at once.
    int WaitFor(int bytes, bool partial);

    // Moves the window to the current time; sleepMs receives the time left in
    // the current slot (1 to 500).
    void UpdateByteCounts(int& sleepMs);

    // Read-outs (tests, status).
    int GetRate() const { return rate_.load(); }
    int64_t GetWindowBudget() const;
    int64_t GetSlotBudget() const;
    int64_t GetBurst() const;
    int64_t GetWindowTotal() const;

private:
    void UpdateByteCountsLocked(int& sleepMs);  // REQUIRES lock_
    // The fit test and the grant of one pass of WaitFor.
    bool FitsLocked(int64_t remaining) const;  // REQUIRES lock_
    int64_t GrantLocked(int64_t remaining);    // REQUIRES lock_
    void ChargeLocked(int64_t bytes);          // REQUIRES lock_
    void ClearWindowLocked();                  // REQUIRES lock_

    const std::shared_ptr<KDClock> clock_;  // time source
    mutable std::mutex lock_;               // guards the budgets and the window below
    std::atomic<int> rate_{0};              // bytes per second; 0 means no limit
    std::atomic<bool> scheduled_{false};    // the limit applies only inside the daily window
    std::atomic<int> startMinute_{0};       // minute of the local day opening the window
    std::atomic<int> endMinute_{0};         // minute of the local day closing it (inclusive)
    int64_t windowBudget_ = 0;              // bytes allowed in the 10-second window
    int64_t slotBudget_ = 0;                // bytes granted per 500 ms slot while waiting
    int64_t burst_ = 0;                     // bytes one slot may take at once
    int64_t slots_[SlotCount] = {};         // bytes charged to each slot of the window
    int currentSlot_ = 0;                   // index of the slot being filled
    int64_t windowTotal_ = 0;               // sum of slots_
    uint32_t lastTick_;                     // tick of the last window update
    uint32_t startTick_;                    // tick from which slots are counted
};

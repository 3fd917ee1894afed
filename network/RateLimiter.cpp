#include "network/RateLimiter.h"

#include <algorithm>

#include "configuration/ConfigRateLimit.h"

RateLimiter::RateLimiter(std::shared_ptr<KDClock> clock) : clock_(std::move(clock)) {
    lastTick_ = startTick_ = clock_->TickMs();
}

void RateLimiter::SetRateLimitConfig(const ConfigRateLimit& config) {
    if (!config.enableLimit.Get()) {
        SetRateLimit(0, false, 0, 0);
        return;
    }
    const int64_t bytes = int64_t(config.rateLimit.Get()) * 1024 / 8;
    SetRateLimit(int(std::clamp<int64_t>(bytes, INT32_MIN, INT32_MAX)), config.limitTimeRange.Get(),
                 config.startTime.Get(), config.endTime.Get());
}

void RateLimiter::SetRateLimit(int bytesPerSecond, bool scheduled, int startMinute, int endMinute) {
    std::lock_guard<std::mutex> lock(lock_);
    const int rate = std::max(bytesPerSecond, 0);
    if (rate > 0) {
        const int64_t window = int64_t(rate) * (WindowMs / 1000);
        slotBudget_ = std::max<int64_t>(window / SlotCount, 1);
        burst_ = std::max(slotBudget_, int64_t(double(slotBudget_) * BurstFactor));
        windowBudget_ = std::max(window, burst_);
    }
    scheduled_.store(scheduled);
    startMinute_.store(startMinute);
    endMinute_.store(endMinute);
    rate_.store(rate);
}

bool RateLimiter::IsLimiting() const {
    if (rate_.load() == 0) return false;
    if (!scheduled_.load()) return true;
    const int m = clock_->LocalMinuteOfDay();
    const int start = startMinute_.load();
    const int end = endMinute_.load();
    if (start <= end) return start <= m && m <= end;
    return m >= start || m <= end;
}

int64_t RateLimiter::GetWindowBudget() const {
    std::lock_guard<std::mutex> lock(lock_);
    return windowBudget_;
}

int64_t RateLimiter::GetSlotBudget() const {
    std::lock_guard<std::mutex> lock(lock_);
    return slotBudget_;
}

int64_t RateLimiter::GetBurst() const {
    std::lock_guard<std::mutex> lock(lock_);
    return burst_;
}

int64_t RateLimiter::GetWindowTotal() const {
    std::lock_guard<std::mutex> lock(lock_);
    return windowTotal_;
}

void RateLimiter::ClearWindowLocked() {
    std::fill(std::begin(slots_), std::end(slots_), 0);
    windowTotal_ = 0;
}

void RateLimiter::UpdateByteCounts(int& sleepMs) {
    std::lock_guard<std::mutex> lock(lock_);
    UpdateByteCountsLocked(sleepMs);
}

void RateLimiter::UpdateByteCountsLocked(int& sleepMs) {
    const uint32_t now = clock_->TickMs();
    // A wrapped tick counter restarts the counting just behind now.
    if (now < startTick_) startTick_ = now - 1000;
    if (now < lastTick_) lastTick_ = now - 1000;

    const uint32_t sinceStart = now - startTick_;
    sleepMs = int(SlotMs - sinceStart % SlotMs);
    const int slot = int((sinceStart / SlotMs) % SlotCount);
    // Whole slots passed since the last update; a full turn of the ring can
    // pass in less than the window's length when the two ticks sit at
    // opposite ends of their slots.
    const uint32_t slotsPassed = sinceStart / SlotMs - (lastTick_ - startTick_) / SlotMs;
    if (now - lastTick_ >= WindowMs || slotsPassed >= uint32_t(SlotCount)) {
        ClearWindowLocked();
    } else {
        for (int s = currentSlot_; s != slot;) {
            s = (s + 1) % SlotCount;
            windowTotal_ -= slots_[s];
            slots_[s] = 0;
        }
    }
    currentSlot_ = slot;
    lastTick_ = now;
}

bool RateLimiter::FitsLocked(int64_t remaining) const {
    return slots_[currentSlot_] + remaining <= burst_ && windowTotal_ + remaining <= windowBudget_;
}

int64_t RateLimiter::GrantLocked(int64_t remaining) {
    // A part is held to the window's budget as well as the slot's: a caller
    // that keeps asking would otherwise draw a slot's budget beyond a full
    // window in every slot.
    const int64_t room = std::min(slotBudget_ - slots_[currentSlot_], windowBudget_ - windowTotal_);
    const int64_t grant = std::min(remaining, room);
    if (grant > 0) ChargeLocked(grant);
    return std::max<int64_t>(grant, 0);
}

void RateLimiter::ChargeLocked(int64_t bytes) {
    slots_[currentSlot_] += bytes;
    windowTotal_ += bytes;
}

int RateLimiter::WaitFor(int bytes, bool partial) {
    if (bytes <= 0 || !IsLimiting()) return bytes;
    std::lock_guard<std::mutex> lock(lock_);
    int64_t remaining = bytes;
    for (;;) {
        int sleepMs = 0;
        UpdateByteCountsLocked(sleepMs);
        if (FitsLocked(remaining)) break;
        const int64_t grant = GrantLocked(remaining);
        remaining -= grant;
        // The caller moves only what was granted, so only that is charged.
        if (partial && grant > 0) return int(grant);
        clock_->SleepMs(sleepMs);
        if (!IsLimiting()) break;
    }
    ChargeLocked(remaining);
    return partial ? int(remaining) : bytes;
}

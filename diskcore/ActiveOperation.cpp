/*
 * Keeps the record of one operation, which joins its owner's list once start time and id are set
 * and leaves it in the destructor. The working thread advances the progress, while another thread
 * may set the cancel flag. That flag takes effect when the idle callback next runs and throws.
 */
#include "diskcore/ActiveOperation.h"

#include "diskcore/OperationCipher.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"

std::atomic<uint32_t> ActiveOperation::operationIDIndex{1};

namespace {

KDClock* ClockOrSystem(KDClock* clock) {
    if (clock) return clock;
    // The static pointer keeps the system clock alive, so the raw pointer handed out stays valid.
    static const std::shared_ptr<KDClock> systemClock = KDClock::System();
    return systemClock.get();
}

}  // namespace

ActiveOperation::ActiveOperation(ActiveOperationList* owner, OperationType kind, const char* text, KDClock* clock)
    : type(kind), path(text), clock_(ClockOrSystem(clock)) {
    startTime = static_cast<int64_t>(clock_->WallTime());
    id = AllocateOperationID();
    if (owner) {
        owner->PutRear(this);
        list = owner;
    }
}

ActiveOperation::~ActiveOperation() {
    if (list) list->Remove(this);
}

// fetch_add answers the value before the addition, hence the + 1. Relaxed order is enough, as ids
// only need to differ.
uint32_t ActiveOperation::AllocateOperationID() { return operationIDIndex.fetch_add(1, std::memory_order_relaxed) + 1; }

void ActiveOperation::ChangeOpType(OperationType newType) {
    type = newType;
    id = AllocateOperationID();
    startTime = static_cast<int64_t>(clock_->WallTime());
    // The next uploaded byte starts a new digest.
    md5.Reset();
}

void ActiveOperation::SetProgress(int64_t newProgress, int64_t max) {
    progress.store(newProgress, std::memory_order_relaxed);
    if (max != -1) maxProgress.store(max, std::memory_order_relaxed);
}

void ActiveOperation::ReportProgress(int64_t delta, int64_t max) {
    progress.fetch_add(delta, std::memory_order_relaxed);
    if (max != -1) maxProgress.store(max, std::memory_order_relaxed);
}

uint32_t ActiveOperation::ElapsedTime() const {
    const int64_t now = static_cast<int64_t>(clock_->WallTime());
    // Without the test, a clock set back by 10 seconds would give 4294967286.
    return now > startTime ? static_cast<uint32_t>(now - startTime) : 0;
}

int OnActiveOperationIdle(void* operation) {
    auto* op = static_cast<ActiveOperation*>(operation);
    if (op && op->cancelled.load(std::memory_order_relaxed)) KD_THROW_MSG(xOperationAborted, "");
    return 0;
}

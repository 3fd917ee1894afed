/*
 * Holds a database transaction open from construction until Finish or destruction, replacing it by
 * a fresh one at every commit in between. The flag open_ changes only after the database call has
 * succeeded. A commit that throws therefore leaves it set, and the destructor tries once more.
 */
#include "backup/SyncRowBatch.h"

#include "backup/SyncDB.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"

SyncRowBatch::SyncRowBatch(SyncDB& db, KDClock& clock) : db_(db), clock_(clock) { Open(); }

SyncRowBatch::~SyncRowBatch() {
    if (!open_) return;
    try {
        // Rolls back when the commit throws, as Dismiss is then not reached.
        KScopeGuard rollback([this] { db_.RollbackTransaction(); });
        db_.CommitTransactionWithRetry();
        rollback.Dismiss();
    } catch (...) {
        // A destructor lets nothing out.
        if (kelvorDebugLevel.load() > 1)
            ExternDebugPrintCurrentException(etError, "a batch of sync rows", "Sync: Failed to commit rows");
    }
}

void SyncRowBatch::Open() {
    db_.BeginTransactionWithRetry();
    open_ = true;
    items_ = 0;
    openedMs_ = clock_.MonotonicMs();
}

void SyncRowBatch::ItemDone() {
    ++items_;
    if (items_ >= kMaxRows || clock_.MonotonicMs() - openedMs_ >= kMaxMs) Commit();
}

void SyncRowBatch::Commit() {
    CommitOpen();
    Open();
}

void SyncRowBatch::Finish() { CommitOpen(); }

void SyncRowBatch::CommitOpen() {
    if (!open_) return;
    db_.CommitTransactionWithRetry();
    open_ = false;
}

#pragma once
// SyncRowBatch: the sync database rows that a run's transfers write, kept in
// one open transaction and committed together, so a run of many small files
// pays for a few commits rather than two per file.
//
// Durability: a row is only ever written after its transfer finished, so a
// committed row never claims more than the remote side holds. A crash loses
// at most the rows of the open batch; the next run then finds those items
// alike on both sides (same time and size) and writes their rows again, so
// nothing is transferred twice or deleted for it.
//
// A batch is committed after kMaxRows items, when kMaxMs have passed since
// it was opened (checked after each item), and by Commit, which opens the
// next batch at once so the caller's next rows join it. Finish commits the
// last batch; one still open when the object ends (an exception left the
// phase) is committed then. A long wait within one item (a file still
// being written, the service offline) delays the commit by that wait only.
//
// Ownership: borrows the database and the clock, which outlive it.
// Thread safety: the sync thread only, like the run that owns it.
// Failures: the constructor, ItemDone, Commit and Finish raise the database's
// KDException after its retries. The destructor raises nothing: a commit
// that fails there is rolled back (the lost rows are re-derived as above).
#include <cstdint>

class KDClock;
class SyncDB;

class SyncRowBatch {
public:
    static constexpr int kMaxRows = 200;
    static constexpr int64_t kMaxMs = 2000;

    SyncRowBatch(SyncDB& db, KDClock& clock);
    ~SyncRowBatch();
    SyncRowBatch(const SyncRowBatch&) = delete;
    SyncRowBatch& operator=(const SyncRowBatch&) = delete;

    // One item is done (its rows are written): commits when the batch is full or old.
    void ItemDone();
    // Commits the open batch now and opens the next.
    void Commit();
    // Commits the open batch and opens none.
    void Finish();

private:
    void Open();
    void CommitOpen();

    SyncDB& db_;            // the folder's database
    KDClock& clock_;        // measures the age of the open batch
    bool open_ = false;     // a transaction of this batch is open
    int items_ = 0;         // items since the batch was opened
    int64_t openedMs_ = 0;  // monotonic time the batch was opened
};

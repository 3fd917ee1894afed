#pragma once
// FileCommitBatch: the commit batch of one file backup (BackupDB's
// OpenCommitBatch). The versions of the run are made durable every
// FilesPerCommit files or CommitIntervalMs of the clock, whichever comes
// first, whenever an upload thread records a stored chunk, and at Close.
// Nothing of a run becomes current before its completion: a crash loses at
// most versions of a state-0 run, which the next open rolls back whole.
//
// Ownership: the database and clock are the caller's. Thread safety: the
// vault thread only. Failures: 84 from the database, also when SQLite rolled
// the batch back; destroyed without Close (a failing run), it commits what
// it holds and keeps quiet about a failure, as the run is rolled back.

#include <cstdint>

class BackupDB;
class KDClock;

class FileCommitBatch {
public:
    static constexpr int FilesPerCommit = 256;
    static constexpr int64_t CommitIntervalMs = 1000;

    FileCommitBatch(BackupDB& db, KDClock& clock);
    ~FileCommitBatch();
    FileCommitBatch(const FileCommitBatch&) = delete;
    FileCommitBatch& operator=(const FileCommitBatch&) = delete;

    // After each entry, committed or not: commits when one is due.
    void EntryDone();
    // Commits what is left and ends the batch.
    void Close();

private:
    void Commit();

    BackupDB& db_;
    KDClock& clock_;
    int entries_ = 0;       // since the last commit
    int64_t lastCommitMs_;  // monotonic
    bool closed_ = false;
};

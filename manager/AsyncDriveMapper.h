#pragma once
// AsyncDriveMapper: the drive-mapping worker. Mounting and unmounting can take
// long or hang on a busy mount point, so the disk manager queues map and unmap
// jobs here and one thread runs them one at a time, oldest first. Whoever must
// know a drive is gone queues an unmap and drains (PauseAndDrain).
//
// Lifetime: a job names a bucket manager it does not own. Before a bucket
// manager is deleted, its owner calls ForgetBucket, which deletes its queued
// jobs unrun and tells whether a job on it still runs (then the owner keeps
// it alive until RunsFor answers false).
//
// Thread safety: every call may come from any thread; DoWork runs on the
// worker thread without the manager lock.
// Failures: a job's exception, of any type, is reported ("Error") and the
// next job runs.

#include <memory>

#include "foundation/KBackgroundWorker.h"
#include "foundation/KDClock.h"
#include "foundation/KelvorListLinks.h"

class BucketManager;

enum MapDriveJobType : int {
    mdjMap = 0,
    mdjUnmap = 1,
};

// Who runs a job's work: the disk manager, or a test's stand-in.
class IDriveMapHost {
public:
    virtual ~IDriveMapHost() = default;
    virtual void MapDrive(BucketManager* bucketManager) = 0;
    virtual void UnmapDrive(BucketManager* bucketManager) = 0;
};

struct MapDriveJob : KelvorListLinks<MapDriveJob> {
    MapDriveJob(IDriveMapHost* h, BucketManager* b, MapDriveJobType t) : host(h), bucketManager(b), type(t) {}
    IDriveMapHost* host;           // not owned
    BucketManager* bucketManager;  // not owned
    MapDriveJobType type;
};

class AsyncDriveMapper final : public KBackgroundWorker<MapDriveJob> {
public:
    static constexpr int kDrainSeconds = 60;

    // Starts the thread. clock: the drains' deadlines (null: the system clock).
    explicit AsyncDriveMapper(IDriveMapHost* host, std::shared_ptr<KDClock> clock = nullptr);
    ~AsyncDriveMapper() override;

    void Map(BucketManager* bucketManager);
    void Unmap(BucketManager* bucketManager);
    // Pauses and waits at most kDrainSeconds for the queue to run empty.
    bool PauseAndDrain() { return KBackgroundWorker::PauseAndDrain(kDrainSeconds); }

    // Deletes the queued jobs of bucketManager unrun; true when a job on it
    // still runs.
    bool ForgetBucket(BucketManager* bucketManager);
    // True while a job on bucketManager runs.
    bool RunsFor(BucketManager* bucketManager);

protected:
    void DoWork(MapDriveJob* job) override;

private:
    IDriveMapHost* const host_;
};

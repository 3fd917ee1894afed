/*
 * Turns map and unmap requests into jobs that the base class's worker thread passes to DoWork,
 * which calls the host. The mapper itself keeps no record of what is mounted.
 */
#include "manager/AsyncDriveMapper.h"

#include "foundation/KDebugLog.h"

AsyncDriveMapper::AsyncDriveMapper(IDriveMapHost* host, std::shared_ptr<KDClock> clock)
    : KBackgroundWorker<MapDriveJob>("AsyncDriveMapper", std::move(clock)), host_(host) {
    StartAsyncThread(false);
}

// The thread must end here, before the derived part is gone, because it calls the virtual DoWork.
AsyncDriveMapper::~AsyncDriveMapper() { ShutdownAndWait(); }

void AsyncDriveMapper::Map(BucketManager* bucketManager) { AddJob(new MapDriveJob(host_, bucketManager, mdjMap)); }

void AsyncDriveMapper::Unmap(BucketManager* bucketManager) { AddJob(new MapDriveJob(host_, bucketManager, mdjUnmap)); }

// The queue is cleared before the running job is checked. The other way round, a queued job could
// start between the two steps and go unnoticed. Jobs added later are not covered, so the caller
// must stop queuing for this bucket manager first.
bool AsyncDriveMapper::ForgetBucket(BucketManager* bucketManager) {
    RemoveQueuedJobs([&](const MapDriveJob& job) { return job.bucketManager == bucketManager; });
    return RunsFor(bucketManager);
}

bool AsyncDriveMapper::RunsFor(BucketManager* bucketManager) {
    return RunningJobMatches([&](const MapDriveJob& job) { return job.bucketManager == bucketManager; });
}

void AsyncDriveMapper::DoWork(MapDriveJob* job) {
    try {
        if (job->type == mdjMap)
            job->host->MapDrive(job->bucketManager);
        else if (job->type == mdjUnmap)
            job->host->UnmapDrive(job->bucketManager);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    } catch (...) {
        // A job's failure of any kind is the job's alone: the next one runs.
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintCurrentException(etError, "a drive mapping job", "Error");
    }
}

#pragma once
// SyncManagerFsEventsWatchdog: the thread "SyncManagerFsEventsWatchdog" of a
// sync manager. Every 2 s it looks at each sync folder: available when its
// parent volume is mounted and the folder exists. A folder that was found
// unavailable and is available again restarts the manager's folder watches
// and queues every folder (SyncAllFolders(false)).
//
// Thread safety: CheckFolders runs on the thread (or a test's thread while
// the thread is stopped); the flags are the thread's own.
// Failures: the constructor refuses a null manager or bucket (90); a step's
// KDException is printed and the walk goes on.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/AsyncThread.h"

class IBucketManager;
class KDClock;
class SyncManager;

class SyncManagerFsEventsWatchdog : public AsyncThread {
public:
    static constexpr int64_t kCheckIntervalMs = 2000;

    // manager, bucket: not owned, never null; clock: every wait.
    SyncManagerFsEventsWatchdog(SyncManager* manager, IBucketManager* bucket, std::shared_ptr<KDClock> clock);
    ~SyncManagerFsEventsWatchdog() override;

    // One walk over the folders.
    void CheckFolders();

private:
    void ExecuteAsyncThread() override;

    SyncManager* const manager_;            // queues the folders again; not owned
    IBucketManager* const bucket_;          // the online disk; not owned
    const std::shared_ptr<KDClock> clock_;  // the 2 s steps
    std::vector<bool> unavailable_;         // per folder position: found unavailable
};

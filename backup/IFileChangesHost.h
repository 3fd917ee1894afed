#pragma once
// IFileChangesHost: what the remote-change proxy asks of the disk manager
// (manager/ implements it): the running online disks with their channels,
// and work on one of them by bucket id. None of it waits for the manager
// lock, so the manager may join the proxy's thread while holding it; a
// running disk stays alive until the call on it returned.
//
// Thread safety: every operation may be called from any thread.
// Failures: KDException from the bucket manager passes on.

#include <vector>

#include "diskcore/FileChangeEvent.h"
#include "foundation/CStr.h"

// One running online disk as the proxy sees it.
struct FileChangesBucket {
    int bucketID;  // the disk's "bucketID"
    CStr channel;  // its file-change channel
};

class IFileChangesHost {
public:
    virtual ~IFileChangesHost() = default;

    // The running online disks, in start order.
    virtual std::vector<FileChangesBucket> FileChangesBuckets() = 0;
    // Each is false when no online disk of that id runs.
    // A change made elsewhere: expires the disk's caches and reaches its sync.
    virtual bool PostRemoteFileChange(int bucketID, const FileChangeEvent& event) = 0;
    // Cancels the disk's running folder sync.
    virtual bool CancelBucketSync(int bucketID) = 0;
    // Syncs every folder of the disk again as a whole.
    virtual bool ResyncBucket(int bucketID) = 0;
};

#pragma once
// BucketManager: one running online disk of the disk manager. It points at
// its BucketConfig inside the manager's configuration; the disk manager
// creates it in StartBucket, ticks it, hands it the sync events of its
// bucket id and deletes it in ShutdownBucket.
//
// This form holds no disk yet: its tick, activity question, ticket hand-over
// and observers do nothing, and a sync event handed to it is deleted.
//
// Thread safety: the disk manager calls every operation under its lock,
// except SyncElement, which runs on the posting thread while the manager's
// bucket lookup holds the manager registered (BucketEventRoutes.h).

#include <memory>

#include "diskcore/FileChangeEvent.h"
#include "foundation/IObserver.h"
#include "foundation/KelvorListLinks.h"

class BucketConfig;
class SyncFileSystemEvent;

class BucketManager : public KelvorListLinks<BucketManager> {
public:
    // config: the online disk's settings, not owned; outlives the bucket manager.
    explicit BucketManager(BucketConfig* config);
    virtual ~BucketManager() = default;
    BucketManager(const BucketManager&) = delete;
    BucketManager& operator=(const BucketManager&) = delete;

    BucketConfig* GetBucketConfig() const { return config_; }
    // The configuration's "bucketID".
    int GetBucketID() const;

    // The periodic tick (now in seconds since 1970).
    virtual void Think(long now);
    virtual bool IsActive();
    // Passes the renewed login ticket and the plus-server state on.
    virtual void UpdateLoginTicket();
    virtual void UpdateKelvorServer();
    // Takes the event and hands it to the disk's sync (deleted here).
    virtual void SyncElement(std::unique_ptr<SyncFileSystemEvent> event);
    virtual void RemoveObserver(IObserver<FileChangeEvent, int>* observer);
    // Releases everything the start built.
    virtual void Shutdown();

private:
    BucketConfig* const config_;  // the disk's settings, not owned
};

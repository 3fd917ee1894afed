#pragma once
// KDPublishHost: what file publishing of the WebDAV view asks of the disk
// manager. The disk manager implements it; tests give a fake.
// Thread safety: called from the connection's worker thread; implementations
// guard their own state.

#include <memory>

#include "foundation/KelvorPortHost.h"

class GlobalConfig;
class KelvorDiskAPI;

class KDPublishHost {
public:
    virtual ~KDPublishHost() = default;

    // A deep copy of the active configuration, never null; the caller's.
    virtual std::unique_ptr<GlobalConfig> GetActiveConfiguration() = 0;
    // At least one online disk is connected.
    virtual bool HasAnyConnectedBuckets() = 0;
    // Asks the front end to show the configuration.
    virtual void PostShowConfiguration(const GlobalConfig& configuration) = 0;
    // The format disk (not the write-behind queue) of the running online disk
    // with that bucket id, or null; it stays valid for the request.
    virtual KelvorDiskAPI* GetBucketFormatDisk(int bucketId) = 0;
    // The platform whose network-drive value names the mount path.
    virtual PlatformVersion GetPlatform() = 0;
};

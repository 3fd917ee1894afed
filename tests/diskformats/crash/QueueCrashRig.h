#pragma once
// What the queue's crash child and its test share: an advanced-format disk
// on the local object store (S3 API) with the write-behind queue over it, an
// online check that always answers online, and the files the child writes.
//
// The child writes kFiles files, lets them drain, then overwrites each with
// attributes and lets them drain again; each round is queued paused, so all
// its writes are acknowledged before its first upload starts. Each write that returned is noted
// (fsynced) in the acknowledgement file as "<round> <index>".

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "configuration/BucketConfig.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "diskformats/KelvorDiskAsync.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/KDScaledClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace queuecrash {

constexpr int kFiles = 4;

inline std::string Path(int i) { return "/f" + std::to_string(i); }
// Round 1 and round 2 (the overwrite) differ in size and bytes. The last
// file is too large to be kept in the database: its data goes to a file.
inline std::string Content(int round, int i) {
    const size_t fill =
        size_t(i) * 1500 + size_t(round) * 700 + (i == kFiles - 1 ? size_t(KelvorDiskAsync::InlineDataLimit) : 0);
    return "round " + std::to_string(round) + " file " + std::to_string(i) + std::string(fill, char('a' + round));
}
inline CStr Attributes(int i) {
    CStr text;
    text.SetKV("mode", ("64" + std::to_string(i)).c_str());
    return text;
}

// A disk of bucket with its cache under cacheDirectory, and a queue bound to
// it (loaded, not started). The store's endpoints are set for the process.
// Disk and queue run on a fast clock: the queue's look while paused or
// between attempts costs a second each on the real one.
struct QueueRig {
    QueueRig(const std::string& cacheDirectory, const std::string& bucket) {
        const KDTestSwift& swift = KDTestSwift::Get();
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, swift.CaFile());
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, swift.S3Host());
        service.cacheDirectory.Set(cacheDirectory.c_str());
        settings.owner = &service;
        settings.bucketName.Set(bucket.c_str());
        settings.cacheCheckInterval.Set(-1);
        settings.retryCount.Set(3);
        settings.archiveFlag.Set(0);  // no version archive beside the files
        service.amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
        settings.accessKey.Set(swift.S3AccessKey().c_str());
        onlineCheck.IsOnlineNow();
        disk = std::make_unique<KelvorDiskAdvS3>(clock, &onlineCheck);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        queue = std::make_unique<KelvorDiskAsync>(clock, &onlineCheck);
        queue->SetCacheDirectory(cacheDirectory.c_str());
        queue->Load(disk.get());
    }
    ~QueueRig() {
        queue->Shutdown();
        queue.reset();
        disk.reset();
    }

    GlobalConfig service;
    BucketConfig settings;
    std::shared_ptr<KDClock> clock = std::make_shared<KDScaledClock>(20);  // the disk's and the queue's
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    std::unique_ptr<KelvorDiskAdvS3> disk;
    std::unique_ptr<KelvorDiskAsync> queue;
};

}  // namespace queuecrash

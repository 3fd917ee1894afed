#pragma once
// What the disk manager's benchmarks on the local store share: online disks
// of buckets of their own, a settings tree naming them, an online check that
// answers online, the manager built on them, and the load average the figures
// are read beside.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSwiftStore.h"
#include "configuration/BucketConfig.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "manager/KelvorDiskManager.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/stack/KDTestStack.h"

class BenchManager : public KelvorDiskManager {
public:
    explicit BenchManager(BucketManagerParts parts)
        : KelvorDiskManager(nullptr, nullptr, Seams{KDClock::System(), nullptr, std::move(parts)}) {}
    ~BenchManager() override { Shutdown(); }
    // Callers hold the manager lock.
    GlobalConfig* Config() { return ConfigLocked(); }
};

// count buckets on the store and what a manager needs to start them.
struct BenchDisks {
    explicit BenchDisks(int count) {
        PointEndpointsAtSwift(KDTestSwift::Get());
        for (int i = 0; i < count; ++i) buckets.push_back(KDTestStackBucket::Advanced());
        online.IsOnlineNow();
    }
    // A configuration naming every bucket; each disk passes through adjust (may be null) with its index.
    std::unique_ptr<GlobalConfig> Config(const std::function<void(BucketConfig&, int)>& adjust = nullptr) const {
        const KDTestSwift& swift = KDTestSwift::Get();
        auto config = std::make_unique<GlobalConfig>();
        config->cacheDirectory.Set((dir.Path() + "/").c_str());
        config->amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
        for (size_t i = 0; i < buckets.size(); ++i) {
            auto* disk = new BucketConfig;
            disk->bucketName.Set(buckets[i]->Name().c_str());
            disk->accessKey.Set(swift.S3AccessKey().c_str());
            disk->accountType.Set(atAmazonPersonal);
            if (adjust) adjust(*disk, int(i));
            config->AddBucketConfig(disk);
        }
        return config;
    }
    BucketManagerParts Parts() {
        BucketManagerParts parts;
        parts.onlineCheck = &online;
        return parts;
    }

    TempSystemFolders folders;
    KDTestTempDir dir;
    std::vector<std::unique_ptr<KDTestStackBucket>> buckets;
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck online{script->MakeHost(script), onlineClock};
};

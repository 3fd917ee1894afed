#pragma once
// The real disk manager as the store suites drive it: bucket managers built on
// the local store with the test's clock and online check, no login to the
// maker's web services (the store's disks need none), the configuration
// reachable from the test, an online check that always answers online, and
// what /proc/self/mountinfo says of a path.

#include <fstream>
#include <memory>
#include <string>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KFastMutex.h"
#include "manager/KelvorDiskManager.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

class StoreManager : public KelvorDiskManager {
public:
    // events: the sink (not owned, may be null); signingHost: where the
    // request signer finds its host (null: the server-side option).
    StoreManager(std::shared_ptr<KDClock> clock, BucketManagerParts parts, KelvorDiskManagerEvents* events = nullptr,
                 RemoteRequestSigner::SigningHostSource signingHost = nullptr)
        : KelvorDiskManager(events, nullptr, Seams{std::move(clock), std::move(signingHost), std::move(parts)}) {}
    ~StoreManager() override { Shutdown(); }
    void Login(bool) override {}
    // Callers hold the manager lock.
    GlobalConfig* Config() { return ConfigLocked(); }
    // Loads a settings file of KDTestStack::WriteSettingsFile; its first disk
    // is a personal S3 account (the type follows from a secret key the disk's
    // entry does not hold). False when nothing was loaded.
    bool LoadStoreSettings(const std::string& file) {
        if (!LoadConfig("", false, file.c_str())) return false;
        KAutoMutex guard(&GetManagerLock());
        BucketConfig* disk = Config()->buckets.GetFirst();
        if (disk == nullptr) return false;
        disk->accountType.Set(atAmazonPersonal);
        return true;
    }
};

// The online check of the store suites: a script that answers online, on a
// clock of its own.
struct AlwaysOnlineCheck {
    AlwaysOnlineCheck() { check.IsOnlineNow(); }
    std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*clock);
    KelvorOnlineCheck check{script->MakeHost(script), clock};
};

// True when /proc/self/mountinfo shows a mount of ours at path.
inline bool MountedAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + path + " ") != std::string::npos &&
            line.find(" - fuse.kelvordiskserver ") != std::string::npos)
            return true;
    return false;
}

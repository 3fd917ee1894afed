#pragma once
// The real disk manager as the store suites drive it: bucket managers built on
// the local store with the test's clock and online check, no login to the
// maker's web services (the store's disks need none), the configuration
// reachable from the test, and what /proc/self/mountinfo says of a path.

#include <fstream>
#include <memory>
#include <string>

#include "configuration/GlobalConfig.h"
#include "manager/KelvorDiskManager.h"

class StoreManager : public KelvorDiskManager {
public:
    // events: the sink (not owned, may be null).
    StoreManager(std::shared_ptr<KDClock> clock, BucketManagerParts parts, KelvorDiskManagerEvents* events = nullptr)
        : KelvorDiskManager(events, nullptr, Seams{std::move(clock), nullptr, std::move(parts)}) {}
    ~StoreManager() override { Shutdown(); }
    void Login(bool) override {}
    // Callers hold the manager lock.
    GlobalConfig* Config() { return ConfigLocked(); }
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

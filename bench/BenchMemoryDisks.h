#pragma once
// What the disk manager's benchmarks build their online disks with: advanced
// disks over one in-memory store, each with a cache folder of its own, and an
// online check that answers online from a script.
#include <memory>
#include <string>

#include "manager/BucketManager.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

struct MemoryDisks {
    explicit MemoryDisks(std::shared_ptr<KDClock> diskClock) : clock(std::move(diskClock)) {
        onlineCheck.IsOnlineNow();
    }
    BucketManagerParts Parts() {
        BucketManagerParts parts;
        parts.clock = clock;
        parts.onlineCheck = &onlineCheck;
        parts.formatDisk = [this](BucketType) -> std::unique_ptr<KelvorDiskBase> {
            const std::string folder = dir.Path() + "/disk" + std::to_string(made++) + "/";
            return std::make_unique<MemoryAdvDisk>(store, folder, clock, &onlineCheck);
        };
        return parts;
    }

    KDTestTempDir dir;
    std::shared_ptr<KDClock> clock;
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    MemoryStorageRequest store;
    int made = 0;
};

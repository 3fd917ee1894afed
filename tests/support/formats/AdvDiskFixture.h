#pragma once
// The advanced-format disk over the in-memory store (disk/MemoryFormatDisk.h),
// with keys taken from the settings instead of "0.key".

#include <memory>
#include <string>

#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskAdv.h"
#include "foundation/KelvorListWalker.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/disk/MemoryFormatDisk.h"
#include "tests/support/shared/LoopbackEndpoints.h"

class MemoryAdvDisk : public MemoryFormatDisk<KelvorDiskAdv> {
public:
    using MemoryFormatDisk::MemoryFormatDisk;

    // Keys from the settings; names are encrypted when a name key is given.
    void SetupKeyManager() override {
        keyManager_.SetKeys(CStr(), runningConfiguration_->encryptionKey.Get(),
                            &runningConfiguration_->decryptionKeys.strings, !nameKey.empty(),
                            nameKey.empty() ? nullptr : nameKey.c_str());
    }

    std::string nameKey;  // set before the set-up to encrypt names
};

class AdvDiskFixture : public MemoryDiskFixture<MemoryAdvDisk> {
protected:
    AdvDiskFixture() { settings.bucketName.Set("adv-bucket"); }

    MemoryAdvDisk& Disk() { return TheDisk(); }
    void PrepareDisk(MemoryAdvDisk& made) override { made.nameKey = nameKey; }
    // An empty store and a new disk object with a cache of its own.
    void Wipe() {
        disk.reset();
        ++generation;
        for (const auto& name : Objects()) store.DeleteFile(name.c_str());
        store.ClearLog();
    }
    // The disk's plus-server calls go to a new plusserver.py stand-in trusted
    // through the test CA; the objects stay in the in-memory store. The caller
    // resets LoopbackEndpoints when done.
    std::unique_ptr<KDTestPeer> ConnectPlusServerPeer() {
        auto peer = std::make_unique<KDTestPeer>("plusserver");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer->CaFile());
        Disk().Server().SetStorageRequest(&store);
        Disk().Server().SetLoginTicket(CStr("ticket"));
        Disk().Server().SetPlusServer(CStr(peer->Host().c_str()));
        Disk().Server().SetClock(onlineClock);
        return peer;
    }

    std::string nameKey;
};

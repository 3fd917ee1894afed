#pragma once
// The disk base fixture with what tests of changes need: writing text
// files, the store dated by the fixture's clock, and a recorder of the
// change notices the disk posts.

#include <string>
#include <vector>

#include "diskcore/CacheEntryPtr.h"
#include "tests/diskcore/DiskBaseFixture.h"

class WritePathFixture : public DiskBaseFixture {
protected:
    WritePathFixture() { store.SetClock(clock); }
    // Changes leave dirty listings, which shutdown writes back and then
    // waits a while for: let that wait cost no time.
    ~WritePathFixture() override {
        if (!disk) return;
        disk->RemoveObserver(&notices);
        clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
        disk.reset();
    }

    TestFormatDisk& Watched() {
        TestFormatDisk& d = Disk();
        d.AddObserver(&notices, 0);
        return d;
    }

    // The store's object names, sorted.
    std::vector<std::string> Objects(const std::string& prefix = "") { return ObjectNames(store, prefix); }

    // Rows of one type in the cache database.
    size_t Rows(CacheEntryType type) {
        auto list = OwnCacheEntryList(Disk().GetCacheDB(), Disk().GetCacheDB()->GetCacheEntriesByType(type));
        return list ? size_t(list->Count()) : 0;
    }

    NoticeRecorder notices;
};

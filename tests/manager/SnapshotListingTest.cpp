// Listing a folder of a running online disk as it was at a past time: the
// live folder and its folder in the version archive, each reduced to what
// existed then, merged with one entry per name. The disk is the test format
// (tests/support/disk/TestFormatDisk.h), which archives every replaced
// version under "/~VersionArchive".
#include <map>
#include <string>
#include <vector>

#include "diskcore/DirectoryList.h"
#include "tests/manager/BucketManagerFixture.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/CaughtException.h"

namespace {

class SnapshotListingTest : public BucketManagerTest {
protected:
    SnapshotListingTest() {
        store.SetClock(clock);
        MakeManager(TestFormatParts());
        BucketConfig* settings = AddDisk("snapshot-disk");
        Start(settings);
        bucketID = settings->bucketID.value;
        disk = Running(settings).GetFormatDisk();
    }

    BucketManagerParts TestFormatParts() {
        BucketManagerParts parts = Parts();
        parts.formatDisk = [this](BucketType) -> std::unique_ptr<KelvorDiskBase> {
            const std::string folder = dir.Path() + "/disk" + std::to_string(disks++) + "/";
            return std::make_unique<TestFormatDisk>(store, folder, clock, &onlineCheck);
        };
        return parts;
    }

    int64_t Now() const { return int64_t(clock->WallTime()); }

    // Name to the path of the entry listed under it.
    std::map<std::string, std::string> Snapshot(const char* path, int64_t time) {
        std::map<std::string, std::string> names;
        std::unique_ptr<DirectoryList> list = Manager().GetSnapshotDirectoryListing(bucketID, path, time);
        for (const DirectoryEntry* e = list->GetFirst(); e; e = e->next[0])
            names[e->GetOriginalFileNameFromPath().GetString()] = e->path;
        return names;
    }

    // "/docs": a.txt written, then b.txt; the snapshot time; a.txt replaced
    // (its first version archived) and c.txt written.
    int64_t WriteHistory() {
        disk->CreateDirectory("/docs", 0);
        disk->CreateDirectory("/docs/sub", 0);
        WriteString(*disk, "/docs/a.txt", "version one");
        WriteString(*disk, "/docs/b.txt", "b");
        clock->AdvanceMs(100000);
        const int64_t snapshot = Now();
        clock->AdvanceMs(100000);
        WriteString(*disk, "/docs/a.txt", "v2");
        WriteString(*disk, "/docs/c.txt", "c");
        clock->AdvanceMs(100000);
        return snapshot;
    }

    int bucketID = 0;
    KelvorDiskBase* disk = nullptr;
};

bool Archived(const std::string& path) { return path.rfind("/~VersionArchive/docs/ARCHIVE", 0) == 0; }

}  // namespace

TEST_F(SnapshotListingTest, AFileChangedAfterTheSnapshotShowsItsArchivedVersion) {
    const int64_t snapshot = WriteHistory();
    std::map<std::string, std::string> then = Snapshot("/docs", snapshot);
    ASSERT_EQ(then.size(), 3u);
    EXPECT_TRUE(Archived(then["a.txt"])) << then["a.txt"];
    EXPECT_EQ(then["b.txt"], "/docs/b.txt");
    EXPECT_EQ(then["sub"], "/docs/sub");
    EXPECT_EQ(then.count("c.txt"), 0u);
    EXPECT_EQ(ReadAll(*disk, then["a.txt"].c_str()), "version one");

    // The archive folder itself lists the same two folders.
    EXPECT_EQ(Snapshot("/~VersionArchive/docs", snapshot), then);
    // Without a leading "/" the archive folder is joined with one.
    EXPECT_TRUE(Archived(Snapshot("docs", snapshot)["a.txt"]));

    const std::map<std::string, std::string> now = Snapshot("/docs", Now());
    EXPECT_EQ(now,
              (std::map<std::string, std::string>{
                  {"a.txt", "/docs/a.txt"}, {"b.txt", "/docs/b.txt"}, {"c.txt", "/docs/c.txt"}, {"sub", "/docs/sub"}}));
}

TEST_F(SnapshotListingTest, SnapshotTimesOutsideTheHistoryKeepFoldersOrTheLatestVersions) {
    WriteHistory();
    const struct {
        const char* name;
        int64_t time;
        std::vector<std::string> names;
    } cases[] = {
        {"0", 0, {"sub"}},
        {"negative", -100, {"sub"}},
        {"beyond 2^40", (int64_t(1) << 40) + 1, {"a.txt", "b.txt", "c.txt", "sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        for (const auto& [name, path] : Snapshot("/docs", c.time)) {
            names.push_back(name);
            if (name == "a.txt") {
                EXPECT_EQ(path, "/docs/a.txt");
            }
        }
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(SnapshotListingTest, AFolderWhoseNameOnlyBeginsLikeTheArchiveIsALiveFolder) {
    disk->CreateDirectory("/~VersionArchiveOld", 0);
    disk->CreateDirectory("/~VersionArchiveOld/x", 0);
    WriteString(*disk, "/~VersionArchiveOld/x/f", "f");
    disk->CreateDirectory("/Old", 0);
    disk->CreateDirectory("/Old/x", 0);
    WriteString(*disk, "/Old/x/g", "g");
    clock->AdvanceMs(1000);
    EXPECT_EQ(Snapshot("/~VersionArchiveOld/x", Now()),
              (std::map<std::string, std::string>{{"f", "/~VersionArchiveOld/x/f"}}));
}

TEST_F(SnapshotListingTest, ANullPathAnEmptyArchiveFolderAndNoConfigurationFailWith90) {
    const CaughtKDException nullPath = ThrownBy([&] { Manager().GetSnapshotDirectoryListing(bucketID, nullptr, 1); });
    EXPECT_EQ(nullPath.code, xAssertFailed);
    EXPECT_EQ(nullPath.message, "path");
    // A disk that is not running answers an empty list.
    EXPECT_EQ(Manager().GetSnapshotDirectoryListing(bucketID + 1000, "/docs", 1)->Count(), 0);

    {
        KAutoMutex guard(&Manager().GetManagerLock());
        Running(Manager().Config()->GetBucketConfigByID(bucketID)).GetBucketConfig()->archivePath.Set("");
    }
    const CaughtKDException empty = ThrownBy([&] { Manager().GetSnapshotDirectoryListing(bucketID, "/docs", 1); });
    EXPECT_EQ(empty.code, xAssertFailed);
    EXPECT_EQ(empty.message, "archivePathLen > 0");

    // The configuration is asked first.
    BucketTestManager unconfigured(clock, Parts());
    const CaughtKDException none = ThrownBy([&] { unconfigured.GetSnapshotDirectoryListing(bucketID, nullptr, 1); });
    EXPECT_EQ(none.code, xAssertFailed);
    EXPECT_EQ(none.message, "globalConfig");
}

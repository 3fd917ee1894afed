// Building and setting up a disk: what every format leaves in place.
#include <sys/stat.h>

#include <functional>

#include "diskcore/DirectoryCache.h"
#include "tests/diskcore/DiskBaseFixture.h"

namespace {

using SetupTest = DiskBaseFixture;

TEST_F(SetupTest, ABuiltDiskIsNotConfiguredAndBorrowsNothing) {
    // Built directly and not through Disk(), which hands out a disk that is already configured.
    TestFormatDisk fresh(store, cacheFolder, clock, &onlineCheck);
    EXPECT_FALSE(fresh.Configured());
    EXPECT_EQ(fresh.GetRunningConfiguration(), nullptr);
    EXPECT_EQ(fresh.GetLogger(), nullptr);
    EXPECT_FALSE(fresh.IsActive());
    EXPECT_EQ(Requests(), 0u);
}

TEST_F(SetupTest, SetUpOpensTheDatabaseStartsBothCachesAndLoadsKeys) {
    // The settings must be filled in before the first Disk() call, since that call sets the disk
    // up from them.
    settings.maxCacheSize.Set(7);
    settings.cacheCheckInterval.Set(30);
    settings.encryptionKey.Set("the disk key");
    TestFormatDisk& disk = Disk();
    EXPECT_TRUE(disk.Configured());
    // The same object and not a copy, so the settings have to live as long as the disk uses them.
    EXPECT_EQ(disk.GetRunningConfiguration(), &settings);
    struct stat info {};
    EXPECT_EQ(stat((cacheFolder + "cache.db").c_str(), &info), 0);
    // The setting counts mebibytes and the cache counts bytes: 7 becomes 7340032.
    EXPECT_EQ(disk.GetFileCache()->GetMaxCacheSize(), 7 * 1048576);
    EXPECT_STREQ(disk.GetEncryptionKey().GetString(), "the disk key");
    // Configuring works once; a second call is refused even with the same settings.
    EXPECT_EQ(ThrownBy([&] { disk.SetInitialConfiguration(&settings, nullptr, nullptr); }).code, xAlreadyConfigured);
}

// The directory cache's intervals are only visible through its own object.
class IntervalProbe : public TestFormatDisk {
public:
    using TestFormatDisk::TestFormatDisk;
    // Makes the cache held by the disk reachable from the test. The reference is good only while
    // the disk lives.
    DirectoryCache& Directories() { return *directoryCache_; }
};

// With a check interval of 120 the flush interval is 10, while -1 is handed on to both.
TEST_F(SetupTest, CheckIntervalMinusOneTurnsFlushingOffToo) {
    for (int check : {120, -1}) {
        SCOPED_TRACE(check);
        // Declared before the disk, so the disk is destroyed first and its folder goes afterwards.
        // Each round gets a folder of its own.
        KDTestTempDir folder;
        settings.cacheCheckInterval.Set(check);
        IntervalProbe disk(store, folder.Path() + "/c", clock, &onlineCheck);
        disk.SetInitialConfiguration(&settings, nullptr, nullptr);
        EXPECT_EQ(disk.Directories().GetCheckInterval(), check);
        EXPECT_EQ(disk.Directories().GetFlushInterval(), check == -1 ? -1 : 10);
    }
}

TEST_F(SetupTest, EveryVaultOperationIsNotImplemented) {
    TestFormatDisk& disk = Disk();
    CStr text;
    std::set<int64_t> none;
    // Each call is wrapped so that it runs only inside ThrownBy. The arguments are mere fillers,
    // null pointers among them, because the operation is expected to refuse before using them.
    const std::vector<std::function<void()>> calls = {
        [&] { disk.GetBackupVaultList(); },
        [&] { disk.GetBackupDatabases("v"); },
        [&] { disk.GetBackupGCJournals("v"); },
        [&] { disk.ReadBackupDatabase("v", 1, BackupDatabaseType(0), Collect, nullptr, 0); },
        [&] { disk.WriteBackupDatabase("v", 1, 0, BackupDatabaseType(0), 0, nullptr, nullptr, 0); },
        [&] { disk.ReadChunkFile("v", 1, Collect, nullptr, 0); },
        [&] { disk.WriteChunkFile("v", 1, 0, nullptr, nullptr, 0); },
        [&] { disk.DeleteChunkFile("v", 1, 0); },
        [&] { disk.WriteBackupInfo("v", "g", "m", "c", 0, "", "", ""); },
        [&] { disk.DeleteEntireBackup("v", 0); },
        [&] { disk.DeleteBackupDatabase("v", 1, 0); },
        [&] { disk.GetChunkFileList("v", 10); },
        [&] { disk.CheckStorageForChunks("v", none); },
        [&] { disk.GCStart("v", 0); },
        [&] { disk.GCCreateChunk("v", 1, 0); },
        [&] { disk.GCDownloadAndRepackChunk("v", "s", 1, text, 0); },
        [&] { disk.GCUploadChunk("v", "s", 1, 0); },
        [&] { disk.GCComplete("v", 0); },
        [&] { disk.CanRunValidation(); },
    };
    // Guards the table itself: a call dropped from the list would otherwise go unnoticed, as the
    // loop checks only what is there.
    ASSERT_EQ(calls.size(), 19u);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(ThrownBy(calls[i]).code, xNotImplemented) << "call " << i;
    EXPECT_EQ(Requests(), 0u);
}

}  // namespace

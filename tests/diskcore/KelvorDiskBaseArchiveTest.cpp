// Archived versions: when a version is archived, its name, the pairing of a
// file with its "._" companion, trimming and the periodic cleanup.
#include <functional>

#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryEntry.h"
#include "tests/diskcore/WritePathFixture.h"

namespace {

// Sizes are passed in bytes; 64 bits are needed because 6000 * MiB is 6291456000.
constexpr int64_t MiB = 1048576;

// Store names have no leading slash while disk paths do, so the tests put "/" before an
// ArchivedName when they pass it to the disk.
class ArchiveTest : public WritePathFixture {
protected:
    // "~VersionArchive/<dir>/ARCHIVE<time>-<name>" as the store names it.
    static std::string ArchivedName(const std::string& dir, const std::string& name, int64_t time, bool fork = false) {
        // Ten digits with leading zeros make names sort by time as text. The companion's mark goes
        // before ARCHIVE, not before the file name: "/d", "f", 11 and fork give
        // "~VersionArchive/d/._ARCHIVE0000000011-f".
        char digits[32];
        snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(time));
        return "~VersionArchive" + dir + "/" + (fork ? "._" : "") + "ARCHIVE" + digits + "-" + name;
    }
    // Read right after a Put, before the clock is moved, this is the time that the Put used in the
    // archive name.
    int64_t Now() { return int64_t(clock->WallTime()); }
    // Stored objects below prefix without the folders' markers.
    std::vector<std::string> Versions(const std::string& prefix) {
        std::vector<std::string> names;
        for (const std::string& name : Objects(prefix))
            if (name.back() != '/') names.push_back(name);
        return names;
    }
};

// One row of the table below. The fields after set have defaults, so a row may stop early:
// "defaults" asks about an interactive update of 100 bytes to /docs/report.txt and expects true.
// Values are given by position, so the order of the fields must not change.
struct ArchiveCase {
    const char* name;
    std::function<void(BucketConfig&, BackupJobConfig&)> set;
    const char* path = "/docs/report.txt";
    // 0 stands for an interactive change, any other number used here for a backup run.
    int logId = 0;
    bool isDelete = false;
    int64_t size = 100;
    // When false, ShouldArchive gets a null job, whatever set did to the job's settings.
    bool withJob = false;
    bool expected = true;
};

TEST_F(ArchiveTest, ShouldArchiveFollowsTheSettingsInOrder) {
    auto none = [](BucketConfig&, BackupJobConfig&) {};
    auto flag = [](int value) { return [value](BucketConfig& s, BackupJobConfig&) { s.archiveFlag.Set(value); }; };
    // The folder is put on the list whether the switch is on or off, so the "off" row shows that
    // the switch decides and not an empty list.
    auto folders = [](bool on) {
        return [on](BucketConfig& s, BackupJobConfig&) {
            s.archiveConfig.enableExcludeFolders.Set(on);
            s.archiveConfig.archiveExcludeFolders.strings.Append("/tmp");
        };
    };
    auto types = [](bool on) {
        return [on](BucketConfig& s, BackupJobConfig&) {
            s.archiveConfig.enableExcludeTypes.Set(on);
            s.archiveConfig.archiveExcludeTypes.strings.Append("*.log");
        };
    };
    // The job turns updates off in both rows; this counts only when customArchiveConfig says that
    // the job has its own settings.
    auto jobUpdates = [](bool custom) {
        return [custom](BucketConfig&, BackupJobConfig& j) {
            j.customArchiveConfig.Set(custom);
            j.archiveConfig.archiveUpdated.Set(false);
        };
    };
    // The size limit is inclusive: 5000 MiB is still archived, 6000 MiB is not, and a limit of 0
    // means none. Folder rules match whole path parts, so /tmp covers /tmp and /tmp/x but not
    // /tmpx/y; the archive's own folder is matched the same way.
    const std::vector<ArchiveCase> cases = {
        {"defaults", none},
        {"flag 1, interactive", flag(1), "/a", 0, false, 100, false, false},
        {"flag 1, backup run", flag(1), "/a", 7, false, 100, false, true},
        {"flag 2, interactive", flag(2), "/a", 0, false, 100, false, true},
        {"flag 2, backup run", flag(2), "/a", 7, false, 100, false, false},
        {"6000 MiB over 5000", none, "/big", 0, false, 6000 * MiB, false, false},
        {"5000 MiB at the limit", none, "/big", 0, false, 5000 * MiB, false, true},
        {"6000 MiB without limit", [](BucketConfig& s, BackupJobConfig&) { s.archiveConfig.maxArchiveSize.Set(0); },
         "/big", 0, false, 6000 * MiB, false, true},
        {".DS_Store", none, "/d/.DS_Store", 0, false, 10, false, false},
        {"._.DS_Store", none, "/d/._.DS_Store", 0, false, 10, false, false},
        {"excluded folder on", folders(true), "/tmp/x", 0, false, 10, false, false},
        {"the folder itself", folders(true), "/tmp", 0, false, 10, false, false},
        {"a sibling of the folder", folders(true), "/tmpx/y", 0, false, 10, false, true},
        {"excluded folder off", folders(false), "/tmp/x", 0, false, 10, false, true},
        {"excluded type on", types(true), "/d/b.log", 0, false, 10, false, false},
        {"excluded type off", types(false), "/d/b.log", 0, false, 10, false, true},
        {"under the archive", none, "/~VersionArchive/d/ARCHIVE0000000001-x", 0, true, 10, false, false},
        {"a live folder named like the archive", none, "/~VersionArchiveOld/x", 0, false, 10, false, true},
        {"under an archive path given with a trailing slash",
         [](BucketConfig& s, BackupJobConfig&) { s.archivePath.Set("/~VersionArchive/"); }, "/~VersionArchive/d/x", 0,
         true, 10, false, false},
        {"updates off", [](BucketConfig& s, BackupJobConfig&) { s.archiveConfig.archiveUpdated.Set(false); }, "/a", 0,
         false, 10, false, false},
        {"deletes off, a delete", [](BucketConfig& s, BackupJobConfig&) { s.archiveConfig.archiveDeleted.Set(false); },
         "/a", 0, true, 10, false, false},
        {"deletes off, an update", [](BucketConfig& s, BackupJobConfig&) { s.archiveConfig.archiveDeleted.Set(false); },
         "/a", 0, false, 10, false, true},
        {"job with its own settings", jobUpdates(true), "/a", 7, false, 10, true, false},
        {"job without its own settings", jobUpdates(false), "/a", 7, false, 10, true, true},
        {"job settings, disk's exclusions",
         [](BucketConfig& s, BackupJobConfig& j) {
             // The exclusion is set only on the disk, so a false answer shows that a job with its
             // own settings still obeys the disk's lists.
             j.customArchiveConfig.Set(true);
             s.archiveConfig.enableExcludeTypes.Set(true);
             s.archiveConfig.archiveExcludeTypes.strings.Append("*.log");
         },
         "/x.log", 7, false, 10, true, false},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New objects for each row, so that no setting carries over to the next one.
        BucketConfig disk;
        BackupJobConfig job;
        c.set(disk, job);
        Disk().Reconfigure(&disk);
        EXPECT_EQ(Disk().ShouldArchive(c.path, c.logId, c.isDelete, c.size, c.withJob ? &job : nullptr), c.expected);
        // The disk keeps a pointer to the configuration it is given, and the local one dies at the
        // end of this pass, so the fixture's settings must be put back first.
        Disk().Reconfigure(&settings);
    }
}

TEST_F(ArchiveTest, UpdateAndResumeNeedTheirSizeTheSwitchAndATicket) {
    GlobalConfig service;
    // The disk finds the login ticket through the owner of its settings. The settings outlive this
    // local object, hence the reset to null at the end.
    settings.owner = &service;
    TestFormatDisk& disk = Disk();
    EXPECT_FALSE(disk.ShouldUpdate("/f", 2 * MiB));  // no ticket yet
    EXPECT_FALSE(disk.ShouldResume("/f", 6 * MiB));
    service.loginTicket.Set("ticket");
    // Both limits are inclusive: an update needs 1 MiB (1048576 bytes) and a resume 5 MiB (5242880
    // bytes), and one byte less is refused.
    EXPECT_FALSE(disk.ShouldUpdate("/f", 1048575));
    EXPECT_TRUE(disk.ShouldUpdate("/f", 1048576));
    EXPECT_FALSE(disk.ShouldResume("/f", 5242879));
    EXPECT_TRUE(disk.ShouldResume("/f", 5242880));
    settings.deltaUpdates.Set(false);
    settings.uploadResume.Set(false);
    EXPECT_FALSE(disk.ShouldUpdate("/f", 2 * MiB));
    EXPECT_FALSE(disk.ShouldResume("/f", 6 * MiB));
    settings.owner = nullptr;
}

TEST_F(ArchiveTest, ASecondWriteArchivesTheFirstVersionWithItsTime) {
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/docs", 0);
    Put("/docs/r.txt", "version one");
    const int64_t firstModified = store.GetObject("docs/r.txt").modified;
    // Moves the clock so that the first version's modified time and the time of its archiving
    // differ; otherwise the checks below could not tell them apart.
    clock->AdvanceMs(5000);
    Put("/docs/r.txt", "version two");
    // The name carries the time of the second write, when the version was archived. The version's
    // own modified time is kept as the entry's backup time.
    const std::string archived = ArchivedName("/docs", "r.txt", Now());
    ASSERT_TRUE(store.HasObject(archived)) << ::testing::PrintToString(Objects());
    EXPECT_EQ(store.GetObject(archived).data, "version one");
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(("/" + archived).c_str()));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->GetBackupTime(0), firstModified);
    EXPECT_EQ(Read("/docs/r.txt"), "version two");
}

TEST_F(ArchiveTest, AFileAndItsCompanionShareOneArchiveTime) {
    TestFormatDisk& disk = Disk();
    CStr path;
    int64_t time = 0;
    // Starts as true to show that GetFileArchivePath sets it to false when there is no partner.
    bool paired = true;
    ASSERT_TRUE(disk.GetFileArchivePath("/d/f", 100, paired, path, time));
    EXPECT_FALSE(paired);
    const int64_t first = time;
    disk.AddRecentArchive("/d/f", 100, time, paired);
    clock->AdvanceMs(7000);
    // Seven seconds later the companion of the same version, 100, still gets the time of /d/f and
    // not the present one, so the two archived names match.
    ASSERT_TRUE(disk.GetFileArchivePath("/d/._f", 100, paired, path, time));
    EXPECT_TRUE(paired);
    EXPECT_EQ(time, first);
    EXPECT_EQ(std::string(path), "/" + ArchivedName("/d", "f", first, true));
    disk.AddRecentArchive("/d/._f", 100, time, paired);

    // The same version twice in a row: nothing to archive. A new version: a new time.
    disk.AddRecentArchive("/d/h", 100, Now(), false);
    EXPECT_FALSE(disk.GetFileArchivePath("/d/h", 100, paired, path, time));
    // The value 200 differs from the recorded 100, so this is a new version and the record of /d/h
    // does not hold it back.
    ASSERT_TRUE(disk.GetFileArchivePath("/d/h", 200, paired, path, time));
    EXPECT_EQ(time, Now());
    EXPECT_FALSE(paired);
    // A partner already paired pairs no more.
    disk.AddRecentArchive("/d/g", 1, 11, true);
    ASSERT_TRUE(disk.GetFileArchivePath("/d/._g", 1, paired, path, time));
    EXPECT_FALSE(paired);
    EXPECT_EQ(time, Now());
}

TEST_F(ArchiveTest, TheRecentMemoryKeepsElevenRecords) {
    TestFormatDisk& disk = Disk();
    // Twelve records go into a memory of eleven, so /f0 is forgotten and /f1 is now the oldest.
    // /f11 was stored with time 1000 + 11, which its companion takes over below.
    for (int i = 0; i < 12; ++i) disk.AddRecentArchive(("/f" + std::to_string(i)).c_str(), 5, 1000 + i, false);
    CStr path;
    int64_t time = 0;
    bool paired = false;
    EXPECT_TRUE(disk.GetFileArchivePath("/f0", 5, paired, path, time));   // pushed out
    // Also shows that asking does not record anything: had the question about /f0 added a record,
    // /f1 would have been pushed out.
    EXPECT_FALSE(disk.GetFileArchivePath("/f1", 5, paired, path, time));  // still known
    ASSERT_TRUE(disk.GetFileArchivePath("/._f11", 5, paired, path, time));
    EXPECT_EQ(time, 1011);
}

TEST_F(ArchiveTest, AnEmptyOrRelativeArchivePathArchivesNothing) {
    CStr path;
    int64_t time = 0;
    bool paired = false;
    // No path at all and one without a leading slash; both give false and no exception.
    for (const char* root : {"", "VersionArchive"}) {
        settings.archivePath.Set(root);
        EXPECT_FALSE(Disk().GetFileArchivePath("/a", 1, paired, path, time)) << root;
    }
}

TEST_F(ArchiveTest, ACountOfTwoTrimsTheThirdVersionAtOnce) {
    settings.archiveConfig.maxArchiveCount.Set(2);
    Disk().CreateDirectory("/d", 0);
    std::vector<int64_t> times;
    for (int i = 0; i < 4; ++i) {
        Put("/d/f", "v" + std::to_string(i));
        // A second file in the same folder shows that versions are counted per file: a count per
        // folder would leave two objects, not four.
        Put("/d/g", "other" + std::to_string(i));
        // The first write has nothing to archive. From then on times[k] is the moment version k
        // was archived, so times[0] belongs to "v0".
        if (i > 0) times.push_back(Now());
        clock->AdvanceMs(10000);
    }
    // Three versions of f were archived; the oldest went when the third came.
    EXPECT_FALSE(store.HasObject(ArchivedName("/d", "f", times[0])));
    EXPECT_EQ(store.GetObject(ArchivedName("/d", "f", times[1])).data, "v1");
    EXPECT_EQ(store.GetObject(ArchivedName("/d", "f", times[2])).data, "v2");
    EXPECT_EQ(Versions("~VersionArchive/d/").size(), 4u);  // two of f, two of g
}

TEST_F(ArchiveTest, CleanupKeepsTheMinimumAndUsersFilesAndDropsEmptiedFolders) {
    // The cleanup below runs with an age of 0 days, so only this minimum keeps the newest version
    // of each file.
    settings.archiveCleanupConfig.minArchiveCount.Set(1);
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/a", 0);
    disk.CreateDirectory("/b", 0);
    // Three writes archive two versions of each file. The delete further down adds a third one of
    // g, so the cleanup has two of f and three of g to reduce to one each.
    for (int i = 0; i < 3; ++i) {
        Put("/a/f", "v" + std::to_string(i));
        Put("/b/g", "w" + std::to_string(i));
        clock->AdvanceMs(10000);
    }
    // A user's own file in the archive folder of /b, and an emptied archive folder.
    Put("/~VersionArchive/b/notes.txt", "mine");
    disk.CreateDirectoryRecursive("/~VersionArchive/c/deeper", 0);
    disk.Delete("/b/g", 0, nullptr);  // archives the last version too

    disk.RunArchiveCleanup(0);
    EXPECT_EQ(Versions("~VersionArchive/a/").size(), 1u);  // the newest of f
    std::vector<std::string> b = Versions("~VersionArchive/b/");
    EXPECT_EQ(b.size(), 2u) << ::testing::PrintToString(b);  // the newest of g, notes.txt
    EXPECT_TRUE(store.HasObject("~VersionArchive/b/notes.txt"));
    // Uses Objects and not Versions, so a folder marker left behind would be seen too.
    EXPECT_TRUE(Objects("~VersionArchive/c").empty());
    EXPECT_EQ(disk.GetLastArchiveCleanupTime(), Now());
}

TEST_F(ArchiveTest, CleanupByAgeAndByCount) {
    // 0 turns the limit by count off, so the writes trim nothing and all three versions are there
    // when the cleanup starts.
    settings.archiveConfig.maxArchiveCount.Set(0);
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/a", 0);
    // Four writes a day apart archive versions on days 1, 2 and 3, and the loop ends on day 4.
    // Their ages are then 3, 2 and 1 days, so a cleanup with 2 removes just the first: exactly two
    // days is not yet too old.
    for (int i = 0; i < 4; ++i) {
        Put("/a/f", "v" + std::to_string(i));
        clock->AdvanceMs(86400 * 1000);
    }
    ASSERT_EQ(Versions("~VersionArchive/a/").size(), 3u);
    disk.RunArchiveCleanup(2);  // versions archived more than two days ago go
    EXPECT_EQ(Versions("~VersionArchive/a/").size(), 2u);
    settings.archiveConfig.maxArchiveCount.Set(1);
    // No version is near 100 days old, so the one removed here goes because of the count of 1.
    disk.RunArchiveCleanup(100);
    EXPECT_EQ(Versions("~VersionArchive/a/").size(), 1u);
    const int64_t before = disk.GetLastArchiveCleanupTime();
    disk.RunArchiveCleanup(-2);  // below 0: nothing at all
    EXPECT_EQ(disk.GetLastArchiveCleanupTime(), before);
}

TEST_F(ArchiveTest, ACancelledCleanupStopsWith37AndKeepsTheOldTime) {
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/a", 0);
    Put("/a/f", "1");
    clock->AdvanceMs(1000);
    Put("/a/f", "2");
    // The hook runs on a storage request, so the cancel arrives while the cleanup is at work and
    // already listed as an active operation.
    store.SetHook([&](const MemoryStorageRequest::Call&) { disk.CancelActiveOperation(-1); });
    EXPECT_EQ(ThrownBy([&] { disk.RunArchiveCleanup(0); }).code, xOperationAborted);
    store.ClearFaults();
    // An aborted run does not store its time, so the cleanup still counts as never done.
    EXPECT_EQ(disk.GetLastArchiveCleanupTime(), 0);
}

TEST_F(ArchiveTest, TheCleanupTimeIsSixtyFourBitAndUnreadableTextCountsAsNever) {
    TestFormatDisk& disk = Disk();
    EXPECT_EQ(disk.GetLastArchiveCleanupTime(), 0);
    // Larger than 4294967295, so a 32-bit value anywhere on the way would change it.
    disk.UpdateArchiveCleanupTime(5000000000);
    EXPECT_EQ(disk.GetLastArchiveCleanupTime(), 5000000000);
    CStr stored;
    ASSERT_TRUE(disk.GetCacheDB()->GetKeyValue("lastarchivetime", stored));
    EXPECT_STREQ(stored.GetString(), "5000000000");
    // The text must be a whole number that is not negative: "12abc" is not read as 12, and "-5"
    // counts as never too.
    for (const char* bad : {"", "soon", "12abc", "-5"}) {
        disk.GetCacheDB()->AddUpdateKeyValue("lastarchivetime", bad);
        EXPECT_EQ(disk.GetLastArchiveCleanupTime(), 0) << bad;
    }
}

}  // namespace

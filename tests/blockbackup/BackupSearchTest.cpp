// The backup search: the search-only operation's file lists, removals of a
// folder shared by two jobs, overlapping folders, mount-point exclusions.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "service/KelvorDiskManagerEvents.h"
#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestNoDacOverride.h"

namespace {

// Keeps the XML of the lists it is handed.
class RecordingJobEvents : public BackupJobEvents {
public:
    // The lists arrive owned and are freed on return, so just their XML and the three numbers are
    // kept. A null list leaves its text empty. The count goes up last, inside the same lock, so a
    // test that sees calls at 1 under the lock also sees the fields filled.
    void OnBackupFileList(std::unique_ptr<BackupFileListPart> scan, std::unique_ptr<BackupFileListPart> deleted,
                          int bucketId, int backupJobId, int notifyParam) override {
        std::lock_guard<std::mutex> guard(lock);
        CStr scanText, deletedText;
        if (scan) scan->SaveToXML(scanText);
        if (deleted) deleted->SaveToXML(deletedText);
        files = scanText.GetString();
        removed = deletedText.GetString();
        ids = std::to_string(bucketId) + "/" + std::to_string(backupJobId) + "/" + std::to_string(notifyParam);
        ++calls;
    }

    // Guards the fields below, which the vault's worker writes while the test polls them.
    std::mutex lock;
    std::string files;
    std::string removed;
    std::string ids;
    int calls = 0;
};

class BackupSearchTest : public BackupRunFixture {
protected:
    // Bucket ID 3 comes back in the search results, as the first number of "3/7/42" and in the
    // deleted list's bucketID.
    BackupSearchTest() { settings.bucketID.Set(3); }
};

TEST_F(BackupSearchTest, SearchOnlyHandsNewAndChangedFilesAndTheRemovedOnes) {
    // One file for each outcome of the search: changed, removed, unchanged and, after the first
    // run, added. The first run gives the search something to compare with.
    Put("changed", "old");
    Put("removed", "gone soon");
    Put("same", "same");
    auto vault = OpenedVault();
    Run(*vault);
    Put("changed", "new content");
    // Now the size (3 to 11 bytes) and the modification time both differ from the stored version.
    SetTime("changed", 1700000000);
    ASSERT_EQ(unlink(SourcePath("removed").c_str()), 0);
    Put("added", "added");

    RecordingJobEvents events;
    vault->QueueBackupSearchOperation(Job(), &events, 42);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> guard(events.lock);
        return events.calls == 1;
    }));
    // The vault has to be idle before going on. The events object is declared after the vault and
    // so destroyed before it, and the Run further down works on the test thread, which needs an
    // idle worker.
    ASSERT_TRUE(Eventually([&] { return !vault->IsActive(); }));
    std::lock_guard<std::mutex> guard(events.lock);
    EXPECT_EQ(events.ids, "3/7/42");
    // Status 3 marks the changed file and 2 the added one. fileSize is the new length, 11 for "new
    // content"; previousSize and modifiedTime are 0 even for the changed file, which did have an
    // earlier version.
    EXPECT_NE(events.files.find("filename=\"changed\" fileSize=\"11\" previousSize=\"0\" modifiedTime=\"0\" "
                                "fileStatus=\"3\" />"),
              std::string::npos)
        << events.files;
    EXPECT_NE(events.files.find("filename=\"added\" fileSize=\"5\" previousSize=\"0\" modifiedTime=\"0\" "
                                "fileStatus=\"2\" />"),
              std::string::npos)
        << events.files;
    EXPECT_EQ(events.files.find("\"same\""), std::string::npos);
    EXPECT_NE(events.files.find("<s>" + Source() + "</s>"), std::string::npos);
    // The whole text is compared, so a second entry in the removed list would fail here too.
    EXPECT_EQ(events.removed, "<deletedFileList bucketID=\"3\" backupJobID=\"7\"><file isDir=\"0\" path=\"" +
                                  SourcePath("removed") + "\" /></deletedFileList>");
    // The search changed nothing: the next run still sees the same.
    auto run = Run(*vault);
    // The two updated files are "changed" and "added". The removed count is also 2 although a
    // single file was unlinked, so it does not count unlinked files alone.
    EXPECT_EQ(run->updatedFileCount, 2);
    EXPECT_EQ(run->removedFileCount, 2);
}

TEST_F(BackupSearchTest, FileRemovedFromAFolderOfTwoJobsIsRemovedOnlyForTheJobThatHadIt) {
    // Same folder, job name and job ID as Job(); the GUID alone tells the two jobs apart.
    auto secondJob = [this] {
        auto job = Job();
        job->backupJobGUID.Set("job-guid-2");
        return job;
    };
    Put("first", "backed up by the first job");
    auto vault = OpenedVault();
    Run(*vault);
    Put("second", "backed up by the second job");
    // Only "second" is stored: "first" is already in the vault from the other job's run and has
    // not changed.
    ASSERT_EQ(Run(*vault, secondJob())->updatedFileCount, 1);
    ASSERT_EQ(unlink(SourcePath("second").c_str()), 0);
    auto first = Run(*vault);
    EXPECT_EQ(first->removedFileCount, 0);
    // A version still live has 2000000000 as its lastbackupid. The first job never held "second",
    // so its run must leave this row alone; the second job's run below ends it.
    EXPECT_EQ(Rows(*vault, "select count(*) from files where filename = 'second' and lastbackupid = 2000000000"),
              "1\n");
    auto second = Run(*vault, secondJob());
    EXPECT_EQ(second->removedFileCount, 1);
    EXPECT_EQ(Rows(*vault, "select count(*) from files where filename = 'second' and lastbackupid = 2000000000"),
              "0\n");
}

TEST_F(BackupSearchTest, FileReachedThroughTwoOverlappingFoldersGetsOneVersion) {
    mkdir(SourcePath("sub").c_str(), 0700);
    Put("sub/file", "in both folders");
    auto vault = OpenedVault();
    auto job = Job();
    auto inner = std::make_unique<BackupDirectoryConfig>();
    inner->directoryName.Set(SourcePath("sub").c_str());
    // The job now lists the source folder first and its subfolder second, so sub/file is reached
    // once through each.
    job->backupDirectories.PutRear(inner.release());
    auto op = Run(*vault, std::move(job));
    EXPECT_EQ(op->errorCount, 0);
    EXPECT_EQ(Rows(*vault, "select count(*) from files where filename = 'file'"), "1\n");
}

TEST_F(BackupSearchTest, MountPathOfAnEnabledDriveIsExcludedAsItStands) {
    auto mounted = std::make_unique<BucketConfig>();
    mounted->networkDrive.mountPath.Set(SourcePath("mnt").c_str());
    service.buckets.PutRear(mounted.release());
    auto job = Job();
    BlockBackupManager::AddMountPointExclusions(&service, *job);
    // The mount path goes into the list character for character, with no wildcard added to it.
    const KelvorStringArray& patterns = FirstFolder(*job)->excludeDirectoriesWildcard.strings;
    ASSERT_EQ(patterns.Count(), 1);
    EXPECT_STREQ(patterns.GetAt(0)->GetString(), SourcePath("mnt").c_str());

    mkdir(SourcePath("mnt").c_str(), 0700);
    Put("mnt/inside", "on the online disk");
    Put("outside", "local");
    auto vault = OpenedVault();
    // This run gets a fresh Job(), not the one given the exclusion above, so the run has to apply
    // the exclusion itself.
    auto op = Run(*vault);
    // Folders get rows in files too, so this also shows that "mnt" itself was left out, not just
    // its content.
    EXPECT_EQ(Rows(*vault, "select filename from files order by filename"), "outside\n");
    EXPECT_EQ(op->totalFileCount, 1);
}

TEST_F(BackupSearchTest, TheServicesCacheFolderInsideTheJobsFolderIsLeftOut) {
    // The job backs up the folder that holds the service's cache directory,
    // and so the vault's own databases, which change on every run.
    Put("kept", "the user's");
    auto vault = OpenedVault();
    auto job = Job();
    FirstFolder(*job)->directoryName.Set(dir.Path().c_str());
    const std::string cache = dir.Path() + "/cache";
    // Counts the cache folder's own entry in its parent, files directly in it and files at any
    // depth below. The slash before the percent sign keeps a sibling such as "cache2" from
    // matching.
    const std::string inCache =
        "select count(*) from files f join directories d on d.directoryid = f.directoryid "
        "where (d.path = '" +
        dir.Path() + "' and f.filename = 'cache') or d.path = '" + cache + "' or d.path like '" + cache + "/%'";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // Run takes ownership of its job, so each round gets a copy and the original stays usable
        // for the next.
        auto op = Run(*vault, std::make_unique<BackupJobConfig>(*job, true));
        EXPECT_EQ(op->errorCount, 0);
        EXPECT_EQ(Rows(*vault, "select count(*) from files where filename = 'kept'"), "1\n");
        EXPECT_EQ(Rows(*vault, inCache), "0\n");
    }
}

// A folder or entry the search cannot read is not missing: its versions
// stay live, and each counts one error of the run.
TEST_F(BackupSearchTest, WhatTheSearchCannotReadKeepsItsVersions) {
    mkdir(SourcePath("sub").c_str(), 0700);
    Put("sub/a", "a");
    Put("sub/b", "b");
    Put("top", "top");
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    // Mode 0 on a folder stops it from being listed. Mode 0444 lets its names be read but not its
    // entries be reached, as the search bit is missing. The last case shuts the source folder
    // itself, and with it everything below. The trace prints the mode in decimal, so 0444 shows as
    // 292.
    const struct {
        std::string path;
        mode_t mode;
    } cases[] = {{SourcePath("sub"), 0}, {SourcePath("sub"), 0444}, {Source(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        std::unique_ptr<BackupOperationRunBackup> op;
        {
            // Root passes file modes by, which would make the unreadable folders readable. The
            // override covers the run alone and ends with this block, before the mode is put back.
            ScopedNoDacOverride modes;
            if (!modes.Active()) GTEST_SKIP() << "cannot drop root's way past file modes";
            op = Run(*vault);
        }
        // Restored before the checks, so that the next case starts from a readable tree.
        ASSERT_EQ(chmod(c.path.c_str(), 0700), 0);
        // Unreadable entries add to the error count but do not make the run fail.
        EXPECT_EQ(vault->Events().back(), "backup/success");
        EXPECT_GE(op->errorCount, 1);
        EXPECT_EQ(op->removedFileCount, 0);
        // All four rows of the first run must still be live after every case, among them the row
        // of the folder "sub".
        EXPECT_EQ(Rows(*vault, "select filename from files where lastbackupid = 2000000000 order by filename"),
                  "a\nb\nsub\ntop\n");
    }
}

}  // namespace

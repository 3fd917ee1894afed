// Whole sync runs over the in-memory disk: the local scan, the pairing with
// the remote tree, the transfers and deletes, and what a run never touches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backup/RestoreFileList.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "backup/SyncSearchData.h"
#include "tests/backup/support/DurableReplace.h"
#include "tests/backup/support/SyncRunFixture.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// Runs the phases of a job by hand instead of calling Run, so that what the scan collected can be
// read from the job before CleanupDb ends it.
TEST_F(SyncRunTest, TheScanReportsFilesAndFoldersWithTheirRemoteFoldersButNoLinksOrNamesTheSyncSkips) {
    Local("/a.txt", "a");
    Local("/sub/b.txt", "bb");
    Local("/sub/c.tmp", "temporary");
    Local("/~$lock", "office lock");
    std::filesystem::create_directories(local_ + "/.Trash/x");
    std::filesystem::create_directory_symlink("/etc", local_ + "/linked");
    std::filesystem::create_symlink("/etc/hostname", local_ + "/sub/link");
    auto job = Job();
    job->SanityCheckBasePaths();
    job->InitializeDb();
    ASSERT_TRUE(job->LoadSearchAndDeleteData());
    // An entry pairs a local path with the remote folder that is to hold it: "/sub/b.txt" belongs
    // in "/docs/sub", and a folder ends in a slash. The whole list is compared, so a skipped name
    // or a followed link would show up as an extra entry.
    EXPECT_EQ(Scanned(*job),
              (std::vector<std::string>{"/a.txt -> /docs", "/sub/ -> /docs", "/sub/b.txt -> /docs/sub"}));
    job->CleanupDb(false);
}

TEST_F(SyncRunTest, AFirstRunBothWaysCopiesEachSideToTheOtherAndASecondRunMovesNothing) {
    Local("/local only.txt", "mine");
    Local("/deep/er/file", "deep");
    Remote("/remote only.txt", "theirs");
    Remote("/remote dir/inner", "inner");
    // Equal content and an equal time on both sides make a pair that needs no transfer; it must
    // still get a row, which the loop over the paths checks.
    Local("/same", "equal", 1'600'000'000);
    Remote("/same", "equal", 1'600'000'000);
    ASSERT_EQ(RunOnce(), 0);
    EXPECT_EQ(RemoteData("/local only.txt"), "mine");
    EXPECT_EQ(RemoteData("/deep/er/file"), "deep");
    EXPECT_EQ(LocalData("/remote only.txt"), "theirs");
    EXPECT_EQ(LocalData("/remote dir/inner"), "inner");
    // Folders need rows as much as files do, including "/deep" and "/deep/er", which exist here
    // merely as parents of a file.
    for (const char* path : {"/local only.txt", "/deep", "/deep/er", "/deep/er/file", "/remote only.txt", "/remote dir",
                             "/remote dir/inner", "/same"})
        EXPECT_TRUE(Row(path)) << path;

    // The log still holds the transfers of the first run. Clearing it makes the zero counts below
    // speak for the second run alone.
    disk_.ClearCallLog();
    ASSERT_EQ(RunOnce(), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::Delete), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::CopyMovePath), 0);
    EXPECT_TRUE(Row("/remote dir/inner"));
}

// The first run gives all four files a row. Later runs compare both sides with those rows, which
// is how a file missing on one side is told apart from a new one on the other.
TEST_F(SyncRunTest, DeletesOnOneSideReachTheOtherOnlyForWhatWasUnchanged) {
    Local("/kept/a", "a");
    Local("/kept/b", "b");
    Local("/gone/c", "c");
    Local("/gone/d", "d");
    ASSERT_EQ(RunOnce(), 0);
    // Here a file and a folder go; there a file changes inside the folder deleted here.
    std::filesystem::remove(local_ + "/kept/a");
    std::filesystem::remove_all(local_ + "/gone");
    // The new content and time make this file differ from its row, so the local delete of its
    // folder may not be carried over to it.
    Remote("/gone/d", "changed there", 1'700'000'000);
    disk_.Delete("/docs/kept/b", 0, nullptr);
    ASSERT_EQ(RunOnce(), 0);
    EXPECT_FALSE(disk_.Exists("/docs/kept/a"));
    EXPECT_FALSE(LocalExists("/kept/b"));
    // "/gone/c" was unchanged, so the local delete reaches it. "/gone/d" comes back to the local
    // side instead, and its remote folder has to survive with it.
    EXPECT_FALSE(disk_.Exists("/docs/gone/c"));
    EXPECT_EQ(LocalData("/gone/d"), "changed there");
    EXPECT_EQ(RemoteData("/gone/d"), "changed there");
    EXPECT_TRUE(disk_.Exists("/docs/gone"));
}

// The folder keeps the name and the file gives way, on whichever side the file is. A local file
// "/x" becomes "/x - Conflict 1" locally; a remote file "/x" gets that name remotely.
TEST_F(SyncRunTest, AFileAgainstAFolderOfTheSameNameKeepsBothUnderAConflictName) {
    const struct { bool localIsFile; } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localIsFile ? "local file, remote folder" : "local folder, remote file");
        // Both cases use the name "/x", so both sides are emptied and their roots made anew before
        // each one.
        std::filesystem::remove_all(local_);
        std::filesystem::create_directories(local_);
        disk_.Delete("/docs", 0, nullptr);
        disk_.AddDirectory("/docs");
        if (c.localIsFile) {
            Local("/x", "local file");
            Remote("/x/inner", "remote inner");
        } else {
            Local("/x/inner", "local inner");
            Remote("/x", "remote file");
        }
        ASSERT_EQ(RunOnce(), 0);
        if (c.localIsFile) {
            EXPECT_EQ(LocalData("/x - Conflict 1"), "local file");
            EXPECT_EQ(LocalData("/x/inner"), "remote inner");
        } else {
            EXPECT_EQ(RemoteData("/x - Conflict 1"), "remote file");
            EXPECT_EQ(RemoteData("/x/inner"), "local inner");
            EXPECT_EQ(LocalData("/x/inner"), "local inner");
        }
    }
}

// An exclusion has to hold for both sides. If the scan merely left out the local item, its remote
// twin would look new and a download would overwrite the excluded local file.
TEST_F(SyncRunTest, AnExcludedLocalItemBesideARemoteOneLeavesBothSidesAlone) {
    Local("/notes.bak", "local excluded");
    Remote("/notes.bak", "remote one", 1'700'000'000);
    Local("/skip/x", "local in excluded folder");
    Remote("/skip/y", "remote in excluded folder");
    auto job = Job();
    auto folder = std::make_shared<BackupDirectoryConfig>(operation_->Folder(), true);
    folder->excludeFilesWildcard.strings.Append("*.bak");
    // A folder is excluded here by its full local path, while files are excluded by a wildcard on
    // the name.
    folder->excludeDirectories.strings.Append((local_ + "/skip").c_str());
    operation_ = std::make_unique<QueuedSyncOperation>(folder, nullptr, nullptr, false, clock_);
    job = std::make_unique<SyncJob>(*operation_, manager_, disk_, &bucket_.Global(), clock_);
    job->Run();
    EXPECT_EQ(LocalData("/notes.bak"), "local excluded");
    EXPECT_EQ(RemoteData("/notes.bak"), "remote one");
    // The excluded folder exists on both sides with different content, and neither file may cross
    // over.
    EXPECT_FALSE(LocalExists("/skip/y"));
    EXPECT_FALSE(disk_.Exists("/docs/skip/x"));
    EXPECT_TRUE(disk_.Exists("/docs/skip/y"));
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::Delete), 0);
}

TEST_F(SyncRunTest, ANonRecursiveChangeLeavesExistingSubfoldersAndTheirRowsAlone) {
    Local("/a/file", "1");
    Local("/a/sub/deep", "2");
    ASSERT_EQ(RunOnce(), 0);
    Local("/a/new", "3");
    Local("/a/sub/also new", "4");
    Remote("/a/sub/remote new", "5");
    // The event names the remote path of the folder, and false limits the run to what lies
    // directly in "/docs/a".
    ASSERT_EQ(RunOnce(dsBothWays, FolderEvent("/docs/a", false)), 0);
    EXPECT_EQ(RemoteData("/a/new"), "3");
    // "/a/new" is a direct child and is uploaded. The new files inside "/a/sub" wait, whichever
    // side they are on.
    EXPECT_FALSE(disk_.Exists("/docs/a/sub/also new"));
    EXPECT_FALSE(LocalExists("/a/sub/remote new"));
    // The run does not look into "/a/sub", so it must not take the rows below it for leftovers of
    // deleted files and remove them.
    EXPECT_TRUE(Row("/a/sub"));
    EXPECT_TRUE(Row("/a/sub/deep"));
    EXPECT_TRUE(Row("/a/file"));
}

TEST_F(SyncRunTest, AFolderThatCannotBeListedIsSkippedWithItsSubtreeAndNothingInItIsDeleted) {
    Local("/bad/known", "1");
    Local("/bad/sub/known", "2");
    Local("/good/known", "3");
    ASSERT_EQ(RunOnce(), 0);
    // Three changes are now pending below "/bad": a local delete, a remote delete and a new local
    // file. The delete in "/good" is the control that shows the rest of the run still works.
    std::filesystem::remove(local_ + "/bad/known");
    disk_.Delete("/docs/bad/sub/known", 0, nullptr);
    Local("/bad/new", "4");
    std::filesystem::remove(local_ + "/good/known");
    disk_.FailCalls(DiskCall::GetDirectoryListing, xHTTPBadResult, -1, "/docs/bad");
    ASSERT_EQ(RunOnce(dsBothWays, nullptr, 1), 0);
    // Without a listing the run cannot know what the remote folder holds, so none of the three
    // changes may cross over.
    EXPECT_TRUE(disk_.Exists("/docs/bad/known"));
    EXPECT_TRUE(LocalExists("/bad/sub/known"));
    EXPECT_FALSE(disk_.Exists("/docs/bad/new"));
    EXPECT_FALSE(disk_.Exists("/docs/good/known"));
    // The rows stay although one copy of either file is gone. They are what lets a later run
    // recognise these as deletes rather than as new files.
    EXPECT_TRUE(Row("/bad/known"));
    EXPECT_TRUE(Row("/bad/sub/known"));
}

TEST_F(SyncRunTest, ALocalEditBetweenPlanningAndTheDownloadIsKeptAndItsRowSurvives) {
    Local("/doc", "first");
    ASSERT_EQ(RunOnce(), 0);
    Remote("/doc", "remote edit", 1'700'000'000);
    Remote("/new", "remote new", 1'700'000'000);
    bool edited = false;
    disk_.SetHook([&](DiskCall call, const std::string& path) {
        // The user saves both files right as the downloads start.
        if (call == DiskCall::ReadFile && !edited) {
            // ReadFile is called for more than one download. The flag keeps the edit to the first
            // call, so that later calls do not write the files again.
            edited = true;
            // The time lies before the remote 1'700'000'000, so a rule that lets the newer file
            // win would lose this edit. It must be kept because the file is no longer the one the
            // plan was made for.
            Local("/doc", "local edit, longer", 1'650'000'000);
            Local("/new", "made here meanwhile", 1'650'000'000);
        }
        (void)path;
    });
    ASSERT_EQ(RunOnce(), 0);
    // The hook refers to a local variable and would act on later runs too, so it is taken out
    // before the next one.
    disk_.SetHook(nullptr);
    EXPECT_EQ(LocalData("/doc"), "local edit, longer");
    EXPECT_EQ(LocalData("/new"), "made here meanwhile");
    // The row must still describe the state before both edits. Otherwise the next run could not
    // see that both sides have changed.
    EXPECT_TRUE(Row("/doc"));
    // The next run sees both sides changed: both versions stay.
    ASSERT_EQ(RunOnce(), 0);
    // The local edit moves aside under the conflict name, and the remote edit takes the original
    // one.
    EXPECT_EQ(LocalData("/doc - Conflict 1"), "local edit, longer");
    EXPECT_EQ(LocalData("/doc"), "remote edit");
}

// A download replaces the local file durably, alone or beside others: its
// data reach the disk before the rename, its folder is synced after it, and
// the next run finds nothing to do.
TEST_F(SyncRunTest, ADownloadReachesTheDiskBeforeItsRenameAndItsFolderAfter) {
    for (const int files : {1, 3}) {
        SCOPED_TRACE(std::to_string(files) + " files");
        std::vector<std::string> paths;
        // The file count is part of the name, as in "/doc3-0", so the second pass starts with
        // files the first has not touched.
        for (int i = 0; i < files; ++i) paths.push_back("/doc" + std::to_string(files) + "-" + std::to_string(i));
        for (const std::string& path : paths) Local(path, "first " + path);
        ASSERT_EQ(RunOnce(), 0);
        for (const std::string& path : paths) Remote(path, "remote edit of " + path, 1'700'000'000);
        FaultInjectingFileSystem calls(local_);
        calls.RecordCalls();
        {
            // The recorder is installed for this run alone, so the file calls of the setup and of
            // the checks below stay out of the record.
            ScopedFileSystemCalls scope(calls);
            ASSERT_EQ(RunOnce(), 0);
        }
        for (const std::string& path : paths) {
            // An empty text means that no fault was found in the recorded order of calls for this
            // path.
            EXPECT_EQ(DurableReplaceFault(calls.Recorded(), local_ + path), "") << path;
            EXPECT_EQ(LocalData(path), "remote edit of " + path);
        }
        disk_.ClearCallLog();
        ASSERT_EQ(RunOnce(), 0);
        EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
        EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 0);
    }
}

TEST_F(SyncRunTest, AnUploadIsTriedRetryCountPlusOneTimesUnlessAnAttemptGetsFurther) {
    // With a retry count of 3, an upload that never gets further ends after 3 + 1 = 4 attempts.
    // One that gets further each time fails 6 times and succeeds on the 7th, past that limit. A
    // failures value of -1 means that no attempt succeeds.
    const struct {
        const char* name;
        bool progresses;
        int failures;
        bool uploaded;
        int attempts;
    } cases[] = {{"failing", false, -1, false, 4}, {"progressing", true, 6, true, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(local_);
        std::filesystem::create_directories(local_);
        disk_.Delete("/docs", 0, nullptr);
        disk_.AddDirectory("/docs");
        disk_.SetReadChunk(1);
        Local("/big", std::string(4096, 'x'), 1'600'000'000);
        int writes = 0;
        // Each failing attempt reads one more piece than the one before when it progresses.
        disk_.SetHook([&](DiskCall call, const std::string& path) {
            if (call != DiskCall::WriteFile || path != "/docs/big") return;
            ++writes;
            if (c.failures >= 0 && writes > c.failures) return;
            if (!c.progresses) KD_THROW_MSG(xHTTPBadResult, "refused");
        });
        auto job = Job(dsBothWays, nullptr, false, 3);
        // This hook needs the search data of the job, so it can be set only once the job exists.
        // It replaces the one above before Run starts.
        if (c.progresses) {
            // The write reads writes x 100 bytes before failing: each attempt gets further.
            disk_.SetHook([&](DiskCall call, const std::string& path) {
                if (call != DiskCall::WriteFile || path != "/docs/big") return;
                ++writes;
                if (writes > c.failures) return;
                // Attempt 1 reads 100 bytes, attempt 2 reads 200, up to 600 on attempt 6. That
                // stays within the 4096 bytes of the file, so each attempt really gets further
                // than the one before.
                std::vector<char> buffer(static_cast<size_t>(100 * writes));
                int length = 0;
                SimpleBackupSyncUtilities::GetBackupFileData(buffer.data(), &length, static_cast<int>(buffer.size()),
                                                             job->SearchData());
                KD_THROW_MSG(xHTTPBadResult, "dropped");
            });
        }
        const auto failure = CaughtException([&] { job->Run(); });
        disk_.SetHook(nullptr);
        // Even an upload that is given up does not make Run throw; the attempts and the remote
        // file tell the cases apart.
        EXPECT_FALSE(failure);
        EXPECT_EQ(disk_.Exists("/docs/big"), c.uploaded);
        EXPECT_EQ(job->UploadAttempts(), c.attempts);
    }
}

TEST_F(SyncRunTest, ACancelInAnyPhaseKeepsEveryRowAndSweepsNothing) {
    const DiskCall phases[] = {DiskCall::GetDirectoryListing, DiskCall::WriteFile, DiskCall::ReadFile,
                               DiskCall::Delete};
    for (const DiskCall phase : phases) {
        SCOPED_TRACE(DiskCallName(phase));
        std::filesystem::remove_all(local_);
        std::filesystem::create_directories(local_);
        disk_.Delete("/docs", 0, nullptr);
        disk_.AddDirectory("/docs");
        Local("/old", "1");
        Local("/gone here", "2");
        ASSERT_EQ(RunOnce(), 0);
        // Together these changes give the run a remote delete, an upload and a download to do, so
        // that the hook can cancel in any of the listed phases.
        std::filesystem::remove(local_ + "/gone here");
        Local("/upload", "3");
        Remote("/download", "4");
        disk_.SetHook([&](DiskCall call, const std::string&) {
            if (call == phase) operation_->abortRequested = true;
        });
        ASSERT_EQ(RunOnce(), 0);
        disk_.SetHook(nullptr);
        EXPECT_TRUE(Row("/old"));
        // A delete under way when the cancel came finishes; its row goes with it.
        EXPECT_EQ(Row("/gone here"), disk_.Exists("/docs/gone here"));
        // How far the run gets depends on the phase, so the check ties the row to the result: a
        // row exists exactly if the file arrived. A row without its file would look like a delete
        // to the next run.
        EXPECT_EQ(Row("/upload"), disk_.Exists("/docs/upload"));
        EXPECT_EQ(Row("/download"), LocalExists("/download"));
        EXPECT_TRUE(LocalExists("/old"));
    }
}

// An empty leading folder may be an unmounted drive rather than a folder whose files were all
// deleted. With no rows to prove deletes, the other side must keep its files.
TEST_F(SyncRunTest, ABlankLeadingRootWithoutHistoryDeletesNothingOnTheFollower) {
    // Only the local to online direction has the blank local folder in the lead, so it stops with
    // xDriveNotFound. In the other two the run ends normally.
    const struct {
        int direction;
        int code;
    } cases[] = {{dsLocalToOnline, xDriveNotFound}, {dsOnlineToLocal, 0}, {dsBothWays, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        std::filesystem::remove_all(local_);
        std::filesystem::create_directories(local_);
        disk_.Delete("/docs", 0, nullptr);
        disk_.AddDirectory("/docs");
        Remote("/precious", "remote data");
        EXPECT_EQ(RunOnce(c.direction), c.code);
        EXPECT_TRUE(disk_.Exists("/docs/precious"));
    }
    // And the other way round: a blank remote folder never empties the local one.
    std::filesystem::remove_all(local_);
    std::filesystem::create_directories(local_);
    disk_.Delete("/docs", 0, nullptr);
    disk_.AddDirectory("/docs");
    Local("/precious", "local data");
    EXPECT_EQ(RunOnce(dsOnlineToLocal), xDriveNotFound);
    EXPECT_EQ(LocalData("/precious"), "local data");
}

// The remote folder "/out" has the name of a local link that leads outside, so a plain download to
// "/out/planted" would follow the link. The names ".." would climb out of the folder in the same
// way.
TEST_F(SyncRunTest, NothingIsWrittenThroughALocalLinkOrARemoteNameLeavingTheFolder) {
    KDTestTempDir outside;
    std::filesystem::create_directory_symlink(outside.Path(), local_ + "/out");
    Remote("/out/planted", "should never land outside");
    Remote("/..", "escape");
    disk_.AddFile("/docs/in/..", "escape too");
    // Such names are passed over without failing the run, and the remote file and the local link
    // both stay as they were.
    ASSERT_EQ(RunOnce(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
    EXPECT_TRUE(std::filesystem::is_symlink(local_ + "/out"));
    EXPECT_TRUE(disk_.Exists("/docs/out/planted"));
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/escape"));
}

TEST_F(SyncRunTest, TwoRemoteNamesDifferingOnlyInCaseStopARunIntoAFolderThatIgnoresCase) {
    // The case answer of a vfat folder is injected; the vfat mount itself is the integration test's.
    Remote("/Report", "1");
    Remote("/report", "2");
    auto job = Job();
    job->SanityCheckBasePaths();
    job->InitializeDb();
    // Set after the preparing calls and before the load, since the load is where the names are
    // compared.
    job->SetCaseSensitive(false);
    // The clash has to stop the run while loading. Later, both downloads would go to one local
    // file and the second would replace the first.
    const auto failure = CaughtException([&] { job->LoadSearchAndDeleteData(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, xLetterCaseConflict);
    // Run is not used here, so the test has to close the database itself, even after the
    // exception.
    job->CleanupDb(false);
    EXPECT_FALSE(LocalExists("/Report"));
}

TEST_F(SyncRunTest, AConflictWhoseRenameFailsKeepsTheLocalFileAndItsRow) {
    Local("/doc", "first");
    ASSERT_EQ(RunOnce(), 0);
    Local("/doc", "local edit", 1'650'000'000);
    Remote("/doc", "remote edit", 1'700'000'000);
    FaultInjectingFileSystem failing(local_);
    // Every rename fails from the first one on, for as long as the scope below is installed.
    failing.FailNth(FileCall::kRename, 1, EACCES, FaultInjectingFileSystem::kAlways);
    {
        ScopedFileSystemCalls installed(failing);
        ASSERT_EQ(RunOnce(), 0);
    }
    // The local file has to move aside before the remote version may take its name. If it cannot,
    // the download must not happen either.
    EXPECT_EQ(LocalData("/doc"), "local edit");
    EXPECT_FALSE(LocalExists("/doc - Conflict 1"));
    // With the old row in place the next run sees the same conflict again and, now that renames
    // work, completes it.
    EXPECT_TRUE(Row("/doc"));
    ASSERT_EQ(RunOnce(), 0);
    EXPECT_EQ(LocalData("/doc - Conflict 1"), "local edit");
    EXPECT_EQ(LocalData("/doc"), "remote edit");
}

// The size has to count as a change as well as the time: the content grows from 5 to 21 bytes here
// while the time stays the same.
TEST_F(SyncRunTest, AnEditThatKeepsTheTimeButChangesTheSizeIsSynced) {
    const struct { bool local; } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local ? "local edit" : "remote edit");
        Local("/doc", "first");
        Remote("/doc", "first");
        ASSERT_EQ(RunOnce(), 0);
        if (c.local)
            Local("/doc", "same time, more bytes");
        else
            Remote("/doc", "same time, more bytes");
        ASSERT_EQ(RunOnce(), 0);
        EXPECT_EQ(LocalData("/doc"), "same time, more bytes");
        EXPECT_EQ(RemoteData("/doc"), "same time, more bytes");
    }
}

TEST_F(SyncRunTest, ALostDatabaseIsRebuiltAndCausesNoDeletesBothWays) {
    Local("/a", "a");
    Local("/b", "b");
    ASSERT_EQ(RunOnce(), 0);
    // Overwrites the database with bytes that are no database, so the run has to start again
    // without any rows.
    std::ofstream(Database(), std::ios::trunc) << std::string(8192, 'x');
    std::filesystem::remove(local_ + "/a");
    disk_.Delete("/docs/b", 0, nullptr);
    ASSERT_EQ(RunOnce(), 0);
    // With its row, "/a" would count as deleted locally and "/b" as deleted remotely. Without rows
    // a file on one side is simply new, so both are copied back.
    EXPECT_EQ(LocalData("/a"), "a");
    EXPECT_EQ(RemoteData("/b"), "b");
    EXPECT_TRUE(Row("/a"));
}

TEST_F(SyncRunTest, DownloadsAndFoldersMadeLocallyBelongToTheFolderOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
    // The sync runs as root here, so whatever it creates would belong to root unless it is handed
    // to the owner and group of the synced folder.
    ASSERT_EQ(::chown(local_.c_str(), 4321, 4322), 0);
    Remote("/sub/file", "remote");
    ASSERT_EQ(RunOnce(), 0);
    for (const char* path : {"/sub", "/sub/file"}) {
        struct stat status {};
        ASSERT_EQ(::lstat((local_ + path).c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, 4321u) << path;
        EXPECT_EQ(status.st_gid, 4322u) << path;
    }
}

}  // namespace

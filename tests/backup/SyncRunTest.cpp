// The frame of a sync run over the in-memory disk: the checks of both ends
// and the scope of a change, the folder's database (opening, rebuilding, the
// quick check, the sweep) and what the scan and the restore task report back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncDB.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/backup/support/SyncRunFixture.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"

namespace {

// Each case builds both ends afresh, removes one and runs only the check of the base paths. The
// side that leads must exist: with dsLocalToOnline a missing local folder gives xDriveNotFound and
// is not made, while a missing "/docs" is simply created. With dsBothWays neither side leads, so
// either one is made again.
TEST_F(SyncRunTest, AMissingEndIsMadeOnlyWhenTheOtherSideDoesNotLead) {
    const struct {
        int direction;
        bool removeLocal, removeRemote;
        int code;  // 0: the run goes on
        bool localAfter, remoteAfter;
    } cases[] = {
        {dsBothWays, false, true, 0, true, true},       // remote made again, history dropped
        {dsBothWays, true, false, 0, true, true},       // local made again (its volume is there)
        {dsLocalToOnline, false, true, 0, true, true},  // the follower is made
        {dsLocalToOnline, true, false, xDriveNotFound, false, true},
        {dsOnlineToLocal, false, true, xDriveNotFound, true, false},
        {dsOnlineToLocal, true, false, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.direction) + (c.removeLocal ? " local" : " remote"));
        std::filesystem::remove_all(local_);
        std::filesystem::create_directories(local_);
        SeedDatabase({"/kept"});
        if (c.removeLocal) std::filesystem::remove_all(local_);
        // The fifth case ends with "/docs" still missing, since there the remote side leads. The
        // sixth therefore has to put it back before it can test a missing local folder alone.
        if (c.removeRemote)
            disk_.Delete("/docs", 0, nullptr);
        else if (!disk_.Exists("/docs"))
            disk_.AddDirectory("/docs");
        auto job = Job(c.direction);
        // No exception reads as code 0, so a single comparison covers both the cases that go on
        // and those that stop.
        const auto failure = CaughtException([&] { job->SanityCheckBasePaths(); });
        EXPECT_EQ(failure ? failure->code : 0, c.code);
        EXPECT_EQ(std::filesystem::is_directory(local_), c.localAfter);
        EXPECT_EQ(disk_.Exists("/docs"), c.remoteAfter);
        // A remote folder made again is empty. Rows from before would make every file look deleted
        // there, so the check has to drop the database together with making the folder.
        if (c.removeRemote && c.code == 0) {
            EXPECT_FALSE(std::filesystem::exists(Database()));
        }
    }
}

// The scope climbs from the event's folder until it reaches one that exists on both sides. With
// "/a" local, "/a/b/c" remote and an event for "/docs/a/b/c", both scopes end at "/a", although
// the remote side alone could go deeper.
TEST_F(SyncRunTest, AChangeInADeletedFolderStartsAtTheDeepestFolderOnBothSides) {
    const struct {
        const char* localDirs;   // made below the local folder
        const char* remoteDirs;  // made below "/docs"
        const char* event;
        const char* localScope;  // below the local folder
        const char* remoteScope;
    } cases[] = {
        {"/a/b", "/a/b", "/docs/a/b", "/a/b", "/docs/a/b"},
        {"/a/b", "/a", "/docs/a/b", "/a", "/docs/a"},
        {"/a", "/a/b/c", "/docs/a/b/c", "/a", "/docs/a"},
        {"", "/a/b", "/docs/a/b", "", "/docs"},
        {"/x", "/x", "/other/x", "", "/docs"},  // outside the folder: the whole folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        std::filesystem::remove_all(local_);
        std::filesystem::create_directories(local_ + c.localDirs);
        // Folders left from the case before would change the answer: the first case makes
        // "/docs/a/b", and the second expects the scope to stop at "/docs/a" because that folder
        // is missing.
        disk_.Delete("/docs", 0, nullptr);
        disk_.AddDirectory("/docs");
        std::string made = "/docs";
        // An absolute path yields "/" as its first part, which is skipped. The rest is made one
        // level at a time, so "/a/b" adds "/docs/a" and then "/docs/a/b".
        for (const auto& part : std::filesystem::path(c.remoteDirs)) {
            if (part == "/") continue;
            made += "/" + part.string();
            disk_.AddDirectory(made);
        }
        auto job = Job(dsBothWays, FolderEvent(c.event));
        // The check also works out the scope, so it has to run before LocalScope and RemoteScope
        // are read.
        job->SanityCheckBasePaths();
        EXPECT_EQ(std::string(job->LocalScope().GetString()), local_ + c.localScope);
        EXPECT_EQ(std::string(job->RemoteScope().GetString()), c.remoteScope);
    }
}

TEST_F(SyncRunTest, AnEventThatIsNotAFolderEventIsRefused) {
    auto event = FolderEvent("/docs/a");
    // Only the entity is altered. The path is still a good one inside the folder, so the refusal
    // can come from nothing but the kind of event.
    event->entity = fseFile;
    auto job = Job(dsBothWays, std::move(event));
    const auto failure = CaughtException([&] { job->SanityCheckBasePaths(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, xAssertFailed);
}

// Two ways to a fresh database: a file of 8192 'x' bytes that is no database, and a good one with
// a row that the full resync flag must discard. In both, InitializeDb succeeds and leaves a file
// that opens.
TEST_F(SyncRunTest, AGarbageDatabaseIsRebuiltAndAFullResyncStartsWithoutHistory) {
    for (const bool fullResync : {false, true}) {
        SCOPED_TRACE(fullResync ? "full resync" : "garbage");
        std::filesystem::remove(Database());
        if (fullResync)
            SeedDatabase({"/a"});
        else
            std::ofstream(Database()) << std::string(8192, 'x');
        auto job = Job(dsBothWays, nullptr, fullResync);
        job->InitializeDb();
        // Passing false leaves the sweep out, so a missing "/a" shows that InitializeDb dropped it
        // and not the cleanup.
        job->CleanupDb(false);
        job.reset();
        EXPECT_FALSE(Row("/a"));
        SyncDB db;
        EXPECT_NO_THROW(db.Open(Database().c_str()));
    }
}

TEST_F(SyncRunTest, ADatabaseThatNeverOpensFailsAfterTwoRecreations) {
    std::filesystem::create_directories(Database());  // a folder is never a database, nor unlinked
    FaultInjectingFileSystem counting(local_);
    ScopedFileSystemCalls installed(counting);
    auto job = Job();
    const auto failure = CaughtException([&] { job->InitializeDb(); });
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->code, 0);
    // Each recreation tries to unlink the database and one companion file per entry in
    // MetaPostfixes, hence 1 plus their number, twice. The calls are counted even though unlinking
    // a folder fails. A changed number of recreations shows up here first.
    EXPECT_EQ(counting.Count(FileCall::kUnlink), 2u * (1 + std::size(SyncDB::MetaPostfixes)));
    EXPECT_TRUE(std::filesystem::is_directory(Database()));
}

TEST_F(SyncRunTest, ADatabaseFailingItsQuickCheckIsKeptAndTheRunFailsWith128) {
    {
        // The 3000 rows make the file large enough that its middle lies among the rows, far from
        // the schema at its start.
        SyncDB db;
        db.Open(Database().c_str());
        db.SetJobIds();
        db.BeginTransactionWithRetry();
        for (int i = 0; i < 3000; ++i)
            db.AddOrUpdateFileOrDirectory((local_ + "/file-" + std::to_string(i)).c_str(), 1000 + i, i);
        db.CommitTransactionWithRetry();
        db.Close();
    }
    // A leaf page in the middle of the rows: the schema still reads, the check does not pass.
    const auto size = std::filesystem::file_size(Database());
    // Guards the setup: in a file of only a few pages the damage could hit the schema, and the
    // test would then exercise a different failure.
    ASSERT_GT(size, 16u * 4096u);
    {
        std::fstream file(Database(), std::ios::in | std::ios::out | std::ios::binary);
        // The integer division rounds down to a page start. A file of 100 pages of 4096 bytes is
        // overwritten from 50 * 4096 = 204800, for exactly one page, so its size stays the same.
        file.seekp(static_cast<std::streamoff>((size / 4096 / 2) * 4096));
        const std::string garbage(4096, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    auto job = Job();
    const auto failure = CaughtException([&] { job->InitializeDb(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, xDatabaseCantOpen);
    // The unchanged size shows that the file was not replaced. This differs from a file that is no
    // database at all, which is rebuilt: here the rows may still be of use, so the run stops
    // instead.
    EXPECT_EQ(std::filesystem::file_size(Database()), size);
}

TEST_F(SyncRunTest, ADatabaseMarkedForDeletionOpensEmpty) {
    // The second argument leaves a DELETE_ASAP entry in the database's meta data, which tells the
    // next InitializeDb to start over.
    SeedDatabase({"/a", "/b"}, "DELETE_ASAP");
    auto job = Job();
    job->InitializeDb();
    job->CleanupDb(false);
    job.reset();
    SyncDB db;
    db.Open(Database().c_str());
    EXPECT_FALSE(db.GetSyncDirectoryFile((local_ + "/a").c_str()));
    // The mark has to go along with the rows. If it stayed, the following run would throw away its
    // history again.
    EXPECT_FALSE(db.GetMeta("DELETE_ASAP"));
}

TEST_F(SyncRunTest, OnlyACompleteRunSweepsTheRowsItDidNotRenewAndOnlyInItsScope) {
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "aborted");
        std::filesystem::remove(Database());
        SeedDatabase({"/a/old", "/a/renewed", "/b/outside"});
        // The event's folder has to exist on both sides. Otherwise the scope would climb to the
        // whole folder, and the sweep of the complete run would take "/b/outside" as well.
        std::filesystem::create_directories(local_ + "/a");
        disk_.AddDirectory("/docs/a");
        auto job = Job(dsBothWays, FolderEvent("/docs/a"));
        job->SanityCheckBasePaths();
        job->InitializeDb();
        // Saving the row again during this run is what protects it from the sweep. "/a/old" gets
        // no such call.
        job->SaveToSyncDatabase((local_ + "/a/renewed").c_str(), "/docs/a/renewed", 2000, 7);
        job->FlagFileInProgress((local_ + "/a/moving").c_str());
        EXPECT_TRUE(job->FilesInProgressFlagged());
        job->CleanupDb(complete);
        job.reset();
        // An aborted run may not have reached "/a/old" yet, so its row says nothing about the file
        // and must stay. Only after a complete run does a row that was not renewed mean that the
        // item is gone.
        EXPECT_EQ(Row("/a/old"), !complete);
        EXPECT_TRUE(Row("/a/renewed"));
        EXPECT_TRUE(Row("/b/outside"));
    }
}

TEST_F(SyncRunTest, ASkippedFolderAndASkippedDownloadKeepTheirRows) {
    SeedDatabase({"/kept/x", "/kept/y/z", "/skipped", "/gone"});
    auto job = Job();
    job->InitializeDb();
    // One call renews everything below the folder at any depth, here "/kept/x" and "/kept/y/z".
    // Without it, the sweep would forget files that were merely not looked at.
    job->UpdateJobIdsForSkippedDirectory((local_ + "/kept").c_str());
    job->UpdateForSkippedFile((local_ + "/skipped").c_str());
    // The counter is signed and stands below zero here, so code that reads it must not take it for
    // a plain number of files.
    EXPECT_EQ(operation_->syncCount.load(), -1);
    // A complete run, so the sweep is active: "/gone" goes because nothing renewed it, which also
    // proves that the other rows were kept by the two calls above.
    job->CleanupDb(true);
    job.reset();
    EXPECT_TRUE(Row("/kept/x"));
    EXPECT_TRUE(Row("/kept/y/z"));
    EXPECT_TRUE(Row("/skipped"));
    EXPECT_FALSE(Row("/gone"));
}

TEST_F(SyncRunTest, AnExcludedFolderLosesItsRowsButALinkToAFolderOnlyItsOwn) {
    std::filesystem::create_directories(local_ + "/excluded");
    std::filesystem::create_directory_symlink(local_ + "/excluded", local_ + "/link");
    SeedDatabase({"/excluded", "/excluded/x", "/link", "/link/x"});
    auto job = Job();
    job->InitializeDb();
    job->FlagExcludedFileOrDirectory((local_ + "/excluded").c_str());
    // The link points to a folder, yet it is handled as a single item: its own row goes and
    // "/link/x" stays. Following the link would drop rows on the strength of an exclusion that
    // names only the link.
    job->FlagExcludedFileOrDirectory((local_ + "/link").c_str());
    // With false there is no sweep, so the rows that disappear do so because of the exclusions
    // alone.
    job->CleanupDb(false);
    job.reset();
    EXPECT_FALSE(Row("/excluded"));
    EXPECT_FALSE(Row("/excluded/x"));
    EXPECT_FALSE(Row("/link"));
    EXPECT_TRUE(Row("/link/x"));
}

TEST_F(SyncRunTest, TheServicesCacheFolderInsideTheSyncFolderIsNeitherUploadedNorFilled) {
    // The cache folder is set with a trailing slash, so the comparison with the paths met in the
    // scan has to cope with it.
    bucket_.Global().cacheDirectory.Set((local_ + "/kdcache/").c_str());
    Local("/kdcache/bucket/cache.db", "cached");
    Local("/notes.txt", "the user's");
    // A copy an earlier run made stays where it is.
    Remote("/kdcache/bucket/old.db", "stale");
    // The second run starts with the rows the first one wrote. This is where an item left out on
    // one side could be mistaken for one that was deleted, so all the checks are repeated.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(RunOnce(), 0);
        EXPECT_EQ(RemoteData("/notes.txt"), "the user's");
        EXPECT_FALSE(RemoteData("/kdcache/bucket/cache.db"));
        // Leaving the folder out works in both directions: the remote copy is neither deleted for
        // lacking a local file nor downloaded into the live cache.
        EXPECT_EQ(RemoteData("/kdcache/bucket/old.db"), "stale");
        EXPECT_FALSE(LocalExists("/kdcache/bucket/old.db"));
        EXPECT_EQ(LocalData("/kdcache/bucket/cache.db"), "cached");
    }
}

TEST_F(SyncRunTest, ADatabaseThatCannotBeLookedAtIsStillDroppedWhenTheRemoteFolderIsGone) {
    // Its rows would take the missing remote folder for files deleted there.
    Local("/a", "users", 1000);  // as the rows were written
    SeedDatabase({"/a"});
    disk_.Delete("/docs", 0, nullptr);
    FaultInjectingFileSystem failing(Database());
    // Each stat of the database fails with EIO for the whole run. The run must not read that error
    // as "there is no database" and so skip the drop.
    failing.FailNth(FileCall::kStat, 1, EIO, FaultInjectingFileSystem::kAlways);
    {
        ScopedFileSystemCalls scoped(failing);
        EXPECT_EQ(RunOnce(), 0);
    }
    // Without this check the test would also pass if the run never looked at the database through
    // the injected calls.
    EXPECT_TRUE(failing.Fired());
    EXPECT_EQ(LocalData("/a"), "users");
    // The file is uploaded again as new. Had the row for "/a" survived, a file known before and
    // now missing remotely would count as deleted there, and the local copy would be removed.
    EXPECT_EQ(RemoteData("/a"), "users");
}

// A run broken off by an exception of another type than KDException still
// drops the rows of what its scan excluded, as a failing run does.
TEST_F(SyncRunTest, ARunBrokenOffByAnotherExceptionStillDropsTheRowsOfWhatItExcluded) {
    excludedFiles_ = {"*.tmp"};
    Local("/scratch.tmp", "left out");
    Local("/kept.txt", "synced");
    SeedDatabase({"/scratch.tmp", "/kept.txt"});
    // The exception comes out of the disk in the middle of the run and is no KDException, so a
    // handler for that type alone would miss it.
    disk_.SetHook([](DiskCall call, const std::string&) {
        if (call == DiskCall::GetDirectoryListing) throw std::runtime_error("the listing broke");
    });
    auto job = Job();
    // Run does its own cleanup here, as the test never calls CleanupDb, and still lets the
    // exception through to the caller with its type intact.
    EXPECT_THROW(job->Run(), std::runtime_error);
    disk_.SetHook(nullptr);
    job.reset();
    EXPECT_FALSE(Row("/scratch.tmp"));
    // The broken run is not a complete one, so no sweep happens: only the excluded file's row
    // goes.
    EXPECT_TRUE(Row("/kept.txt"));
}

TEST_F(SyncRunTest, TheConflictRenameTakesTheFirstFreeNameAndSaysWhenItFailed) {
    std::ofstream(local_ + "/report.txt") << "mine";
    // With number 1 taken, the rename has to go on to "report - Conflict 2.txt" and must not
    // overwrite the older conflict.
    std::ofstream(local_ + "/report - Conflict 1.txt") << "older conflict";
    auto job = Job();
    EXPECT_TRUE(job->RenameDestination((local_ + "/report.txt").c_str()));
    EXPECT_FALSE(std::filesystem::exists(local_ + "/report.txt"));
    EXPECT_TRUE(std::filesystem::exists(local_ + "/report - Conflict 2.txt"));

    std::ofstream(local_ + "/notes") << "mine";
    FaultInjectingFileSystem failing(local_);
    // The faults are installed only after the rename above, so the first rename they see is the
    // one for "notes". The caller learns of the failure from the false result, and the file keeps
    // its name and content.
    failing.FailNth(FileCall::kRename, 1, EACCES);
    ScopedFileSystemCalls installed(failing);
    EXPECT_FALSE(job->RenameDestination((local_ + "/notes").c_str()));
    EXPECT_TRUE(std::filesystem::exists(local_ + "/notes"));
}

TEST_F(SyncRunTest, ANewDatabaseBelongsToTheFolderOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
    // User and group differ from each other and from root's, so neither a swap nor a skipped
    // change of owner can pass unnoticed.
    ASSERT_EQ(::chown(local_.c_str(), 4321, 4322), 0);
    auto job = Job();
    // The owner is read from the folder first. InitializeDb then hands the file it creates to that
    // owner, so a run as root leaves no database that the user cannot write.
    job->InitializeUserCredentials();
    EXPECT_EQ(job->FolderUid(), 4321u);
    job->InitializeDb();
    struct stat status {};
    ASSERT_EQ(::lstat(Database().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4322u);
}

// The names of a listing, in its order.
std::vector<std::string> Names(const DirectoryList& listing) {
    std::vector<std::string> names;
    for (DirectoryEntry* entry : listing.Walk()) names.push_back(entry->GetFileNameFromPath());
    return names;
}

TEST_F(SyncRunTest, AFailingListingIsTriedAgainEveryFiveSecondsUpToTheRetryCount) {
    // The first attempt is not counted as a retry. Six failures with six retries succeed on the
    // seventh attempt, seven failures use up all attempts, and with a retry count of 0 a single
    // failure is final.
    const struct {
        int failures;
        int retryCount;
        bool listed;
    } cases[] = {{0, 6, true}, {6, 6, true}, {7, 6, false}, {1, 0, false}};
    disk_.AddFile("/docs/a", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.retryCount) + " retries");
        disk_.ClearFaults();
        disk_.FailCalls(DiskCall::GetDirectoryListing, xFailed, c.failures, "/docs");
        auto job = Job(dsBothWays, nullptr, false, c.retryCount);
        const int64_t start = clock_->NowMs();
        // Starts out null and stays so when the call throws, which is why the names are compared
        // only in the cases that list.
        SyncJob::Listing listing(nullptr, DeleteDirectoryList);
        const auto failure = CaughtException([&] { listing = job->GetRemoteDirectory("/docs"); });
        EXPECT_EQ(failure.has_value(), !c.listed);
        if (c.listed) {
            EXPECT_EQ(Names(*listing), std::vector<std::string>{"a"});
        }
        // There is one wait per retry and none after the last attempt: seven failures with six
        // retries wait six times, one failure with no retries not at all. The clock is a fake one,
        // so the waits take no real time.
        EXPECT_EQ(clock_->NowMs() - start, std::min(c.failures, c.retryCount) * SyncJob::kListingRetryMs);
    }
}

TEST_F(SyncRunTest, ACancelEndsTheListingRetries) {
    disk_.FailCalls(DiskCall::GetDirectoryListing, xFailed, -1, "/docs");
    auto job = Job();
    // The cancel is set before the call, yet one listing is still tried. It is looked at after the
    // failure and before the wait, so the clock does not move.
    operation_->abortRequested = true;
    const int64_t start = clock_->NowMs();
    EXPECT_TRUE(CaughtException([&] { job->GetRemoteDirectory("/docs"); }));
    EXPECT_EQ(disk_.CallCount(DiskCall::GetDirectoryListing), 1);
    EXPECT_EQ(clock_->NowMs(), start);
}

TEST_F(SyncRunTest, RemoteNamesThatLeaveTheirFolderAreDropped) {
    disk_.AddFile("/docs/kept", "1");
    // Joined to a local folder, ".." would lead to its parent and "." to the folder itself, so
    // neither may reach the code that writes files.
    disk_.AddFile("/docs/..", "outside");
    disk_.AddFile("/docs/.", "here");
    auto job = Job();
    EXPECT_EQ(Names(*job->GetRemoteDirectory("/docs")), std::vector<std::string>{"kept"});
}

TEST_F(SyncRunTest, CaseTwinsOfOneKindStopARunIntoAFolderThatIgnoresCase) {
    // The answer of a case-insensitive file system is injected: no vfat mount is needed here.
    disk_.AddFile("/docs/Report", "1");
    disk_.AddFile("/docs/b", "2");  // sorts between the twins byte by byte
    disk_.AddFile("/docs/report", "3");
    // A file and a folder that differ only in case. This pair is present in both checks below and
    // must not stop the run by itself.
    disk_.AddFile("/docs/Other", "4");
    disk_.AddDirectory("/docs/other");
    auto job = Job();
    auto listing = job->GetRemoteDirectory("/docs");
    // While the folder is taken as case-sensitive, twins are harmless and the same listing passes.
    EXPECT_FALSE(CaughtException([&] { job->AbortIfCaseSensitiveDuplicates(*listing, "/docs"); }));
    job->SetCaseSensitive(false);
    // "R", "b" and "r" are bytes 82, 98 and 114, so "b" separates the twins in byte order.
    // Comparing only neighbours of a list sorted that way would miss them.
    const auto failure = CaughtException([&] { job->AbortIfCaseSensitiveDuplicates(*listing, "/docs"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, xLetterCaseConflict);

    // Without "report" only the pair of different kinds is left, and the folder that ignores case
    // accepts it.
    disk_.Delete("/docs/report", 0, nullptr);
    listing = job->GetRemoteDirectory("/docs");
    EXPECT_FALSE(CaughtException([&] { job->AbortIfCaseSensitiveDuplicates(*listing, "/docs"); }));
}

TEST_F(SyncRunTest, TheEntryOfARecordIsItsExactNameAndACaseTwinIsAConflict) {
    disk_.AddFile("/docs/Exact", "1");
    disk_.AddFile("/docs/twin", "2");
    auto job = Job();
    auto listing = job->GetRemoteDirectory("/docs");
    // A false answer means a conflict of case, and the entry found is handed back all the same:
    // "TWIN" gives false together with "/docs/twin". A name that matches nothing is no conflict
    // and gives true with a null entry.
    const struct {
        const char* name;
        bool answer;
        const char* entry;  // null: none
    } cases[] = {{"Exact", true, "/docs/Exact"}, {"TWIN", false, "/docs/twin"}, {"none", true, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupFile record{};
        record.name = c.name;
        DirectoryEntry* entry = nullptr;
        EXPECT_EQ(job->GetDirectoryEntryWithCaseCheck(*listing, &record, entry), c.answer);
        EXPECT_EQ(entry ? std::string(entry->path) : std::string("none"), c.entry ? c.entry : "none");
    }
}

TEST_F(SyncRunTest, ARemoteFileInTheWayOfALocalFolderMovesToTheFirstFreeConflictName) {
    disk_.AddFile("/docs/x.txt", "remote");
    disk_.AddFile("/docs/x - Conflict 1.txt", "older");
    auto job = Job();
    // The number 1 is taken on the remote side, so the file moves to number 2 with its data, and
    // the older conflict stays as it was.
    job->RenameDestinationRemote("/docs/x.txt");
    EXPECT_FALSE(disk_.Exists("/docs/x.txt"));
    EXPECT_EQ(disk_.FileData("/docs/x - Conflict 2.txt"), "remote");
    EXPECT_EQ(disk_.FileData("/docs/x - Conflict 1.txt"), "older");
}

// A local delete as the plan records it from the file as it is now.
SyncLocalDelete Planned(const std::string& path) {
    struct stat status {};
    // lstat describes a link itself and not its target, so a file later replaced by a link can be
    // told from the planned one.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // A modification time of 0 or below is raised to 1, so the record never carries a zero time.
    return {path.c_str(), S_ISDIR(status.st_mode), std::max<int64_t>(status.st_mtime, 1), status.st_size};
}

TEST_F(SyncRunTest, AFolderDeleteTakesOnlyWhatTheDatabaseKnowsFilesFirst) {
    std::filesystem::create_directories(local_ + "/gone/sub");
    std::ofstream(local_ + "/gone/known") << "1";
    std::ofstream(local_ + "/gone/sub/known") << "22";
    std::filesystem::create_directories(local_ + "/kept/sub");
    std::ofstream(local_ + "/kept/sub/known") << "3";
    // This file gets no row below, so the delete must neither remove it nor take away the folder
    // that holds it.
    std::ofstream(local_ + "/kept/new since the scan") << "new";
    SeedDatabase({"/gone", "/gone/known", "/gone/sub", "/gone/sub/known", "/kept", "/kept/sub", "/kept/sub/known"});
    auto job = Job();
    job->InitializeDb();
    // In planning order: folders before the files inside them.
    for (const char* path :
         {"/gone", "/gone/sub", "/kept", "/kept/sub", "/gone/known", "/gone/sub/known", "/kept/sub/known"})
        job->AddLocalDelete(Planned(local_ + path));
    int errors = 0;
    // The files go before the folders, and the inner folders before the outer ones, because a
    // folder can be removed only when empty. In the planned order "/gone" would come first and
    // still be full.
    job->RunLocalDelete(errors);
    job->CleanupDb(true);
    job.reset();
    // A folder that cannot go because it holds something unknown is a normal outcome and does not
    // count as an error.
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(std::filesystem::exists(local_ + "/gone"));
    EXPECT_FALSE(std::filesystem::exists(local_ + "/kept/sub"));
    EXPECT_TRUE(std::filesystem::exists(local_ + "/kept/new since the scan"));
    EXPECT_FALSE(Row("/gone"));
    EXPECT_FALSE(Row("/gone/sub/known"));
    EXPECT_FALSE(Row("/kept/sub"));
    // The sweep of a complete run has passed by now, so this row is left only because the delete
    // renewed it for the folder that stayed.
    EXPECT_TRUE(Row("/kept"));
}

TEST_F(SyncRunTest, AnItemChangedSinceTheScanIsNotDeletedAndKeepsItsRow) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"size", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }},
        {"time",
         [](const std::string& path) {
             std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
         }},
        {"link",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_symlink("/etc/hostname", path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = local_ + "/" + c.name;
        std::ofstream(path) << "data";
        SeedDatabase({(std::string("/") + c.name).c_str()});
        auto job = Job();
        job->InitializeDb();
        // The state is recorded before the change is made. RunLocalDelete looks at the item again
        // and compares: a different size, time or kind each makes it leave the item alone.
        job->AddLocalDelete(Planned(path));
        c.change(path);
        int errors = 0;
        job->RunLocalDelete(errors);
        // The run counts as complete, so the row survives only if the refused delete renewed it.
        // Losing it would make the next run forget that the file was ever synced.
        job->CleanupDb(true);
        job.reset();
        // symlink_status looks at the link itself, so the check does not depend on whether the
        // target exists on this machine.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        EXPECT_TRUE(Row((std::string("/") + c.name).c_str()));
        EXPECT_EQ(errors, 0);
    }
}

TEST_F(SyncRunTest, ACancelledOrFailingLocalDeleteKeepsItsRow) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "failing unlink");
        std::ofstream(local_ + "/file") << "data";
        SeedDatabase({"/file"});
        auto job = Job(dsBothWays, nullptr, false, 3);
        job->InitializeDb();
        job->AddLocalDelete(Planned(local_ + "/file"));
        FaultInjectingFileSystem failing(local_);
        failing.FailNth(FileCall::kUnlink, 1, EACCES, FaultInjectingFileSystem::kAlways);
        int errors = 0;
        {
            ScopedFileSystemCalls installed(failing);
            operation_->abortRequested = cancel;
            job->RunLocalDelete(errors);
        }
        // A cancelled run must not sweep, but the failing one does, so there the delete itself has
        // to renew the row of the file it could not remove.
        job->CleanupDb(!cancel);
        job.reset();
        EXPECT_TRUE(std::filesystem::exists(local_ + "/file"));
        EXPECT_TRUE(Row("/file"));
        EXPECT_EQ(errors, cancel ? 0 : 1);
        // With a retry count of 3 the failing delete makes five unlink calls in all and counts as
        // one error. A cancel is noticed before the first call, so nothing is touched.
        EXPECT_EQ(failing.Count(FileCall::kUnlink), cancel ? 0u : 3u + 2u);
    }
}

TEST_F(SyncRunTest, AFolderMadeRemotelyLeavesTheLocalDeleteList) {
    std::filesystem::create_directories(local_ + "/revived");
    SeedDatabase({"/revived"});
    auto job = Job();
    job->InitializeDb();
    job->AddLocalDelete(Planned(local_ + "/revived"));
    // The folder is empty and has its row, so the delete would succeed if the entry were still on
    // the list.
    job->RemoveFromLocalDeleteList((local_ + "/revived").c_str());
    int errors = 0;
    job->RunLocalDelete(errors);
    EXPECT_TRUE(std::filesystem::is_directory(local_ + "/revived"));
}

// A remote delete as the plan records it from the disk's entry as it is now.
SyncRemoteDelete PlannedRemote(MemoryDisk& disk, const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path.c_str()));
    EXPECT_TRUE(entry) << path;
    // The expectation above only records the failure and does not return, so a missing entry must
    // be caught here before it is dereferenced.
    if (!entry) return {path.c_str()};
    return {path.c_str(), entry->isDirectory, entry->modifiedTime, entry->size};
}

TEST_F(SyncRunTest, ARemoteFolderDeleteTakesOnlyWhatTheListingShowedFilesFirst) {
    disk_.AddFile("/docs/gone/known", "1");
    disk_.AddFile("/docs/gone/sub/known", "2");
    disk_.AddFile("/docs/kept/known", "3");
    SeedDatabase({"/gone", "/gone/known", "/gone/sub", "/gone/sub/known", "/kept", "/kept/known"});
    auto job = Job();
    job->InitializeDb();
    for (const char* path :
         {"/docs/gone", "/docs/gone/sub", "/docs/kept", "/docs/gone/known", "/docs/gone/sub/known", "/docs/kept/known"})
        job->AddRemoteDelete(PlannedRemote(disk_, path));
    // Added after the plan was made, so it is on no list. Deleting "/docs/kept" with all its
    // content would lose a file this run has never seen.
    disk_.AddFile("/docs/kept/added on another machine", "new");
    int errors = 0;
    job->RunRemoteDelete(errors);
    job->CleanupDb(true);
    job.reset();
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(disk_.Exists("/docs/gone"));
    EXPECT_FALSE(disk_.Exists("/docs/kept/known"));
    EXPECT_TRUE(disk_.Exists("/docs/kept/added on another machine"));
    EXPECT_FALSE(Row("/gone/sub/known"));
    EXPECT_FALSE(Row("/kept/known"));
    // As with local deletes, the folder that had to stay keeps its row through the sweep, while
    // the row of the file deleted from it is gone.
    EXPECT_TRUE(Row("/kept"));
}

TEST_F(SyncRunTest, ARemoteEditBetweenPlanningAndActingIsNotDeleted) {
    disk_.AddFile("/docs/edited", "old");
    disk_.AddFile("/docs/already gone", "x");
    SeedDatabase({"/edited", "/already gone"});
    auto job = Job();
    job->InitializeDb();
    job->AddRemoteDelete(PlannedRemote(disk_, "/docs/edited"));
    job->AddRemoteDelete(PlannedRemote(disk_, "/docs/already gone"));
    // An item that is already gone counts as deleted: no error, and its row is left for the sweep.
    disk_.Delete("/docs/already gone", 0, nullptr);
    bool edited = false;
    // Installed only after planning, since PlannedRemote asks for the same entry and would set off
    // the edit too early. The flag makes the edit happen once. The size grows from 3 to 16 bytes,
    // so the entry no longer matches the plan.
    disk_.SetHook([&](DiskCall call, const std::string& path) {
        // Another machine writes the file right before the run looks again.
        if (call == DiskCall::GetDirectoryEntry && path == "/docs/edited" && !edited) {
            edited = true;
            disk_.AddFile("/docs/edited", "newer and longer");
        }
    });
    int errors = 0;
    job->RunRemoteDelete(errors);
    disk_.SetHook(nullptr);
    job->CleanupDb(true);
    job.reset();
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(disk_.FileData("/docs/edited"), "newer and longer");
    EXPECT_TRUE(Row("/edited"));
    EXPECT_FALSE(Row("/already gone"));
}

TEST_F(SyncRunTest, AFailingOrCancelledRemoteDeleteKeepsItsRow) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "failing delete");
        disk_.AddFile("/docs/file", "data");
        SeedDatabase({"/file"});
        auto job = Job(dsBothWays, nullptr, false, 3);
        job->InitializeDb();
        job->AddRemoteDelete(PlannedRemote(disk_, "/docs/file"));
        disk_.ClearFaults();
        disk_.FailCalls(DiskCall::Delete, xFailed, -1, "/docs/file");
        // The disk counts its calls over both passes, so only the difference belongs to this
        // delete.
        const int before = disk_.CallCount(DiskCall::Delete);
        operation_->abortRequested = cancel;
        int errors = 0;
        job->RunRemoteDelete(errors);
        job->CleanupDb(!cancel);
        job.reset();
        EXPECT_TRUE(disk_.Exists("/docs/file"));
        EXPECT_TRUE(Row("/file"));
        EXPECT_EQ(errors, cancel ? 0 : 1);
        // The same limit as for local deletes: a retry count of 3 gives five attempts, and a
        // cancel gives none.
        EXPECT_EQ(disk_.CallCount(DiskCall::Delete) - before, cancel ? 0 : 3 + 2);
    }
}

TEST_F(SyncRunTest, AFolderMadeRemotelyGetsRowsForItAndItsParentsBelowTheFolder) {
    for (const bool isDirectory : {true, false}) {
        SCOPED_TRACE(isDirectory ? "folder" : "file");
        std::filesystem::remove(Database());
        auto job = Job();
        job->InitializeDb();
        const std::string directory = local_ + "/a/b";
        BackupFile record{};
        record.localDirectory = directory.c_str();
        record.name = "c";
        record.isDirectory = isDirectory;
        // Climbs from the record's folder up to the synced one and adds a row for each level. A
        // folder record also gets its own row, while for a file only "/a/b" and "/a" are added, as
        // the file itself has not been synced yet.
        job->DatabaseInsertRecursive(&record);
        job->CleanupDb(false);
        job.reset();
        EXPECT_EQ(Row("/a/b/c"), isDirectory);
        EXPECT_TRUE(Row("/a/b"));
        EXPECT_TRUE(Row("/a"));
        // The climb stops below the synced folder, which gets no row of its own.
        EXPECT_FALSE(Row(""));
    }
}

TEST_F(SyncRunTest, AnUploadWaitsUntilTheFileIsFifteenSecondsQuiet) {
    // The wait is what is missing from 15 seconds: a file changed 5 seconds ago waits 10, and one
    // changed exactly 15 seconds ago does not wait. A time 100 seconds in the future would ask for
    // 115, but the wait ends after 61, so a wrong clock cannot block an upload for long.
    const struct {
        int64_t modifiedAgo;  // seconds before the clock's wall time
        bool cancel;
        int64_t waitedMs;
    } cases[] = {{20, false, 0}, {15, false, 0}, {5, false, 10'000}, {-100, false, 61'000}, {5, true, 0}};
    const std::string path = local_ + "/busy";
    std::ofstream(path) << "data";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.modifiedAgo) + (c.cancel ? " cancelled" : ""));
        // Taken anew from the fake clock in each case, since the waits of earlier cases have moved
        // it on.
        const timespec times[2] = {{clock_->WallTime() - c.modifiedAgo, 0}, {clock_->WallTime() - c.modifiedAgo, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        auto job = Job();
        operation_->abortRequested = c.cancel;
        const int64_t start = clock_->NowMs();
        job->WaitForApps(path.c_str());
        EXPECT_EQ(clock_->NowMs() - start, c.waitedMs);
    }
}

}  // namespace

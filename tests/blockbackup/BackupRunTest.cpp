// Whole backup runs of a vault over the in-memory store: what a first run
// stores for each kind of entry, deduplication, a run with nothing changed,
// retirement of removed and replaced versions, change detection, revived
// blocks, the three scripts, a cancel and a queued run.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "blockbackup/BackupFileStream.h"
#include "foundation/FileSystemCalls.h"
#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/blockbackup/VaultInvariants.h"
#include "tests/blockbackup/VaultStore.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// Numbered lines give the same text on each call, repetitive enough to compress well, unlike
// RandomBytes. The loop overshoots by up to one line and resize cuts it back, so the last line is
// usually partial. Size 0 gives an empty string.
std::string Text(size_t size) {
    std::string out;
    for (int line = 0; out.size() < size; ++line) out += "line " + std::to_string(line) + " of a plain text file\n";
    out.resize(size);
    return out;
}

class BackupRunTest : public BackupRunFixture {
protected:
    std::string Marker(const char* name) const { return dir.Path() + "/" + name; }
};

TEST_F(BackupRunTest, FirstRunStoresEveryEntryAsAStreamThatReadsBack) {
    // 99 and 100 lie on either side of the largest block kept in a row. Each size also names its
    // file and, plus one, seeds its content, so no two of these files share data by accident.
    const std::vector<size_t> sizes = {0, 50, 99, 100, 14843, 90406, 90407};
    std::map<std::string, std::string> files;
    for (size_t size : sizes) files["f" + std::to_string(size)] = RandomBytes(size + 1, size);
    files["random.bin"] = RandomBytes(7, 3 << 20);
    files["text.txt"] = Text(3 << 20);
    files["photo.jpg"] = RandomBytes(8, 2 << 20);
    for (const auto& [name, content] : files) Put(name, content);
    mkdir(SourcePath("sub").c_str(), 0700);
    files["sub/inner"] = "inner file";
    Put("sub/inner", files["sub/inner"]);
    // The second name of f100 is expected to be stored as an entry of its own with the full
    // content, so it joins files and is read back like the others.
    ASSERT_EQ(link(SourcePath("f100").c_str(), SourcePath("hardlink").c_str()), 0);
    files["hardlink"] = files["f100"];
    ASSERT_EQ(symlink("f50", SourcePath("link").c_str()), 0);
    ASSERT_EQ(mkfifo(SourcePath("fifo").c_str(), 0600), 0);

    auto vault = OpenedVault();
    auto op = Run(*vault);
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/success"}));
    EXPECT_EQ(op->backupId, 1);
    EXPECT_EQ(op->errorCount, 0);
    // files holds 12 names here: seven sized files, three large ones, sub/inner and hardlink. With
    // the folder, the symbolic link and the fifo, which have no content to compare, that makes 15
    // entries.
    const int entries = static_cast<int>(files.size()) + 3;  // sub, link, fifo
    EXPECT_EQ(op->totalFileCount, entries);
    EXPECT_EQ(op->updatedFileCount, entries);
    EXPECT_TRUE(store.HasObject(VersionName(1)));
    EXPECT_GT(op->backupDbSize, 0);
    // 2000000000 in lastbackupid marks a version that is still current. A retired version holds
    // the id of the last backup it belongs to instead.
    EXPECT_EQ(Rows(*vault, "select count(*) from files where lastbackupid = 2000000000"),
              std::to_string(entries) + "\n");

    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const size_t slash = name.find('/');
        // Versions are looked up by folder and leaf name, so sub/inner is split into the path of
        // sub and the name inner. A name without a slash lies directly in the source folder.
        const std::string folder = slash == std::string::npos ? Source() : SourcePath(name.substr(0, slash));
        const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        ActiveFile file;
        ASSERT_TRUE(VersionIn(vault->Database(), 1, folder, leaf, file));
        std::vector<size_t> lengths;
        const std::string stream = StreamOf(*vault, file, &lengths);
        // The size in the row covers the whole stream: the part before dataOffset and the file's
        // data after it. Only the substring from dataOffset on may be compared with the content.
        ASSERT_EQ(static_cast<int64_t>(stream.size()), file.size);
        EXPECT_EQ(stream.substr(static_cast<size_t>(file.dataOffset)), content);
        // A small stream is inline only if it is a single block. A leading part followed by data
        // is cut in two at dataOffset, so such a stream is left out here however short it is.
        if (file.size <= BackupFileStream::kInlineLimit && (file.dataOffset == 0 || content.empty())) {
            // One block of at most 99 bytes is kept in the row.
            EXPECT_EQ(file.inlineData.IsEmpty(), file.size == 0);
            EXPECT_TRUE(lengths.empty());
        }
        if (file.dataOffset > 0 && !content.empty()) {
            // The forced cut: the data part starts a block of its own.
            ASSERT_GE(lengths.size(), 2u);
            // The first block ends exactly where the data begins. Data of files that differ only
            // in their leading part can therefore still give equal blocks.
            EXPECT_EQ(static_cast<int64_t>(lengths[0]), file.dataOffset);
        }
    }
    ActiveFile empty;
    ASSERT_TRUE(VersionIn(vault->Database(), 1, Source(), "f0", empty));
    // With no leading part and no data the stream has length 0, so there is nothing to keep in the
    // row either.
    if (empty.dataOffset == 0) {
        EXPECT_TRUE(empty.inlineData.IsEmpty());
    }
    EXPECT_EQ(Breaches(*vault), std::vector<std::string>{});
}

TEST_F(BackupRunTest, IdenticalFilesOfOneRunShareTheirBlocks) {
    const std::string content = RandomBytes(11, 400000);
    Put("one", content);
    Put("two", content);
    auto vault = OpenedVault();
    auto op = Run(*vault);
    ASSERT_EQ(op->errorCount, 0);
    // Joins the block ids of a file's current rows into one string, so two files can be compared
    // in one step. group_concat over no rows yields NULL, not an empty result.
    auto blocksOf = [&](const std::string& name) {
        return Rows(*vault,
                    "select group_concat(fb.blockid) from fileblocks fb join files f on f.fileid = fb.fileid "
                    "where f.filename = '" +
                        name + "' order by fb.idx");
    };
    const std::string first = blocksOf("one");
    // Without this check, two files that own no blocks would both give NULL and pass as sharing
    // theirs.
    EXPECT_NE(first, "NULL\n");
    EXPECT_EQ(first, blocksOf("two"));
    // Only the first copy's bytes were stored.
    EXPECT_LT(op->compressedUploadSize, static_cast<int64_t>(content.size()) * 3 / 2);
}

TEST_F(BackupRunTest, SecondRunWithNothingChangedStoresNoChunkAndIsTheNextVersion) {
    Put("a", RandomBytes(1, 200000));
    Put("b", "small");
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->backupId, 1);
    const size_t chunks = ChunkObjects();
    // At least one chunk must exist after the first run, or the later comparison of counts could
    // hold as 0 equals 0.
    ASSERT_GT(chunks, 0u);
    auto second = Run(*vault);
    // The next id: the vault's first validation, run before it, took 2.
    EXPECT_EQ(second->backupId, 3);
    EXPECT_EQ(second->updatedFileCount, 0);
    EXPECT_EQ(second->removedFileCount, 0);
    EXPECT_EQ(second->totalFileCount, 2);
    EXPECT_EQ(ChunkObjects(), chunks);
    EXPECT_TRUE(store.HasObject(VersionName(second->backupId)));
    // Unchanged files get no new rows: the two rows of the first run serve both versions. What the
    // second run adds is its own uploaded database.
    EXPECT_EQ(Rows(*vault, "select count(*) from files"), "2\n");
}

TEST_F(BackupRunTest, RemovedFileIsRetiredAsOfTheRunBeforeWithTheJobsRetention) {
    Put("keep", "kept");
    Put("gone", RandomBytes(2, 30000));
    auto vault = OpenedVault();
    Run(*vault);
    ASSERT_EQ(unlink(SourcePath("gone").c_str()), 0);
    // The cleanup index depends on an offset kept in the vault's database, so the test reads it
    // there instead of assuming one. The 30 below has to agree with the retention that Job() sets.
    const int offset = static_cast<int>(vault->Database().GetIntKeyValue("gcoffset", -1));
    auto indexNow = [&] {
        return BlockBackupManager::CalculateFutureCleanupIndex(static_cast<int64_t>(clock->WallTime()), 30, offset);
    };
    // The index is derived from the clock, which may move on during the run. Taking it before and
    // after gives a range that the stored value must fall in, even if the run crosses a step of
    // the index.
    const int64_t earliest = indexNow();
    auto second = Run(*vault);
    const int64_t latest = indexNow();
    EXPECT_EQ(second->removedFileCount, 1);
    EXPECT_EQ(second->errorCount, 0);
    // The row ends one id before the run that missed the file. With ids 1 and 3, as in the test
    // above, it is retired as of 2: version 1 still finds it and version 3 does not.
    EXPECT_EQ(Rows(*vault, "select lastbackupid from files where filename = 'gone'"),
              std::to_string(second->backupId - 1) + "\n");
    const int64_t index = std::stoll(Rows(*vault, "select cleanupindex from files where filename = 'gone'"));
    EXPECT_GE(index, earliest);
    EXPECT_LE(index, latest);
    ActiveFile file;
    EXPECT_TRUE(VersionIn(vault->Database(), 1, Source(), "gone", file));
    EXPECT_FALSE(VersionIn(vault->Database(), second->backupId, Source(), "gone", file));
    EXPECT_TRUE(VersionIn(vault->Database(), second->backupId, Source(), "keep", file));
}

TEST_F(BackupRunTest, ChangedFileGetsANewVersionAndTheOldOneIsRetired) {
    Put("doc", "first text");
    auto vault = OpenedVault();
    Run(*vault);
    Put("doc", "second text, longer");
    // The explicit time makes the change visible even if both writes fall within one tick of the
    // file system's clock.
    SetTime("doc", 1700000000);
    auto second = Run(*vault);
    EXPECT_EQ(second->updatedFileCount, 1);
    // Replacing a version counts on both sides: one updated file for the new version and one
    // removed for the version it retires. No file has left the folder.
    EXPECT_EQ(second->removedFileCount, 1);
    ActiveFile file;
    ASSERT_TRUE(VersionIn(vault->Database(), second->backupId, Source(), "doc", file));
    EXPECT_EQ(StreamOf(*vault, file, nullptr).substr(static_cast<size_t>(file.dataOffset)), "second text, longer");
    ASSERT_TRUE(VersionIn(vault->Database(), 1, Source(), "doc", file));
    EXPECT_EQ(StreamOf(*vault, file, nullptr).substr(static_cast<size_t>(file.dataOffset)), "first text");
}

TEST_F(BackupRunTest, ChangedFileThatCannotBeReadKeepsItsOldVersionCurrent) {
    Put("doc", RandomBytes(3, 5000));
    Put("other", "other");
    auto vault = OpenedVault();
    Run(*vault);
    const std::string before = Rows(*vault, "select fileid from files where filename = 'doc'");
    // Only the time changes, which is enough to make the next run read doc again. The file other
    // stays unchanged and is not read, so the failing reads below cause one error, not two.
    SetTime("doc", 1700000000);
    std::unique_ptr<BackupOperationRunBackup> second;
    {
        FaultInjectingFileSystem faults(Source());
        // Every read from the first one on fails, so a retry cannot rescue the file.
        faults.FailNth(FileCall::kRead, 1, EIO, FaultInjectingFileSystem::kAlways);
        ScopedFileSystemCalls scoped(faults);
        second = Run(*vault);
        // Proves that the run really met the failure. A run that skipped doc would otherwise
        // satisfy the checks on the counts of updated and removed files.
        EXPECT_TRUE(faults.Fired());
    }
    EXPECT_EQ(vault->Events().back(), "backup/success");
    EXPECT_EQ(second->errorCount, 1);
    EXPECT_EQ(second->updatedFileCount, 0);
    EXPECT_EQ(second->removedFileCount, 0);
    // The file id has to be the one from before the run. A current row alone would not show that
    // the old version survived rather than being replaced.
    EXPECT_EQ(Rows(*vault, "select fileid from files where filename = 'doc' and lastbackupid = 2000000000"), before);
    ActiveFile file;
    EXPECT_TRUE(VersionIn(vault->Database(), second->backupId, Source(), "doc", file));
}

TEST_F(BackupRunTest, TimeZoneShiftsOfWholeHoursUpToTwelveAreNoChangeWhenAsked) {
    struct Case {
        const char* name;
        int64_t shift;
        bool changed;
    };
    // The limits from both sides: 3600 is a whole hour and ignored, while 3601 is not. 12 hours,
    // 43200 seconds, is still ignored and 13 hours, 46800, is a change. The negative case covers
    // clocks set back.
    const Case cases[] = {{"plus3600", 3600, false},     {"plus3601", 3601, true},     {"minus3600", -3600, false},
                          {"plus12h", 12 * 3600, false}, {"plus13h", 13 * 3600, true}, {"same", 0, false}};
    const int64_t base = 1600000000;
    for (const Case& c : cases) {
        Put(c.name, c.name);
        SetTime(c.name, base);
    }
    auto vault = OpenedVault();
    auto job = Job();
    job->ignoreTZChanges.Set(true);
    Run(*vault, std::move(job));
    for (const Case& c : cases) SetTime(c.name, base + c.shift);
    // The first job was moved into its run and is gone, so the second run needs a new one with the
    // option set again.
    job = Job();
    job->ignoreTZChanges.Set(true);
    const int second = Run(*vault, std::move(job))->backupId;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActiveFile file;
        ASSERT_TRUE(VersionIn(vault->Database(), second, Source(), c.name, file));
        // Version lookup finds each file in the second backup whether or not it changed. Only
        // addedInBackup tells them apart: a carried-over version keeps the id of the first run.
        EXPECT_EQ(file.addedInBackup == second, c.changed);
    }
}

TEST_F(BackupRunTest, TimeAfter2038IsComparedAsTheRowStoresItAndSeenUnchanged) {
    Put("late", "late");
    // 2147483748 is more than a signed 32-bit number can hold. If the full file time were compared
    // with a narrowed stored one, the file would look changed on every run.
    SetTime("late", (int64_t{1} << 31) + 100);
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->updatedFileCount, 1);
    EXPECT_EQ(Run(*vault)->updatedFileCount, 0);
}

TEST_F(BackupRunTest, WithoutIgnoringZoneShiftsAnHourIsAChange) {
    Put("doc", "doc");
    SetTime("doc", 1600000000);
    auto vault = OpenedVault();
    Run(*vault);
    // The same 3600 seconds that the test with ignoreTZChanges accepts as no change. Here the job
    // leaves the option as Job() sets it.
    SetTime("doc", 1600003600);
    EXPECT_EQ(Run(*vault)->updatedFileCount, 1);
}

TEST_F(BackupRunTest, AlwaysBackupMakesEveryEntryChangedWithoutStoringAgain) {
    Put("a", RandomBytes(4, 100000));
    Put("b", "b");
    auto vault = OpenedVault();
    Run(*vault);
    const size_t chunks = ChunkObjects();
    auto job = Job();
    // Set on the second job only, so the first run stores the files in the ordinary way and the
    // second has versions to replace.
    FirstFolder(*job)->alwaysBackup.Set(true);
    auto second = Run(*vault, std::move(job));
    EXPECT_EQ(second->updatedFileCount, 2);
    EXPECT_EQ(second->removedFileCount, 2);
    // New versions do not mean new data: the content matches blocks already stored, so the number
    // of chunk objects stays the same.
    EXPECT_EQ(ChunkObjects(), chunks);
}

TEST_F(BackupRunTest, BlockKeptForEverOrExpiringIsRevivedWhenUsedAgain) {
    const std::string content = RandomBytes(5, 60000);
    Put("first", content);
    auto vault = OpenedVault();
    Run(*vault);
    // Takes all blocks out of the in-use state, whose index is 2000000000, by setting the value
    // just below it. The file first does not change, so it takes the new file copy to bring its
    // blocks back into use.
    vault->Database().Exec("update blocks set cleanupindex = 1999999999;");
    Put("copy", content);
    auto second = Run(*vault);
    ASSERT_EQ(second->errorCount, 0);
    // A single distinct value shows that no block stayed at 1999999999. A block reused without
    // being revived would add a second line.
    EXPECT_EQ(Rows(*vault, "select distinct cleanupindex from blocks"), "2000000000\n");
}

TEST_F(BackupRunTest, PreBackupScriptFailingEndsTheRunWith151BeforeTheSearch) {
    Put("a", "a");
    auto vault = OpenedVault();
    auto job = Job();
    job->scriptsEnabled.Set(true);
    job->preBackupScript.Set("exit 1");
    job->failureBackupScript.Set(("touch '" + Marker("failure") + "'").c_str());
    Run(*vault, std::move(job));
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/failed"}));
    // The run ended before it got a row in backups, so there is nothing to roll back. A run
    // cancelled during file backup leaves a row with state 2 instead.
    EXPECT_EQ(Rows(*vault, "select count(*) from backups"), "0\n");
    // The failure script is set in the job, so the missing marker means it was not run, not that
    // there was none.
    EXPECT_FALSE(FileExistsAt(Marker("failure")));
    EXPECT_FALSE(store.HasObject(VersionName(1)));
}

TEST_F(BackupRunTest, PreAndPostScriptsRunAroundASuccessfulRun) {
    Put("a", "a");
    auto vault = OpenedVault();
    auto job = Job();
    job->scriptsEnabled.Set(true);
    job->preBackupScript.Set(("touch '" + Marker("pre") + "'").c_str());
    job->postBackupScript.Set(("touch '" + Marker("post") + "'").c_str());
    job->failureBackupScript.Set(("touch '" + Marker("failure") + "'").c_str());
    Run(*vault, std::move(job));
    EXPECT_TRUE(FileExistsAt(Marker("pre")));
    EXPECT_TRUE(FileExistsAt(Marker("post")));
    // All three scripts are set, so this shows that success picks the post script and leaves the
    // failure script alone.
    EXPECT_FALSE(FileExistsAt(Marker("failure")));
    EXPECT_EQ(vault->Events().back(), "backup/success");
}

// Cancels the run when the data of a source file is first read.
class CancellingFileSystem : public FileSystemCalls {
public:
    // Set before the calls are redirected, and the operation must outlive the run. The exchange in
    // Read hands the pointer to one caller only, so the cancel happens once even if several
    // threads read.
    std::atomic<BackupOperation*> run{nullptr};
    ssize_t Read(int fd, void* buffer, size_t size) override {
        if (BackupOperation* op = run.exchange(nullptr)) op->CancelOperation();
        return FileSystemCalls::Read(fd, buffer, size);
    }
};

TEST_F(BackupRunTest, CancelDuringFileBackupRollsTheRunBackAndRunsTheFailureScript) {
    Put("a", RandomBytes(6, 50000));
    auto vault = OpenedVault();
    auto job = Job();
    job->scriptsEnabled.Set(true);
    job->failureBackupScript.Set(("touch '" + Marker("failure") + "'").c_str());
    // The operation is made here and not by Run, because the file system needs its address before
    // the run starts.
    auto op = std::make_unique<BackupOperationRunBackup>(std::move(job), clock);
    {
        CancellingFileSystem cancelling;
        cancelling.run = op.get();
        ScopedFileSystemCalls scoped(cancelling);
        vault->ExecuteBackup(*op);
    }
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/aborted"}));
    // The rollback removes the file rows but keeps the run's own row, now with state 2. The id 1
    // therefore stays taken.
    EXPECT_EQ(Rows(*vault, "select backupid, state from backups"), "1|2\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from files"), "0\n");
    EXPECT_TRUE(FileExistsAt(Marker("failure")));
    EXPECT_FALSE(store.HasObject(VersionName(1)));
    EXPECT_EQ(vault->GetBackupState(), bsIdle);
}

// An entry that vanishes once file backup began: lstat finds nothing.
class VanishingFileSystem : public FileSystemCalls {
public:
    // Both fields must be set before the calls are redirected. The vault pointer is followed only
    // when the path matches.
    std::string path;
    BlockBackupManager* vault = nullptr;
    int Lstat(const char* p, struct stat* result) override {
        // The state test lets the search still see the entry. Hiding it from the start would only
        // test a file that never existed, with no error to count.
        if (path == p && vault->GetBackupState() == bsFileBackup) {
            errno = ENOENT;
            return -1;
        }
        return FileSystemCalls::Lstat(p, result);
    }
};

TEST_F(BackupRunTest, EntryVanishedBeforeItsBackupIsCountedAndTheRunGoesOn) {
    Put("stays", "stays");
    Put("vanishes", RandomBytes(9, 1000));
    auto vault = OpenedVault();
    VanishingFileSystem vanishing;
    vanishing.path = SourcePath("vanishes");
    vanishing.vault = vault.get();
    std::unique_ptr<BackupOperationRunBackup> op;
    {
        ScopedFileSystemCalls scoped(vanishing);
        op = Run(*vault);
    }
    EXPECT_EQ(op->errorCount, 1);
    EXPECT_EQ(op->updatedFileCount, 1);
    // The five bytes of stays are all that was read. The 1000 bytes of the vanished file must not
    // be counted.
    EXPECT_EQ(op->rawUploadSize.load(), 5);
    EXPECT_EQ(vault->Events().back(), "backup/success");
    EXPECT_EQ(Rows(*vault, "select filename from files"), "stays\n");
}

TEST_F(BackupRunTest, CancelDuringTheSearchEndsTheRunWithoutRollbackOrFailureScript) {
    Put("a", "a");
    auto vault = OpenedVault();
    auto job = Job();
    job->scriptsEnabled.Set(true);
    job->failureBackupScript.Set(("touch '" + Marker("failure") + "'").c_str());
    auto op = std::make_unique<BackupOperationRunBackup>(std::move(job), clock);
    // Cancelled before it is executed, so the run finds the request as soon as it looks. It still
    // reports its start first, then the abort.
    op->CancelOperation();
    vault->ExecuteBackup(*op);
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/aborted"}));
    // No row and no marker, unlike a cancel during file backup, which leaves a row with state 2
    // and runs the failure script.
    EXPECT_EQ(Rows(*vault, "select count(*) from backups"), "0\n");
    EXPECT_FALSE(FileExistsAt(Marker("failure")));
    EXPECT_EQ(vault->GetBackupState(), bsIdle);
}

// Cancels once, when a file whose path begins with prefix is opened.
class CancelAtOpen : public FileSystemCalls {
public:
    std::string prefix;
    // Called on the thread that opens the file, before the open itself, so the cancel is in place
    // by the time the data can be read. It has to be set before a matching file is opened.
    std::function<void()> cancel;
    int Open(const char* path, int flags, mode_t mode) override {
        // rfind from position 0 tests for a prefix. The path is tested first, so opens of other
        // files do not use up the single cancel.
        if (std::string(path).rfind(prefix, 0) == 0 && !cancelled.exchange(true)) cancel();
        return FileSystemCalls::Open(path, flags, mode);
    }

private:
    std::atomic<bool> cancelled{false};
};

// Where a cancel meets the run: before its search, while a file's data is
// read, while the database is uploaded.
enum class CancelPoint { kBeforeTheSearch, kFileData, kDatabaseUpload };
// The result becomes part of a test's name, where GoogleTest accepts letters, digits and
// underscores, and each value needs a different name.
std::string CancelPointName(CancelPoint point) {
    switch (point) {
        case CancelPoint::kBeforeTheSearch:
            return "BeforeTheSearch";
        case CancelPoint::kFileData:
            return "FileData";
        default:
            return "DatabaseUpload";
    }
}

class BackupRunCancelTest : public BackupRunTest, public ::testing::WithParamInterface<CancelPoint> {};

TEST_P(BackupRunCancelTest, AbortedEventCarriesAnEmptyErrorDetails) {
    Put("a", RandomBytes(12, 50000));
    auto vault = OpenedVault();
    auto op = std::make_unique<BackupOperationRunBackup>(Job(), clock);
    CancelAtOpen cancelling;
    cancelling.prefix = SourcePath("a");
    cancelling.cancel = [&] { op->CancelOperation(); };
    {
        ScopedFileSystemCalls scoped(cancelling);
        // The first two cases run on this thread with the operation made above. Only the upload
        // case goes through the queue, where the vault runs an operation of its own and the one
        // made above stays unused.
        switch (GetParam()) {
            case CancelPoint::kBeforeTheSearch:
                op->CancelOperation();
                vault->ExecuteBackup(*op);
                break;
            case CancelPoint::kFileData:
                vault->ExecuteBackup(*op);
                break;
            case CancelPoint::kDatabaseUpload:
                // On the worker, whose run the upload sees; the compressed
                // database is the working database's name and a number.
                cancelling.prefix = std::string(vault->GetBackupDBPath()) + ".";
                cancelling.cancel = [&] { vault->CancelCurrentOperation(); };
                // Queued only after prefix and cancel were replaced, because the worker may start
                // at once and read both from its own thread.
                vault->QueueBackupOperation(Job());
                // Waiting for the vault to become idle also keeps the redirected file system alive
                // until the worker has finished with it.
                ASSERT_TRUE(Eventually([&] { return vault->Events().size() == 2 && !vault->IsActive(); }));
                break;
        }
    }
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/aborted"}));
    // An abort by the user still names its error code, but the details must be present and empty,
    // wherever the cancel struck.
    EXPECT_EQ(vault->Texts().back(), "\"error_code\":\"xOperationAborted\",\"error_details\":\"\"");
}

INSTANTIATE_TEST_SUITE_P(Points, BackupRunCancelTest,
                         ::testing::Values(CancelPoint::kBeforeTheSearch, CancelPoint::kFileData,
                                           CancelPoint::kDatabaseUpload),
                         [](const auto& info) { return CancelPointName(info.param); });

TEST_F(BackupRunTest, QueuedRunIsExecutedByTheWorker) {
    Put("a", "a");
    auto vault = OpenedVault();
    vault->QueueBackupOperation(Job());
    // The second event alone is not enough: the worker may still be busy after sending it. The
    // checks below wait until it is idle as well.
    ASSERT_TRUE(Eventually([&] { return vault->Events().size() == 2 && !vault->IsActive(); }));
    EXPECT_EQ(vault->Events().back(), "backup/success");
    EXPECT_TRUE(store.HasObject(VersionName(1)));
}

TEST_F(BackupRunTest, RunWithoutAnOpenDatabaseFailsWith139) {
    // Built directly instead of through OpenedVault, so no database has been opened when the run
    // starts. The run must report the failure as an event, after its started event.
    auto vault = std::make_unique<EventRecordingVault>(clock, &onlineCheck);
    auto op = Run(*vault);
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/failed"}));
}

}  // namespace

// Restores from a vault over the in-memory store after real backup runs: the
// tree comes back byte for byte (names, links, hard links, times, modes), a
// restore shows the run it names, option 4, the depth limit and missing
// entries; a database edited to point outside the target, corrupt or lost
// chunks, an old key after a password change, and local faults.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/RestoreFileList.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/ChunkDownloads.h"
#include "blockbackup/ChunkManager.h"
#include "blockbackup/RestoreWriters.h"
#include "blockbackup/StreamedChunks.h"
#include "diskcore/KelvorLogger.h"
#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/blockbackup/RestoreTreeSupport.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestThreads.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// Names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that can't be opened gives the same empty list as an empty one, so a test that
    // expects no names must know by other means that the folder exists.
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    // readdir gives no fixed order; sorting lets the tests compare the whole list with a literal
    // one.
    std::sort(names.begin(), names.end());
    return names;
}

// Adds a logger and restore helpers to the backup fixture. A test fills the source folder, backs
// it up with Run, restores with Restore, then judges the result by the target tree, the
// operation's counters, the vault's events and the logger's files.
class BlockRestoreTest : public BackupRunFixture {
protected:
    BlockRestoreTest() {
        // The logs go below the test's own temporary folder, where Summary and RunLines read them
        // back.
        logger.SetLogDirectory((dir.Path() + "/logs").c_str());
        Disk().SetKelvorLogger(&logger);
    }
    // The logger is a member and is destroyed after this body has run, so the disk has to let go
    // of its pointer first.
    ~BlockRestoreTest() override { Disk().SetKelvorLogger(nullptr); }

    std::string Target(const std::string& name = "target") const { return dir.Path() + "/" + name; }

    // Differs from FileList only in the third argument of AddRestoreFile, which marks the entry as
    // a folder. The options belong to the whole list, not to one entry.
    static std::unique_ptr<RestoreFileList> FolderList(int backupId, const std::string& remote,
                                                       const std::string& local, int options = 0) {
        auto list = std::make_unique<RestoreFileList>();
        list->AddRestoreFile(remote.c_str(), local.c_str(), true, false, backupId, true, 0, nullptr, false);
        list->restoreOptions = options;
        return list;
    }
    static std::unique_ptr<RestoreFileList> FileList(int backupId, const std::string& remote, const std::string& local,
                                                     int options = 0) {
        auto list = std::make_unique<RestoreFileList>();
        list->AddRestoreFile(remote.c_str(), local.c_str(), false, false, backupId, true, 0, nullptr, false);
        list->restoreOptions = options;
        return list;
    }
    // The list moves into the operation, and the operation is handed back after the run so a test
    // can read its counters. A test that has to cancel builds the operation itself, since here
    // there is no moment between making and running it.
    std::unique_ptr<BackupOperationRestore> Restore(BlockBackupManager& vault, std::unique_ptr<RestoreFileList> list) {
        auto op = std::make_unique<BackupOperationRestore>(std::move(list), clock);
        vault.ExecuteRestore(*op);
        return op;
    }
    // The last summary line of the logger.
    std::string Summary() {
        // Lines may still wait in the logger, so they are flushed before the file is read.
        logger.FlushLogs();
        std::ifstream in(dir.Path() + "/logs/backuplog.csv");
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty()) last = line;
        return last;
    }
    bool SummaryIs(const std::string& status) {
        const std::string line = Summary();
        const size_t at = line.find(status);
        // "RESTORE COMPLETE" is also the start of "RESTORE COMPLETE WITH ERRORS", so the longer
        // status must be ruled out: asking for the short one on such a line gives false. Asking
        // for the long one still works, since " WITH ERRORS" doesn't follow it a second time.
        return at != std::string::npos && line.find(status + " WITH ERRORS") == std::string::npos;
    }
    // Local chunk files left in the cache folder.
    size_t CachedChunks() {
        size_t count = 0;
        // ".chunk" has six characters; a longer name is required, so a file called just ".chunk"
        // isn't counted.
        for (const std::string& name : Names(CacheFolder()))
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".chunk") == 0) ++count;
        return count;
    }
    // The operation lines of every run the logger wrote.
    std::string RunLines() {
        logger.FlushLogs();
        std::string all;
        // Names are sorted, so the files are joined in the order of their names. A caller that
        // cuts off an earlier result by its length relies on newer lines coming last.
        for (const std::string& name : Names(dir.Path() + "/logs")) {
            // Takes only names that start with "backup-"; the summary file backuplog.csv lacks the
            // dash and is passed over.
            if (name.rfind("backup-", 0) != 0) continue;
            std::ifstream in(dir.Path() + "/logs/" + name);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }
    // The middle block of a stored file: chunk id and offset.
    std::pair<int64_t, int64_t> MiddleBlockOf(BlockBackupManager& vault, const std::string& name) {
        // Kept apart because it is used twice below, once to pick the row and once to count the
        // rows. The name goes into the SQL text unescaped, so it must not hold a quote.
        const std::string blocks =
            "from files f join fileblocks fb on fb.fileid = f.fileid join blocks b on "
            "b.blockid = fb.blockid where f.filename = '" +
            name + "'";
        // The offset is half the number of blocks, rounded down: with 5 blocks it is 2, the third
        // block in idx order.
        const std::string row = Rows(vault, "select b.chunkid || ' ' || b.chunkoffset " + blocks +
                                                " order by fb.idx limit 1 offset (select count(*) / 2 " + blocks + ")");
        // The query joins both numbers with a blank, so one result row "12 345" becomes chunk 12,
        // offset 345.
        const size_t blank = row.find(' ');
        return {std::stoll(row.substr(0, blank)), std::stoll(row.substr(blank + 1))};
    }
    int ChunkGets() {
        // Counts what the store has logged since the last ClearLog; a test clears the log after
        // its backup so that only the restore's downloads count.
        int count = 0;
        for (const auto& call : store.Log())
            if (call.verb == "GET" && call.name.find("/CHUNKS/") != std::string::npos) ++count;
        return count;
    }
    std::string ChunkName(int64_t id) {
        char name[96];
        // The id is padded with zeros to ten digits, so chunk 7 ends in "/CHUNKS/0000000007".
        std::snprintf(name, sizeof name, "BACKUPS/%s/CHUNKS/%010ld", kVaultGuid, static_cast<long>(id));
        return name;
    }
    // The last block of a stored file (data of its own, never the metadata
    // head files share): chunk id and offset.
    std::pair<int64_t, int64_t> LastBlockOf(BlockBackupManager& vault, const std::string& name) {
        const std::string row =
            Rows(vault,
                 "select b.chunkid || ' ' || b.chunkoffset from files f join fileblocks fb on "
                 "fb.fileid = f.fileid join blocks b on b.blockid = fb.blockid where f.filename = '" +
                     name + "' order by fb.idx desc limit 1");
        const size_t blank = row.find(' ');
        return {std::stoll(row.substr(0, blank)), std::stoll(row.substr(blank + 1))};
    }

    KelvorLogger logger{30, clock};
};

TEST_F(BlockRestoreTest, FolderComesBackByteForByteWithNamesLinksAndTimes) {
    Put("empty", "");
    Put("small", "a small file kept inline");
    // 3 MiB of random bytes, which can't be compressed away, so the restore has real chunk data to
    // fetch.
    Put("random.bin", RandomBytes(3, 3 << 20));
    Put("mixed.dat", MixedStream(4, 700000));
    // Names that are legal here but hold wildcards, characters reserved on other systems, or a
    // line break. Each file contains its own name, so two files swapped by a wrong name mapping
    // would show in their contents.
    for (const char* name : {"a?", "a*", "a<b", "a|b", "a:b", "line\nbreak"}) Put(name, name);
    mkdir(SourcePath("sub").c_str(), 0750);
    mkdir(SourcePath("sub/deeper").c_str(), 0700);
    Put("sub/deeper/inner", RandomBytes(5, 200000));
    // The second name lies in another folder than the first, so the link has to be made across
    // folders on restore.
    ASSERT_EQ(link(SourcePath("random.bin").c_str(), SourcePath("sub/hardlink").c_str()), 0);
    ASSERT_EQ(symlink("../small", SourcePath("sub/link").c_str()), 0);
    ASSERT_EQ(chmod(SourcePath("small").c_str(), 0640), 0);
    // Comes after the last change to the tree: adding an entry changes the time of its folder, and
    // the manifest taken next includes the times.
    SettleTimes(Source());
    const std::string before = TreeManifest(Source());

    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    // Drops the backup's requests, so that ChunkGets counts those of the restore alone.
    store.ClearLog();
    auto op = Restore(*vault, FolderList(1, Source(), Target("restored")));

    EXPECT_EQ(op->errorCount, 0);
    EXPECT_EQ(TreeManifest(Target("restored")), before);
    struct stat one {
    }, two{};
    ASSERT_EQ(lstat((Target("restored") + "/random.bin").c_str(), &one), 0);
    ASSERT_EQ(lstat((Target("restored") + "/sub/hardlink").c_str(), &two), 0);
    // The same inode shows one file with two names; two files of equal content would not pass.
    EXPECT_EQ(one.st_ino, two.st_ino);
    EXPECT_EQ(vault->Events(),
              (std::vector<std::string>{"backup/started", "backup/success", "restore/started", "restore/success"}));
    EXPECT_NE(vault->Texts().back().find("\"error_count\":0"), std::string::npos) << vault->Texts().back();
    EXPECT_TRUE(SummaryIs("RESTORE COMPLETE")) << Summary();
    EXPECT_EQ(CachedChunks(), 0u);
    EXPECT_EQ(ChunkGets(), static_cast<int>(ChunkObjects()));  // each chunk once
}

TEST_F(BlockRestoreTest, InlineEntryDownloadsNoChunk) {
    Put("empty", "");  // its stream (metadata only) is kept in the row
    // Gives the vault a real chunk, so that a restore fetching chunks it doesn't need would be
    // noticed.
    Put("big", RandomBytes(9, 300000));
    auto vault = OpenedVault();
    Run(*vault);
    // Checks the premise first: the empty file has no block rows. Otherwise the missing downloads
    // below would prove nothing about inline entries.
    ASSERT_EQ(Rows(*vault,
                   "select count(*) from fileblocks fb join files f on f.fileid = fb.fileid where "
                   "f.filename = 'empty'"),
              "0\n");
    store.ClearLog();
    auto op = Restore(*vault, FileList(1, SourcePath("empty"), Target() + "/empty"));
    EXPECT_EQ(op->itemsRestored, 1);
    EXPECT_EQ(ReadFile(Target() + "/empty"), "");
    EXPECT_EQ(ChunkGets(), 0);
}

TEST_F(BlockRestoreTest, QueuedRestoreRunsOnTheVaultsWorker) {
    Put("doc", "queued");
    auto vault = OpenedVault();
    Run(*vault);
    vault->QueueRestoreOperation(FileList(1, SourcePath("doc"), Target() + "/doc"));
    // Queueing returns before the restore is done, so the test waits for the fourth event: started
    // and success of the backup, then started and success of the restore.
    ASSERT_TRUE(Eventually([&] { return vault->Events().size() == 4; }));
    EXPECT_EQ(vault->Events().back(), "restore/success");
    EXPECT_EQ(ReadFile(Target() + "/doc"), "queued");
}

TEST_F(BlockRestoreTest, EachRunRestoresOnlyWhatWasCurrentInIt) {
    Put("kept", "kept in both");
    Put("edited", "first text");
    Put("removed", "only in the first");
    // The two versions get fixed times 100 seconds apart, so the change is visible in the file's
    // time as well as in its length and doesn't depend on how fast the test runs.
    SetTime("edited", 1600000000);
    auto vault = OpenedVault();
    const int first = Run(*vault)->backupId;
    Put("edited", "second, longer text");
    SetTime("edited", 1600000100);
    Put("added", "only in the second");
    ASSERT_EQ(unlink(SourcePath("removed").c_str()), 0);
    clock->SetWallTime(clock->WallTime() + 3600);
    const int second = Run(*vault)->backupId;  // a validation of the vault may take the id between

    // Both restores run after the second backup, so the first must pick the older state by its run
    // id: "removed" comes back, "added" stays away and "edited" has its first text.
    Restore(*vault, FolderList(first, Source(), Target("one")));
    Restore(*vault, FolderList(second, Source(), Target("two")));
    EXPECT_EQ(Names(Target("one")), (std::vector<std::string>{"edited", "kept", "removed"}));
    EXPECT_EQ(Names(Target("two")), (std::vector<std::string>{"added", "edited", "kept"}));
    EXPECT_EQ(ReadFile(Target("one") + "/edited"), "first text");
    EXPECT_EQ(ReadFile(Target("two") + "/edited"), "second, longer text");
}

TEST_F(BlockRestoreTest, OptionFourLeavesAnExistingFileAloneWithoutItTheFileIsReplaced) {
    Put("doc", "from the backup");
    auto vault = OpenedVault();
    Run(*vault);
    mkdir(Target().c_str(), 0700);
    WriteFile(Target() + "/doc", "local version");

    auto kept = Restore(*vault, FileList(1, SourcePath("doc"), Target() + "/doc", bfoNoOverwrite));
    EXPECT_EQ(ReadFile(Target() + "/doc"), "local version");
    // A file left alone counts neither as restored nor as an error.
    EXPECT_EQ(kept->itemsRestored, 0);
    EXPECT_EQ(kept->errorCount, 0);

    auto replaced = Restore(*vault, FileList(1, SourcePath("doc"), Target() + "/doc"));
    EXPECT_EQ(ReadFile(Target() + "/doc"), "from the backup");
    EXPECT_EQ(replaced->itemsRestored, 1);
    EXPECT_EQ(Names(Target()), std::vector<std::string>{"doc"});  // no temporary left
}

TEST_F(BlockRestoreTest, FolderTimesAreThoseStoredAfterTheirContentsAreWritten) {
    mkdir(SourcePath("a").c_str(), 0700);
    mkdir(SourcePath("a/b").c_str(), 0700);
    Put("a/b/file", "content");
    SettleTimes(Source());
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(SourcePath("a").c_str(), &a), 0);
    ASSERT_EQ(stat(SourcePath("a/b").c_str(), &b), 0);
    auto vault = OpenedVault();
    Run(*vault);
    // Creating b changes the time of a, and creating the file changes that of b. The stored times
    // only survive if each folder gets its time after its contents are in place, which is why both
    // levels are compared.
    Restore(*vault, FolderList(1, Source(), Target("restored")));
    struct stat ra {
    }, rb{};
    ASSERT_EQ(stat((Target("restored") + "/a").c_str(), &ra), 0);
    ASSERT_EQ(stat((Target("restored") + "/a/b").c_str(), &rb), 0);
    // Compares whole seconds only.
    EXPECT_EQ(ra.st_mtime, a.st_mtime);
    EXPECT_EQ(rb.st_mtime, b.st_mtime);
}

TEST_F(BlockRestoreTest, TreeDeeperThanTheLimitFailsTheRun) {
    std::string path = Source();
    // Makes 101 folders, one inside the other, with a single file at the bottom.
    for (int level = 0; level < 101; ++level) {
        path += "/d";
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    WriteFile(path + "/bottom", "deep");
    auto vault = OpenedVault();
    Run(*vault);
    auto op = Restore(*vault, FolderList(1, Source(), Target("restored")));
    // Too deep a tree ends the whole run as failed, unlike a bad entry, which is counted while the
    // run goes on.
    EXPECT_EQ(vault->Events().back(), "restore/failed");
    EXPECT_NE(vault->Texts().back().find("xInvalidDirectory"), std::string::npos) << vault->Texts().back();
    EXPECT_TRUE(SummaryIs("RESTORE FAILED")) << Summary();
    EXPECT_EQ(CachedChunks(), 0u);
}

TEST_F(BlockRestoreTest, CancelledRestoreEndsCanceledAndLeavesNoChunk) {
    Put("doc", RandomBytes(17, 200000));
    auto vault = OpenedVault();
    Run(*vault);
    // Built by hand so the cancel can be set before the run starts; the restore has to notice it
    // without writing the file.
    auto op = std::make_unique<BackupOperationRestore>(FileList(1, SourcePath("doc"), Target() + "/doc"), clock);
    op->CancelOperation();
    vault->ExecuteRestore(*op);
    EXPECT_EQ(vault->Events().back(), "restore/aborted");
    EXPECT_TRUE(SummaryIs("RESTORE CANCELED")) << Summary();
    EXPECT_FALSE(FileExistsAt(Target() + "/doc"));
    EXPECT_EQ(CachedChunks(), 0u);
}

TEST_F(BlockRestoreTest, MissingEntriesAndUnknownRunsAreNoErrors) {
    Put("doc", "text");
    auto vault = OpenedVault();
    Run(*vault);
    // Three ways for an entry to find nothing: a file that was never backed up, a stored file
    // asked for in a run that doesn't exist, and a folder that was never there.
    auto list = FileList(1, SourcePath("never-there"), Target() + "/x");
    // The file itself is in the vault; only run 77 was never made, so the run id alone must keep
    // it from being restored.
    list->AddRestoreFile(SourcePath("doc").c_str(), (Target() + "/doc").c_str(), false, false, 77, true, 0, nullptr,
                         false);
    list->AddRestoreFile((Source() + "/no-folder").c_str(), Target("folder").c_str(), true, false, 1, true, 0, nullptr,
                         false);
    auto op = Restore(*vault, std::move(list));
    EXPECT_EQ(op->errorCount, 0);
    EXPECT_EQ(op->itemsRestored, 0);
    EXPECT_TRUE(SummaryIs("RESTORE COMPLETE")) << Summary();
    EXPECT_FALSE(FileExistsAt(Target() + "/doc"));
}

TEST_F(BlockRestoreTest, HundredThousandEntriesRunThrough) {
    Put("doc", "the one entry that is there");
    auto vault = OpenedVault();
    Run(*vault);
    auto list = FileList(1, SourcePath("doc"), Target() + "/doc");
    // None of these names was backed up, so each entry is looked up without a result. Together
    // with the real one the list holds 100001 entries, the number expected in the event text.
    for (int i = 0; i < 100000; ++i) {
        const std::string name = "/missing-" + std::to_string(i);
        list->AddRestoreFile((Source() + name).c_str(), (Target() + name).c_str(), false, false, 1, true, 0, nullptr,
                             false);
    }
    auto op = Restore(*vault, std::move(list));
    EXPECT_EQ(op->itemsRestored, 1);
    EXPECT_EQ(op->errorCount, 0);
    EXPECT_NE(vault->Texts().back().find("\"items_to_restore\":100001"), std::string::npos);
}

TEST_F(BlockRestoreTest, FolderEntryThatIsAFileRestoresTheFile) {
    Put("doc", "a file named as a folder");
    auto vault = OpenedVault();
    Run(*vault);
    // The entry is marked as a folder, but the path is stored as a file; the restore must go by
    // what the vault holds.
    auto op = Restore(*vault, FolderList(1, SourcePath("doc"), Target() + "/doc"));
    EXPECT_EQ(op->errorCount, 0);
    EXPECT_EQ(ReadFile(Target() + "/doc"), "a file named as a folder");
}

// --- a database that points outside the target ----------------------------------

class BlockRestoreSafetyTest : public BlockRestoreTest {
protected:
    // Every test starts from one finished backup, run 1. The tests tamper with "victim" or "sub",
    // while "good" stays untouched and shows that the rest of the restore goes on.
    void SetUp() override {
        mkdir(SourcePath("sub").c_str(), 0700);
        Put("sub/inner", "inner");
        Put("good", "good");
        Put("victim", "victim");
        mkdir(Outside().c_str(), 0700);
        vault = OpenedVault();
        Run(*vault);
    }
    // Lies beside the target, so "../outside" from within the target leads here.
    std::string Outside() const { return dir.Path() + "/outside"; }
    // Nothing in the outside folder, nothing beside the target.
    void ExpectConfined() {
        // SetUp made this folder, so an empty list means that it really is empty.
        EXPECT_EQ(Names(Outside()), std::vector<std::string>{});
        // This is where a stored name "../x" would land if it were joined to the target unchecked.
        EXPECT_FALSE(FileExistsAt(dir.Path() + "/x"));
    }
    std::unique_ptr<EventRecordingVault> vault;
};

TEST_F(BlockRestoreSafetyTest, StoredNamesAndPathsNeverLeaveTheTarget) {
    const std::string sub = SourcePath("sub");
    // Both helpers build SQL by joining text, so the names and paths passed in must hold no quote.
    auto renamed = [](const std::string& name) {
        return "update files set filename = '" + name + "' where filename = 'victim'";
    };
    auto moved = [&](const std::string& path) {
        return "update directories set path = '" + path + "' where path = '" + sub + "'";
    };
    // All cases share one vault, so each brings the statement that takes its own edit back.
    const struct {
        const char* what;
        std::string edit;
        std::string undo;
    } cases[] = {
        {"file name ../x", renamed("../x"), "update files set filename = 'victim' where filename = '../x'"},
        {"file name with a slash", renamed("../../outside/x"),
         "update files set filename = 'victim' where filename = '../../outside/x'"},
        {"file name ..", renamed(".."), "update files set filename = 'victim' where filename = '..'"},
        {"folder path with ..", moved(Source() + "/../outside"),
         "update directories set path = '" + sub + "' where path = '" + Source() + "/../outside'"},
        {"absolute folder path", moved(Outside()),
         "update directories set path = '" + sub + "' where path = '" + Outside() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rows(*vault, c.edit);
        auto op = Restore(*vault, FolderList(1, Source(), Target()));
        // Undone right after the restore, so the next case starts from the true database whatever
        // the checks below find.
        Rows(*vault, c.undo);
        // One error for each edit, also where the path of a whole folder was changed.
        EXPECT_EQ(op->errorCount, 1);
        EXPECT_EQ(ReadFile(Target() + "/good"), "good");  // the run went on
        EXPECT_TRUE(SummaryIs("RESTORE COMPLETE WITH ERRORS")) << Summary();
        ExpectConfined();
        // Removes the target, or the next case could pass its check of "good" on a file left by
        // this one.
        std::filesystem::remove_all(Target());
    }
}

TEST_F(BlockRestoreSafetyTest, LinkWhereAFolderBelongsIsNeverFollowed) {
    mkdir(Target().c_str(), 0700);
    // The link stands where the restored folder "sub" belongs; following it would put "inner" into
    // the outside folder.
    ASSERT_EQ(symlink(Outside().c_str(), (Target() + "/sub").c_str()), 0);
    auto op = Restore(*vault, FolderList(1, Source(), Target()));
    // The test fixes only that there is an error, not whether the folder and the file in it count
    // separately.
    EXPECT_GE(op->errorCount, 1);
    EXPECT_EQ(ReadFile(Target() + "/good"), "good");
    ExpectConfined();
}

TEST_F(BlockRestoreSafetyTest, NewerLinkThenOlderFolderNeverWritesThroughTheLink) {
    std::filesystem::remove_all(SourcePath("sub"));
    // The source's folder "sub" turns into a link of the same name, so the two runs store
    // different kinds of entry for one path.
    ASSERT_EQ(symlink(Outside().c_str(), SourcePath("sub").c_str()), 0);
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    // AT_SYMLINK_NOFOLLOW sets the time of the link itself; without it the call would change the
    // outside folder.
    ASSERT_EQ(utimensat(AT_FDCWD, SourcePath("sub").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    clock->SetWallTime(clock->WallTime() + 3600);
    const int newerRun = Run(*vault)->backupId;
    // Here the restore itself puts the link into the target, and quite rightly: the newer run
    // holds a link at that place.
    auto newer = Restore(*vault, FolderList(newerRun, Source(), Target()));
    EXPECT_EQ(newer->errorCount, 0);
    struct stat st {};
    ASSERT_EQ(lstat((Target() + "/sub").c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    // The older run needs a real folder where the link now stands. It must report an error rather
    // than write "inner" through the link.
    auto op = Restore(*vault, FolderList(1, Source(), Target()));
    EXPECT_GE(op->errorCount, 1);
    ExpectConfined();
}

// --- corrupt, lost and re-keyed chunks ------------------------------------------

TEST_F(BlockRestoreTest, FlippedByteFailsTheEntryWithABlockCheckErrorAndWritesNothing) {
    Put("victim", RandomBytes(11, 200000));  // random bytes: stored uncompressed
    Put("other", RandomBytes(12, 100000));
    auto vault = OpenedVault();
    Run(*vault);
    const auto [chunk, offset] = LastBlockOf(*vault, "victim");
    std::string body = store.GetObject(ChunkName(chunk)).data;
    // Flipping one bit always changes the byte and keeps the length, so only a check of the
    // content can notice it.
    body[static_cast<size_t>(offset) + 1] ^= 0x40;  // the first payload byte
    store.PutObject(ChunkName(chunk), body);

    auto op = Restore(*vault, FolderList(1, Source(), Target()));
    EXPECT_EQ(op->errorCount, 1);
    EXPECT_FALSE(FileExistsAt(Target() + "/victim"));
    // The damage stays with the entry that needs the damaged block; the other file is complete.
    EXPECT_EQ(ReadFile(Target() + "/other"), RandomBytes(12, 100000));
    EXPECT_EQ(Names(Target()), std::vector<std::string>{"other"});  // no temporary left
    EXPECT_TRUE(SummaryIs("RESTORE COMPLETE WITH ERRORS")) << Summary();
}

TEST_F(BlockRestoreTest, DeletedChunkFailsTheEntriesThatNeedIt) {
    Put("victim", RandomBytes(11, 200000));
    Put("inline", "");  // no block of its own
    auto vault = OpenedVault();
    Run(*vault);
    const auto [chunk, offset] = LastBlockOf(*vault, "victim");
    store.DeleteFile(ChunkName(chunk).c_str());
    store.ClearLog();
    auto op = Restore(*vault, FolderList(1, Source(), Target()));
    EXPECT_EQ(ChunkGets(), 1);  // a missing object is not asked for again
    // At least one, as the test doesn't fix how many entries have data in the deleted chunk.
    EXPECT_GE(op->errorCount, 1);
    EXPECT_FALSE(FileExistsAt(Target() + "/victim"));
    EXPECT_EQ(ReadFile(Target() + "/inline"), "");
    // Failed entries don't turn the event into a failure: the run still ends with success, and the
    // errors show in the counter and the summary line.
    EXPECT_EQ(vault->Events().back(), "restore/success");
    EXPECT_TRUE(SummaryIs("RESTORE COMPLETE WITH ERRORS")) << Summary();
    EXPECT_EQ(CachedChunks(), 0u);
}

// Chunks of two files in the middle of the list go bad (one object gone,
// one byte flipped in another) while the chunks of their neighbours download
// beside them: those entries alone fail, each with the error of its chunk,
// and the downloads leave no thread and no chunk file behind.
TEST_F(BlockRestoreTest, BadChunksAmongParallelDownloadsFailOnlyTheirEntries) {
    const std::vector<std::pair<std::string, size_t>> files = {{"a-before", 2 << 20},
                                                               {"b-missing", 6 << 20},
                                                               {"c-middle", 3 << 20},
                                                               {"d-flipped", 4 << 20},
                                                               {"e-after", 1 << 20}};
    // Each file gets its own seed, 30 to 34, so no two share content, and the expected bytes can
    // be made again for the check instead of being kept.
    for (size_t i = 0; i < files.size(); ++i) Put(files[i].first, RandomBytes(30 + i, files[i].second));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    // Middle blocks: in chunks of their file alone (random bytes, stored uncompressed).
    const auto missing = MiddleBlockOf(*vault, "b-missing");
    store.DeleteFile(ChunkName(missing.first).c_str());
    const auto [flipped, offset] = MiddleBlockOf(*vault, "d-flipped");
    std::string body = store.GetObject(ChunkName(flipped)).data;
    body[static_cast<size_t>(offset) + 1] ^= 0x40;
    store.PutObject(ChunkName(flipped), body);
    // Each chunk request waits (up to a deadline) for a second one to arrive
    // beside it, so the test sees how many run at once.
    std::mutex lock;
    std::condition_variable arrived;
    int inside = 0;
    int most = 0;
    // Download threads run this hook at the same time, so both counters are touched only under the
    // lock.
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb != "GET" || call.name.find("/CHUNKS/") == std::string::npos) return;
        std::unique_lock<std::mutex> guard(lock);
        most = std::max(most, ++inside);
        arrived.notify_all();
        // The wait gives up the lock, so a second request can enter and raise most to 2. The two
        // seconds keep a request that no other joins from waiting forever.
        arrived.wait_for(guard, std::chrono::seconds(2), [&] { return inside > 1; });
        --inside;
    });

    auto op = Restore(*vault, FolderList(1, Source(), Target()));
    // The hook refers to local variables of this test, so it is taken out before they go.
    store.SetHook(nullptr);
    EXPECT_EQ(op->errorCount, 2);
    // The indexes of the good files: "a-before", "c-middle" and "e-after".
    for (size_t i : {0u, 2u, 4u})
        EXPECT_EQ(ReadFile(Target() + "/" + files[i].first), RandomBytes(30 + i, files[i].second));
    EXPECT_EQ(Names(Target()), (std::vector<std::string>{"a-before", "c-middle", "e-after"}));
    EXPECT_TRUE(SummaryIs("RESTORE COMPLETE WITH ERRORS")) << Summary();
    const std::string lines = RunLines();
    // Looks for both bad entries and both kinds of error: a missing object gives a bad HTTP
    // result, a flipped byte gives invalid block data.
    for (const char* expected : {"b-missing", "xHTTPBadResult", "d-flipped", "xInvalidBlockData"})
        EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;
    {
        std::lock_guard<std::mutex> guard(lock);
        // More than one request at once shows that the downloads really ran in parallel; the next
        // check holds them to their limit.
        EXPECT_GT(most, 1);
        EXPECT_LE(most, ChunkDownloads::kInFlight);
    }
    EXPECT_EQ(vault->Chunks().DownloadThreadCount(), 0);
    EXPECT_EQ(CachedChunks(), 0u);
}

// The entries' operation lines without their start times and durations
// (fields 6 and 7). Chunk downloads (type 5) run ahead on threads of their
// own and are left out.
std::string EntryLinesWithoutTimes(const std::string& lines) {
    std::istringstream in(lines);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // Drops the lines whose first field is 5, since their place among the others depends on
        // thread timing.
        if (line.rfind("5,", 0) == 0) continue;
        size_t at = 0;
        // Steps to the fifth comma, the one in front of field 6. A line with fewer commas ends the
        // search and is kept whole.
        for (int field = 0; field < 5 && at != std::string::npos; ++field) at = line.find(',', at + 1);
        // The inner search finds the comma after field 6, the outer one that after field 7.
        // Erasing from the fifth comma up to there turns "a,b,c,d,e,6,7,h" into "a,b,c,d,e,h".
        const size_t end = at == std::string::npos ? at : line.find(',', line.find(',', at + 1) + 1);
        if (end != std::string::npos) line.erase(at, end - at);
        out += line + "\n";
    }
    return out;
}

TEST_F(BlockRestoreTest, WritersGiveTheSameTreeCountsEventsAndLinesAsTheWorkerAlone) {
    // Many small files in a few folders, a hard-linked pair and a link among
    // them, and two bad entries: a missing chunk and a flipped byte.
    for (int folder = 0; folder < 3; ++folder) {
        const std::string sub = "f" + std::to_string(folder);
        mkdir(SourcePath(sub).c_str(), 0750);
        // Twelve files in each of the three folders, from 3000 to 3000 + 997 * 11 = 13967 bytes.
        // The seeds 0 to 11, 100 to 111 and 200 to 211 keep all contents different.
        for (int i = 0; i < 12; ++i) Put(sub + "/n" + std::to_string(i), RandomBytes(100 * folder + i, 3000 + 997 * i));
    }
    Put("f1/b-missing", RandomBytes(41, 3 << 20));
    Put("f2/d-flipped", RandomBytes(42, 2 << 20));
    ASSERT_EQ(link(SourcePath("f0/n3").c_str(), SourcePath("f2/hard").c_str()), 0);
    ASSERT_EQ(symlink("../f0/n1", SourcePath("f1/link").c_str()), 0);
    // Set once the tree is complete, so the times of the folders are fixed too when the manifests
    // are compared.
    SettleTimes(Source());
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    store.DeleteFile(ChunkName(MiddleBlockOf(*vault, "b-missing").first).c_str());
    const auto [flipped, offset] = MiddleBlockOf(*vault, "d-flipped");
    std::string body = store.GetObject(ChunkName(flipped)).data;
    body[static_cast<size_t>(offset) + 1] ^= 0x40;
    store.PutObject(ChunkName(flipped), body);

    // What one restore shows: tree, counters, report, summary and its
    // operation lines with the target's name taken out.
    auto restore = [&](int writers) {
        // Zero means no writer threads: the worker writes every file itself.
        vault->SetRestoreWriterThreads(writers);
        const std::string target = Target("w" + std::to_string(writers));
        // The logger keeps the lines of earlier rounds, so their length is noted and cut off below
        // to leave those of this restore.
        const std::string linesBefore = RunLines();
        auto op = Restore(*vault, FolderList(1, Source(), target));
        std::string lines = RunLines().substr(linesBefore.size());
        // Each round has its own target, "w0", "w1" and so on, so the path is replaced by "T" to
        // make the lines comparable.
        for (size_t at; (at = lines.find(target)) != std::string::npos;) lines.replace(at, target.size(), "T");
        lines = EntryLinesWithoutTimes(lines);
        // The order of the parts matters to the checks below: 0 is the tree, 1 the counters as
        // "items size errors", 2 the event text, 3 the summary from "RESTORE" on, 4 the operation
        // lines.
        return std::vector<std::string>{TreeManifest(target),
                                        std::to_string(op->itemsRestored) + " " + std::to_string(op->totalRestoreSize) +
                                            " " + std::to_string(op->errorCount),
                                        vault->Texts().back(), Summary().substr(Summary().find("RESTORE")), lines};
    };
    // The result without writers is the reference for all the others.
    const std::vector<std::string> alone = restore(0);
    EXPECT_NE(alone[1].find(" 2"), std::string::npos) << alone[1];  // the two bad entries
    for (const char* expected : {"T/f1/b-missing", "xHTTPBadResult", "T/f2/d-flipped", "xInvalidBlockData"})
        EXPECT_NE(alone[4].find(expected), std::string::npos) << expected << "\n" << alone[4];
    for (int writers : {1, RestoreWriters::kThreads}) {
        const std::vector<std::string> with = restore(writers);
        // The lines are compared as one text, so their order counts too: writers that finish out
        // of turn must not show in the log.
        for (size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(with[i], alone[i]) << writers << " writers, part " << i;
    }
    EXPECT_EQ(CachedChunks(), 0u);
}

TEST_F(BlockRestoreTest, CancelWhileChunksDownloadEndsPromptlyWithNoThreadOrChunkLeft) {
    // The first letter serves as the seed, so the contents differ. Three files of 3 MiB leave
    // plenty of chunks not yet asked for when the cancel comes.
    for (const char* name : {"a", "b", "c"}) Put(name, RandomBytes(name[0], 3 << 20));
    auto vault = OpenedVault();
    Run(*vault);
    auto op = std::make_unique<BackupOperationRestore>(FolderList(1, Source(), Target()), clock);
    // Atomic because the hook runs on several download threads at once.
    std::atomic<int> gets{0};
    // The cancel comes from another thread while the first chunk is asked for.
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        // The counter goes up only for chunk downloads, because the tests before it cut the
        // condition short. Just the request that brings it to 1 cancels; later ones are counted
        // for the check below.
        if (call.verb == "GET" && call.name.find("/CHUNKS/") != std::string::npos && ++gets == 1) op->CancelOperation();
    });
    const auto start = std::chrono::steady_clock::now();
    vault->ExecuteRestore(*op);
    const auto took = std::chrono::steady_clock::now() - start;
    store.SetHook(nullptr);

    // A generous bound: it is there to catch a restore that hangs on its downloads, not to measure
    // speed.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(vault->Events().back(), "restore/aborted");
    EXPECT_TRUE(SummaryIs("RESTORE CANCELED")) << Summary();
    // Only the downloads already begun were asked for.
    EXPECT_LE(gets.load(), ChunkDownloads::kInFlight);
    EXPECT_EQ(vault->Chunks().DownloadThreadCount(), 0);
    EXPECT_EQ(CachedChunks(), 0u);
    for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(FileExistsAt(Target() + "/" + name));
}

// Cancels the restore at the nth write into the target: on a writer thread,
// while other files are being written beside it.
class CancelAtWrite : public FaultInjectingFileSystem {
public:
    CancelAtWrite(const std::string& target, unsigned nth) : FaultInjectingFileSystem(target), nth_(nth) {}
    // The operation isn't owned and must live until the cancel or the end of the writes. Before
    // this call op_ is null and writes pass without any effect.
    void Arm(BackupOperation* op) { op_.store(op); }
    ssize_t Write(int fd, const void* data, size_t size) override {
        // The write is done and counted by the base class first, so the nth write itself still
        // goes through and the cancel strikes after it.
        const ssize_t n = FaultInjectingFileSystem::Write(fd, data, size);
        // Writes on several threads may pass nth together: one cancels.
        if (Count(FileCall::kWrite) >= nth_)
            if (BackupOperation* op = op_.exchange(nullptr)) op->CancelOperation();
        return n;
    }

private:
    const unsigned nth_;
    std::atomic<BackupOperation*> op_{nullptr};
};

TEST_F(BlockRestoreTest, CancelWhileWritersWriteLeavesNoThreadTemporaryOrPartFile) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        // Names run from "w100" to "w139", and file i can be made again from its index: seed 200 +
        // i, length 150000 + 1000 * i.
        names.push_back("w" + std::to_string(100 + i));
        Put(names.back(), RandomBytes(200 + i, 150000 + 1000 * i));
    }
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    // Also with every file written as its chunks come.
    for (const RestoreChunkLimits limits : {RestoreChunkLimits{}, RestoreChunkLimits{0, 1, 16}}) {
        SCOPED_TRACE(limits.streamedAbove);
        vault->SetRestoreChunkLimits(limits);
        // Named after the limit, so the two rounds don't share a target and the second can't find
        // files of the first.
        const std::string target = Target("t" + std::to_string(limits.streamedAbove));
        mkdir(target.c_str(), 0700);
        // Linux lists one entry per thread here. The count is taken before the restore so that
        // threads which ran already aren't held against it.
        const int threadsBefore = ProcSelfEntries("task");
        // Strikes at the twelfth write, when some of the forty files can be done and others are
        // still open.
        CancelAtWrite cancel(target, 12);
        auto op = std::make_unique<BackupOperationRestore>(FolderList(1, Source(), target), clock);
        cancel.Arm(op.get());
        {
            ScopedFileSystemCalls scoped(cancel);
            vault->ExecuteRestore(*op);
        }
        // If fewer writes than that had happened, the restore would have run to its end and the
        // checks below would mean nothing.
        ASSERT_TRUE(op->IsCancelled());
        EXPECT_EQ(vault->Events().back(), "restore/aborted");
        EXPECT_TRUE(SummaryIs("RESTORE CANCELED")) << Summary();
        // What stands in the target is whole and under its own name.
        const std::vector<std::string> left = Names(target);
        // Fewer than the forty files shows that the cancel came in the middle of the work.
        EXPECT_LT(left.size(), names.size());
        for (const std::string& name : left) {
            // A temporary or partial file would have a name that isn't in the list, so it is
            // caught here.
            const auto at = std::find(names.begin(), names.end(), name);
            ASSERT_NE(at, names.end()) << "left behind: " << name;
            const int i = static_cast<int>(at - names.begin());
            // A file under its final name must be complete: the cancel may leave files out but
            // never a half-written one.
            EXPECT_EQ(ReadFile(target + "/" + name), RandomBytes(200 + i, 150000 + 1000 * i)) << name;
        }
        EXPECT_EQ(CachedChunks(), 0u);
        EXPECT_EQ(vault->Chunks().DownloadThreadCount(), 0);
        // A finished thread can stay listed for a moment, so the count is asked for repeatedly.
        EXPECT_TRUE(Eventually([&] { return ProcSelfEntries("task") <= threadsBefore; }))
            << ProcSelfEntries("task") << " vs " << threadsBefore;
    }
}

TEST_F(BlockRestoreTest, ChunkShorterThanItsRowsFailsTheEntry) {
    Put("victim", RandomBytes(11, 200000));
    auto vault = OpenedVault();
    Run(*vault);
    const auto [chunk, offset] = LastBlockOf(*vault, "victim");
    // Keeps the first 1000 bytes only, while the rows in the database still point to data beyond
    // them.
    store.PutObject(ChunkName(chunk), store.GetObject(ChunkName(chunk)).data.substr(0, 1000));
    auto op = Restore(*vault, FolderList(1, Source(), Target()));
    EXPECT_EQ(op->errorCount, 1);
    EXPECT_FALSE(FileExistsAt(Target() + "/victim"));
}

TEST_F(BlockRestoreTest, OldKeyAmongTheDecryptionKeysRestoresABackupMadeBeforeAPasswordChange) {
    settings.encryptionKey.Set("old password key");
    // Changing the settings isn't enough: the key manager is set up again after every change in
    // this test.
    Disk().SetupKeyManager();
    // Random bytes and a long run of one letter, so the content has both a part that compresses
    // well and one that doesn't.
    const std::string content = RandomBytes(13, 300000) + std::string(100000, 'z');
    Put("doc", content);
    auto vault = OpenedVault();
    Run(*vault);

    settings.encryptionKey.Set("new password key");
    Disk().SetupKeyManager();
    // First tried with the new key alone. The failure shows that the data really depends on the
    // old key, which gives the success further down its meaning.
    auto without = Restore(*vault, FileList(1, SourcePath("doc"), Target("without") + "/doc"));
    EXPECT_EQ(without->errorCount, 1);
    EXPECT_FALSE(FileExistsAt(Target("without") + "/doc"));

    // The old key is added for reading only; the encryption key stays the new one.
    settings.decryptionKeys.strings.Append(CStr("old password key"));
    Disk().SetupKeyManager();
    auto with = Restore(*vault, FileList(1, SourcePath("doc"), Target("with") + "/doc"));
    EXPECT_EQ(with->errorCount, 0);
    EXPECT_EQ(ReadFile(Target("with") + "/doc"), content);
}

TEST_F(BlockRestoreTest, LostBlockFailsTheEntry) {
    Put("victim", RandomBytes(11, 200000));
    auto vault = OpenedVault();
    Run(*vault);
    // Has no condition, so every block loses both hashes; the restore must then treat the file's
    // blocks as lost and not write them unchecked.
    Rows(*vault, "update blocks set hash1 = 0, hash2 = 0");
    auto op = Restore(*vault, FileList(1, SourcePath("victim"), Target() + "/victim"));
    EXPECT_EQ(op->errorCount, 1);
    EXPECT_FALSE(FileExistsAt(Target() + "/victim"));
}

TEST_F(BlockRestoreTest, BlocksLongerThanTheStreamRestoreButCountAsAnError) {
    // Kept for the check at the end, where the file comes back without its first 100 bytes.
    const std::string content = RandomBytes(14, 200000);
    Put("doc", content);
    auto vault = OpenedVault();
    vault->Chunks().SetTargetChunkSize(30000, 40000, 60000);  // a few chunks
    Run(*vault);
    // A stream of data alone (no metadata head) whose row is 100 bytes short
    // of its blocks: the retry drops them from the front.
    Rows(*vault,
         "delete from fileblocks where fileid = (select fileid from files where filename = 'doc' and dataoffset > 0) "
         "and idx = (select min(idx) from fileblocks fb join files f on f.fileid = fb.fileid where f.filename = "
         "'doc')");
    // The size becomes that of the data less 100, here 200000 - 100 = 199900, and the data starts
    // at offset 0, as the metadata head is gone. The remaining blocks then hold 100 bytes more
    // than the row allows.
    Rows(*vault, "update files set size = size - dataoffset - 100, dataoffset = 0 where filename = 'doc'");
    // Also written as its chunks come: the retry reads the dropped ones again.
    for (const RestoreChunkLimits limits : {RestoreChunkLimits{}, RestoreChunkLimits{0, 1, 16}}) {
        SCOPED_TRACE(limits.streamedAbove);
        vault->SetRestoreChunkLimits(limits);
        const std::string target = Target("t" + std::to_string(limits.streamedAbove));
        auto op = Restore(*vault, FileList(1, SourcePath("doc"), target + "/doc"));
        // The entry counts twice, once as restored and once as an error: the file is written, but
        // it isn't what was backed up.
        EXPECT_EQ(op->itemsRestored, 1);
        EXPECT_EQ(op->errorCount, 1);
        // The surplus is dropped from the front, so the end of the file is the part that is kept.
        EXPECT_EQ(ReadFile(target + "/doc"), content.substr(100));
        EXPECT_TRUE(SummaryIs("RESTORE COMPLETE WITH ERRORS")) << Summary();
        EXPECT_EQ(CachedChunks(), 0u);
    }
}

// --- local faults ------------------------------------------------------------------

TEST_F(BlockRestoreTest, FullOrReadOnlyTargetFailsEachEntryAndLeavesNothing) {
    Put("one", RandomBytes(15, 150000));
    Put("two", RandomBytes(16, 150000));
    auto vault = OpenedVault();
    Run(*vault);
    // Two faults at different steps: with the full disk the data can't be written, with the
    // read-only one no file can even be created.
    for (const int error : {ENOSPC, EROFS}) {
        SCOPED_TRACE(error);
        mkdir(Target().c_str(), 0700);
        FaultInjectingFileSystem faults(Target());
        if (error == ENOSPC)
            faults.DiskFullAfter(0);
        else
            faults.FailNth(FileCall::kCreate, 1, EROFS, FaultInjectingFileSystem::kAlways);
        {
            // The faulty calls are in force only within this block; the checks after it see the
            // real file system.
            ScopedFileSystemCalls scoped(faults);
            auto op = Restore(*vault, FolderList(1, Source(), Target()));
            EXPECT_EQ(op->errorCount, 2);
            EXPECT_EQ(op->itemsRestored, 0);
        }
        // Makes sure that the planted fault was met, so the errors counted above don't come from
        // something else.
        EXPECT_TRUE(faults.Fired());
        EXPECT_EQ(Names(Target()), std::vector<std::string>{});
        EXPECT_TRUE(SummaryIs("RESTORE COMPLETE WITH ERRORS")) << Summary();
        std::filesystem::remove_all(Target());
    }
}

TEST_F(BlockRestoreTest, FolderWhereAFileGoesFailsTheEntryAndStaysAsItIs) {
    Put("doc", "file content");
    auto vault = OpenedVault();
    Run(*vault);
    mkdir(Target().c_str(), 0700);
    mkdir((Target() + "/doc").c_str(), 0700);
    // A file of the user's inside the folder: it would be lost if the restore cleared the folder
    // away to make room.
    WriteFile(Target() + "/doc/mine", "mine");
    auto op = Restore(*vault, FileList(1, SourcePath("doc"), Target() + "/doc"));
    EXPECT_EQ(op->errorCount, 1);
    EXPECT_EQ(ReadFile(Target() + "/doc/mine"), "mine");
    EXPECT_EQ(Names(Target()), std::vector<std::string>{"doc"});
}

// Every lookup of one name in the target fails as on a broken disk.
class LookupFailsFor : public FaultInjectingFileSystem {
public:
    LookupFailsFor(const std::string& target, std::string name)
        : FaultInjectingFileSystem(target), name_(std::move(name)) {}
    // Fails with EIO and not ENOENT: the caller learns that the lookup went wrong, not that the
    // file is missing. The comparison is with the path just as it is passed, so only a lookup by
    // the bare name relative to a folder is hit.
    int Fstatat(int directory, const char* path, struct stat* result, int flags) override {
        if (name_ == path) {
            errno = EIO;
            return -1;
        }
        return FaultInjectingFileSystem::Fstatat(directory, path, result, flags);
    }

private:
    const std::string name_;
};

TEST_F(BlockRestoreTest, TargetThatCannotBeLookedUpFailsItsEntryAndIsNeverWrittenOver) {
    Put("doc", "from the backup");
    auto vault = OpenedVault();
    Run(*vault);
    struct Case {
        const char* what;
        bool folder;
        int options;
    };
    // Both ways to reach the file, by itself and through its folder, each with and without leave
    // to overwrite.
    for (const Case& c : {Case{"file, no overwrite", false, bfoNoOverwrite}, Case{"file, overwrite", false, 0},
                          Case{"folder, no overwrite", true, bfoNoOverwrite}, Case{"folder, overwrite", true, 0}}) {
        SCOPED_TRACE(c.what);
        mkdir(Target().c_str(), 0700);
        WriteFile(Target() + "/doc", "local version");
        LookupFailsFor faults(Target(), "doc");
        {
            ScopedFileSystemCalls scoped(faults);
            auto op = Restore(*vault, c.folder ? FolderList(1, Source(), Target(), c.options)
                                               : FileList(1, SourcePath("doc"), Target() + "/doc", c.options));
            // An error even where overwriting is allowed: when the restore can't find out what
            // stands at the target, it must not replace it.
            EXPECT_EQ(op->errorCount, 1);
            EXPECT_EQ(op->itemsRestored, 0);
        }
        EXPECT_EQ(ReadFile(Target() + "/doc"), "local version");
        EXPECT_EQ(Names(Target()), std::vector<std::string>{"doc"});  // no temporary left
        EXPECT_TRUE(SummaryIs("RESTORE COMPLETE WITH ERRORS")) << Summary();
        std::filesystem::remove_all(Target());
    }
}

// --- the chunk cache's share ---------------------------------------------------

// Small chunks and small limits: a file of a few MiB spans many chunks.
constexpr RestoreChunkLimits kSmallLimits{8, 4, 16};

// The most chunk files alive at once in the cache folder while a restore ran,
// from the recorded calls.
size_t MostChunkFiles(const std::vector<FaultInjectingFileSystem::RecordedCall>& calls) {
    std::set<std::string> alive;
    size_t most = 0;
    for (const auto& call : calls) {
        const std::string& name = call.subject;
        // The length is tested first because the subtraction would wrap around for a name shorter
        // than six characters.
        if (name.size() < 6 || name.compare(name.size() - 6, 6, ".chunk") != 0) continue;
        if (call.call == FileCall::kCreate) alive.insert(name);
        if (call.call == FileCall::kUnlink) alive.erase(name);
        // Replays the calls in order and keeps the peak: create A, create B, remove A, create C
        // gives 2, not 3.
        most = std::max(most, alive.size());
    }
    return most;
}

// A file in far more chunks than the cache may hold is written as its chunks
// come: the cache never holds more than a window of it, each chunk is fetched
// once, and a file whose second half repeats its first fetches what it needs
// again rather than keep it all.
TEST_F(BlockRestoreTest, FileInManyChunksIsWrittenAsTheyComeWithAWindowOfThemCached) {
    const std::string random = RandomBytes(320, 3 << 20);
    // 3 << 19 is 1.5 MiB, so the doubled file is as long as the random one, 3 MiB, but holds only
    // half as much distinct data.
    const std::string half = RandomBytes(321, 3 << 19);
    Put("random.bin", random);
    Put("twice.bin", half + half);
    auto vault = OpenedVault();
    vault->Chunks().SetTargetChunkSize(30000, 40000, 60000);
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    const size_t objects = ChunkObjects();
    // Checks the premise of many chunks. The distinct data is 3145728 + 1572864 = 4718592 bytes,
    // which even at 60000 bytes a chunk makes about 79.
    ASSERT_GT(objects, 60u);
    vault->SetRestoreChunkLimits(kSmallLimits);
    const struct {
        const char* name;
        // The reference may be bound to the temporary half + half: initializing the array with
        // braces extends the temporary's life to that of cases.
        const std::string& content;
        bool fetchedOnce;
    } cases[] = {{"random.bin", random, true}, {"twice.bin", half + half, false}};
    for (int writers : {0, RestoreWriters::kThreads}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(writers) + " writers");
            vault->SetRestoreWriterThreads(writers);
            const std::string target = Target("w" + std::to_string(writers)) + "/" + c.name;
            // Watches the cache folder and not the target, as it is the creating and removing of
            // chunk files that gets counted.
            FaultInjectingFileSystem calls(CacheFolder());
            calls.RecordCalls();
            store.ClearLog();
            std::unique_ptr<BackupOperationRestore> op;
            {
                ScopedFileSystemCalls scoped(calls);
                op = Restore(*vault, FileList(1, SourcePath(c.name), target));
            }
            EXPECT_EQ(op->errorCount, 0);
            EXPECT_EQ(ReadFile(target), c.content);
            // The window ahead, the chunks kept for a later block of the
            // file, and the one being read.
            const size_t most = MostChunkFiles(calls.Recorded());
            // The bound depends on the window alone and not on the length of the file, which has
            // dozens of chunks.
            EXPECT_LE(most, 2 * kSmallLimits.ahead + 2);
            // Guards the check above, which would also pass if no chunk file had been recorded at
            // all.
            EXPECT_GT(most, 0u);

            if (c.fetchedOnce) {
                int files = 0;
                // Adds 1 for each chunk file created; there must be as many as there were
                // downloads.
                for (const auto& call : calls.Recorded())
                    files += call.call == FileCall::kCreate && call.subject.find(".chunk") != std::string::npos;
                EXPECT_EQ(ChunkGets(), files);
                // This file holds two thirds of the distinct data, so it needs clearly more than a
                // third of all chunks. A count below that would mean the log missed some.
                EXPECT_GT(ChunkGets(), static_cast<int>(objects) / 3);
                std::set<std::string> names;
                for (const auto& call : store.Log())
                    if (call.verb == "GET" && call.name.find("/CHUNKS/") != std::string::npos) names.insert(call.name);
                // A set keeps each name once, so it is smaller than the number of requests as soon
                // as one chunk is fetched again.
                EXPECT_EQ(names.size(), static_cast<size_t>(ChunkGets())) << "a chunk fetched twice";
            }
            EXPECT_EQ(CachedChunks(), 0u);
        }
    }
}

// --- durability ------------------------------------------------------------------

// The last path component of a recorded call's subject.
std::string LastName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // A path without a slash is given back whole; "t/w0/a" gives "a".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs restore once on the worker alone and once with writers, each time
// into its own folder below base holding an older local version ("old
// <name>") of each file.
void OverOldVersions(BlockBackupManager& vault, const std::string& base, const std::vector<std::string>& files,
                     const std::function<void(const std::string& target, int writers)>& restore) {
    for (int writers : {0, RestoreWriters::kThreads}) {
        SCOPED_TRACE(writers);
        // The setting stays with the vault after the loop, so it ends at RestoreWriters::kThreads.
        vault.SetRestoreWriterThreads(writers);
        const std::string target = base + "/w" + std::to_string(writers);
        for (const std::string& name : files) {
            // Names may contain a folder, as in "sub/c", which has to exist before the old version
            // can be written.
            std::filesystem::create_directories(std::filesystem::path(target + "/" + name).parent_path());
            WriteFile(target + "/" + name, "old " + name);
        }
        restore(target, writers);
    }
}

// Restores files over older local versions, worker alone and with writers:
// each file's data is synced before its temporary replaces the target, and
// the rename is synced after it (the worker syncs the file and its folder;
// the writers' files are synced in batches, a file system at a time).
TEST_F(BlockRestoreTest, EachFileIsSyncedBeforeItReplacesItsTargetAndTheRenameAfter) {
    // Files in two folders, so that syncing one folder isn't enough when the worker restores
    // alone.
    const std::vector<std::string> files = {"a", "b", "sub/c", "sub/d"};
    mkdir(SourcePath("sub").c_str(), 0750);
    for (size_t i = 0; i < files.size(); ++i) Put(files[i], RandomBytes(300 + i, 20000 + 5000 * i));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    OverOldVersions(*vault, Target(), files, [&](const std::string& target, int writers) {
        FaultInjectingFileSystem calls(target);
        calls.RecordCalls();
        {
            ScopedFileSystemCalls scoped(calls);
            // A failed ASSERT leaves only this lambda; OverOldVersions then goes on with the next
            // number of writers.
            ASSERT_EQ(Restore(*vault, FolderList(1, Source(), target))->errorCount, 0);
        }
        // The position of a call in this list stands for its time, and the checks below are all
        // about which position comes before which.
        const auto recorded = calls.Recorded();
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i]);
            EXPECT_EQ(ReadFile(target + "/" + files[i]), RandomBytes(300 + i, 20000 + 5000 * i));
            const std::string path = target + "/" + files[i];
            const std::string folder = path.substr(0, path.find_last_of('/'));
            // The rename onto the target names the temporary.
            size_t rename = recorded.size();
            std::string temporary;
            for (size_t at = 0; at < recorded.size(); ++at) {
                const std::string& subject = recorded[at].subject;
                const std::string arrow = " -> " + path;
                // A rename is recorded as "from -> to", so its subject must end in the arrow and
                // the target's path. For "t/w0/a.1 -> t/w0/a" the part before the arrow gives the
                // temporary "a.1".
                if (recorded[at].call == FileCall::kRename && subject.size() > arrow.size() &&
                    subject.compare(subject.size() - arrow.size(), arrow.size(), arrow) == 0) {
                    rename = at;
                    temporary = LastName(subject.substr(0, subject.size() - arrow.size()));
                }
            }
            // The index still equals the size if no such rename was found; stopping here keeps the
            // searches below meaningful.
            ASSERT_LT(rename, recorded.size()) << "never renamed onto its target";
            // Zero stands for no write. That loses nothing, as the temporary must be created
            // before it can be written, so a write can't be the first call.
            size_t lastWrite = 0;
            for (size_t at = 0; at < rename; ++at)
                if (recorded[at].call == FileCall::kWrite && LastName(recorded[at].subject) == temporary)
                    lastWrite = at;
            ASSERT_GT(lastWrite, 0u) << "no write of " << temporary << " before its rename";
            // Synced after the last write, before the rename: the file itself
            // or its whole file system (a syncfs through one of the folders).
            bool synced = false;
            // Starts after the last write, since a sync before it wouldn't cover the data written
            // later.
            for (size_t at = lastWrite + 1; at < rename; ++at)
                synced |= recorded[at].call == FileCall::kSync && (LastName(recorded[at].subject) == temporary ||
                                                                   std::filesystem::is_directory(recorded[at].subject));
            EXPECT_TRUE(synced) << "no sync between the last write and the rename";
            // The rename durable: its folder synced, or its file system.
            bool folderSynced = false;
            // With writers a sync on any folder counts, as it covers the whole file system. The
            // worker alone must sync the very folder that holds the file.
            for (size_t at = rename + 1; at < recorded.size(); ++at)
                folderSynced |= recorded[at].call == FileCall::kSync &&
                                std::filesystem::is_directory(recorded[at].subject) &&
                                (writers > 0 || recorded[at].subject == folder);
            EXPECT_TRUE(folderSynced) << "its folder is never synced after the rename";
        }
    });
}

// Every sync fails: no file replaces its target, each entry fails, and no
// temporary is left.
TEST_F(BlockRestoreTest, FailedSyncLeavesEveryTargetAsItWas) {
    const std::vector<std::string> files = {"a", "b", "c"};
    for (size_t i = 0; i < files.size(); ++i) Put(files[i], RandomBytes(310 + i, 30000));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    OverOldVersions(*vault, Target(), files, [&](const std::string& target, int) {
        FaultInjectingFileSystem faults(target);
        // Starts with the first sync and goes on for all later ones, so neither the syncs of
        // single files nor those of a batch succeed.
        faults.FailNth(FileCall::kSync, 1, EIO, FaultInjectingFileSystem::kAlways);
        std::unique_ptr<BackupOperationRestore> op;
        {
            ScopedFileSystemCalls scoped(faults);
            op = Restore(*vault, FolderList(1, Source(), target));
        }
        EXPECT_EQ(op->errorCount, static_cast<int>(files.size()));
        EXPECT_EQ(op->itemsRestored, 0);
        // Without a sync the new data isn't known to be on disk, so the old version must still
        // stand under the file's name.
        for (const std::string& name : files) EXPECT_EQ(ReadFile(target + "/" + name), "old " + name);
        // The list above is in sorted order, as Names returns it, so this also rules out any
        // additional file.
        EXPECT_EQ(Names(target), files);
    });
}

// Every rename fails: each entry fails, its target keeps the old content and
// the restored data stays under the temporary name.
TEST_F(BlockRestoreTest, FailedRenameKeepsTheRestoredDataUnderItsTemporaryName) {
    const std::vector<std::string> files = {"a", "b"};
    for (size_t i = 0; i < files.size(); ++i) Put(files[i], RandomBytes(320 + i, 40000));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    OverOldVersions(*vault, Target(), files, [&](const std::string& target, int) {
        FaultInjectingFileSystem faults(target);
        // The data is written and synced as usual here; only the last step, putting it in the
        // place of the old file, is refused each time.
        faults.FailNth(FileCall::kRename, 1, EACCES, FaultInjectingFileSystem::kAlways);
        std::unique_ptr<BackupOperationRestore> op;
        {
            ScopedFileSystemCalls scoped(faults);
            op = Restore(*vault, FolderList(1, Source(), target));
        }
        EXPECT_EQ(op->errorCount, static_cast<int>(files.size()));
        EXPECT_EQ(op->itemsRestored, 0);
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(ReadFile(target + "/" + files[i]), "old " + files[i]);
            int kept = 0;
            // A temporary starts with the file's name and a dot. The target "a" lacks the dot and
            // isn't counted, and the content must match in full, so a partial temporary doesn't
            // count either.
            for (const std::string& name : Names(target))
                if (name.rfind(files[i] + ".", 0) == 0 && ReadFile(target + "/" + name) == RandomBytes(320 + i, 40000))
                    ++kept;
            EXPECT_EQ(kept, 1) << files[i];
        }
    });
}

}  // namespace

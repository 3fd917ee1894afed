/*
 * Drives RestoreTask from an in-memory disk into a temporary folder, on a fake clock, so that
 * waits and retries take no real time. A typical test fills the disk, describes its entries with
 * Local or Copy, and passes them to Run, which builds the list and restores on the calling thread.
 * It then compares the local files, the task's counters and the number of disk calls. Disk
 * failures come from FailCalls or a hook, and local ones from a FaultInjectingFileSystem that acts
 * while a ScopedFileSystemCalls is alive. A second fixture repeats the setup with an online check
 * that keeps answering 503.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "backup/RestoreTask.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KXMLDoc.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/backup/support/DurableReplace.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/shared/DebugLogFixture.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string ReadLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteLocal(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Names in the folder that a restore left behind as temporaries.
int Temporaries(const std::string& folder) {
    int found = 0;
    // The walk goes into subfolders, so a temporary left in a folder that the restore itself made
    // is counted too.
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (item.path().filename().string().find(".$$$restoring$$$") != std::string::npos) ++found;
    }
    return found;
}

// An empty read-only file system at path while it lives (root only).
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(std::string path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        // A refused mount is no error here. It leaves mounted_ false, and the caller has to ask
        // Mounted() and skip its test.
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=1m") == 0;
    }
    ~ReadOnlyMount() {
        // MNT_DETACH takes the mount out of the tree even if something still uses it, so the
        // temporary folder around it can be removed afterwards.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    bool Mounted() const { return mounted_; }

private:
    const std::string path_;
    bool mounted_ = false;
};

// Stands in for a sync job and keeps what the task reports, one vector for each kind of report.
// RenameDestination only returns the prepared answer and moves no file.
class RecordingSync : public RestoreSyncCallbacks {
public:
    void UpdateForSkippedFile(const char* localPath) override { skipped.push_back(localPath); }
    bool RenameDestination(const char*) override { return renameAnswer; }
    void ClearFileInProgress(const char* localPath) override { cleared.push_back(localPath); }
    void SaveToSyncDatabase(const char* localPath, const char*, int64_t time, int64_t size) override {
        // Joins the three values into one string to compare, such as "/tmp/a@1650000000/4" for a
        // time of 1650000000 and a size of 4.
        saved.push_back(std::string(localPath) + "@" + std::to_string(time) + "/" + std::to_string(size));
    }
    bool renameAnswer = true;
    std::vector<std::string> skipped, cleared, saved;
};

class RestoreTaskTest : public ::testing::Test {
protected:
    RestoreTaskTest() {
        RestoreTaskSettings settings;
        settings.disk = &disk_;
        // Three retries follow the first attempt, so an entry that keeps failing in a repeatable
        // way is tried four times. Several call counts below rest on this number.
        settings.retryCount = 3;
        settings.clock = clock_;
        task_ = std::make_unique<RestoreTask>(settings);
    }

    // One entry of a list, as its path form takes it.
    struct Entry {
        std::string remote;  // full path on the disk
        std::string local;   // full destination path
        // Zero means that the list gives no time, and the task then has to learn it from the disk.
        // Tests that pass 5 avoid that dependency.
        int64_t time = 0;
        // Not owned: the callbacks must outlive the run. Setting them makes the entry a sync
        // entry, which is not retried after a failed download.
        RestoreSyncCallbacks* syncJob = nullptr;
        bool renameDestination = false;
        bool isLocalRestore = true;
        // A size of -1 stands for unknown and must not enter the progress totals.
        int64_t fileSize = 0;
    };

    // remote restored into the temporary folder as localName.
    Entry Local(const std::string& remote, const std::string& localName, int64_t time = 0) {
        Entry entry;
        entry.remote = remote;
        entry.local = dir_.File(localName);
        entry.time = time;
        return entry;
    }

    // A copy inside the disk from remote to local (both disk paths).
    static Entry Copy(const std::string& remote, const std::string& local) {
        Entry entry;
        entry.remote = remote;
        entry.local = local;
        entry.isLocalRestore = false;
        return entry;
    }

    static std::unique_ptr<RestoreFileList> List(const std::vector<Entry>& entries, int options = 0,
                                                 const std::string& owner = "") {
        auto list = std::make_unique<RestoreFileList>();
        for (const Entry& e : entries)
            list->AddRestoreFile(e.remote.c_str(), e.local.c_str(), false, false, e.time, e.isLocalRestore, e.fileSize,
                                 e.syncJob, e.renameDestination);
        list->restoreOptions = options;
        list->defaultOwner = owner.c_str();
        return list;
    }

    // Returns when the run has ended, so the counters and files can be checked straight away. The
    // counters describe the latest run, not the sum of runs.
    void Run(const std::vector<Entry>& entries, int options = 0, RestoreSyncOperation* op = nullptr,
             const std::string& owner = "") {
        task_->RunRestore(List(entries, options, owner), op);
    }

    // From now on the task writes its run log (in a folder of its own, out of
    // the counts of a fault-injecting seam on dir_).
    void UseLogger() {
        logger_.SetLogDirectory(logs_.Path().c_str());
        // Starting from the current settings keeps the disk, the clock and the retry count. The
        // task is replaced, so this belongs before the first run whose counters matter.
        RestoreTaskSettings settings = task_->Settings();
        settings.logger = &logger_;
        settings.bucketName = "bucket";
        task_ = std::make_unique<RestoreTask>(settings);
    }
    // Every operation line of the runs logged so far.
    std::string RunLines() {
        // The files are read straight from the folder, so the logger has to write out what it
        // holds first.
        logger_.FlushLogs();
        std::string all;
        for (const auto& item : std::filesystem::directory_iterator(logs_.Path())) {
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            if (item.path().filename().string().rfind("backup-", 0) == 0) all += ReadLocal(item.path().string());
        }
        return all;
    }

    // The order of these members matters. The clock comes first because the disk and the logger
    // are built with it, and the task comes last so that it is destroyed before the disk and the
    // logger it points to.
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    MemoryDisk disk_{clock_};
    KDTestTempDir dir_;
    KDTestTempDir logs_;
    KelvorLogger logger_{30, clock_};
    std::unique_ptr<RestoreTask> task_;
};

TEST_F(RestoreTaskTest, RestoresIntoNewFoldersWithTheOnlineTime) {
    // The file's time differs from the clock's 1700000000 and the entry gives none, so a matching
    // st_mtime can only come from the disk.
    disk_.AddFile("/docs/a.txt", "alpha", nullptr, 1600000000);
    Entry entry = Local("/docs/a.txt", "a.txt");
    entry.local = dir_.Path() + "/deep/er/a.txt";
    Run({entry});
    const std::string path = dir_.Path() + "/deep/er/a.txt";
    EXPECT_EQ(ReadLocal(path), "alpha");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(task_->Count(), 1);
    EXPECT_EQ(task_->ErrorCount(), 0);
    EXPECT_FALSE(task_->IsActive());
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

// Both entries map to the path "same". One read and a count of 1 show that the duplicate is
// dropped before its download, not overwritten later. Which of the two wins is not checked.
TEST_F(RestoreTaskTest, TwoEntriesWithOneDestinationRestoreOnce) {
    disk_.AddFile("/a", "one");
    disk_.AddFile("/b", "two");
    Run({Local("/a", "same"), Local("/b", "same")});
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 1);
    EXPECT_EQ(task_->Count(), 1);
}

TEST_F(RestoreTaskTest, NoOverwriteLeavesAnExistingDestinationAndItsSize) {
    disk_.AddFile("/a", "new content");
    disk_.AddFile("/b", "bb");
    WriteLocal(dir_.File("a"), "old");
    Run({Local("/a", "a"), Local("/b", "b")}, bfoNoOverwrite);
    EXPECT_EQ(ReadLocal(dir_.File("a")), "old");
    EXPECT_EQ(ReadLocal(dir_.File("b")), "bb");
    // Only the 2 bytes of "bb" remain in the total. The 11 bytes of "new content" must not count,
    // or the progress could never reach its end.
    EXPECT_EQ(task_->TotalBytes(), 2);
}

TEST_F(RestoreTaskTest, AFailedDownloadIsRepeatedFromTheStartAfterOneSecond) {
    // 300 KiB in pieces of 64 KiB makes four full pieces and one of 44 KiB. The third write fails
    // with 128 KiB already stored.
    disk_.AddFile("/big", std::string(300 * 1024, 'x'));
    disk_.SetReadChunk(64 * 1024);
    // The third piece of the first attempt cannot be written.
    FaultInjectingFileSystem faults(dir_.Path());
    faults.FailNth(FileCall::kWrite, 3, EIO);
    ScopedFileSystemCalls scope(faults);
    Run({Local("/big", "big")});
    EXPECT_EQ(ReadLocal(dir_.File("big")).size(), 300u * 1024);
    // The 128 KiB of the failed attempt must be taken back before the repeat. If they stayed
    // counted, the result would be 428 KiB.
    EXPECT_EQ(task_->BytesDone(), 300 * 1024);
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 2);
    ASSERT_FALSE(clock_->Sleeps().empty());
    EXPECT_EQ(clock_->Sleeps().back(), 1000);
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

TEST_F(RestoreTaskTest, ASyncEntryIsNotRetriedAndIsReportedSkipped) {
    disk_.AddFile("/a", "data");
    // Only one call fails, so a second attempt would succeed. The single read and the missing file
    // therefore prove that no second attempt was made.
    disk_.FailCalls(DiskCall::ReadFile, xHTTPBadResult, 1);
    RecordingSync sync;
    Entry entry = Local("/a", "a", 5);
    entry.syncJob = &sync;
    RestoreSyncOperation op;
    Run({entry}, 0, &op);
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 1);
    EXPECT_EQ(sync.skipped, std::vector<std::string>{dir_.File("a")});
    EXPECT_FALSE(std::filesystem::exists(dir_.File("a")));
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

TEST_F(RestoreTaskTest, AMissingSourceEndsItsEntryWithoutRetry) {
    disk_.AddFile("/b", "b");
    Run({Local("/gone", "gone"), Local("/b", "b")});
    // One read for each entry. If the missing file were retried like other failures, there would
    // be four reads for it and five in all.
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 2);
    EXPECT_EQ(task_->ErrorCount(), 1);
    EXPECT_EQ(ReadLocal(dir_.File("b")), "b");
}

TEST_F(RestoreTaskTest, ACancelMidFileRemovesTheTemporaryAndSkipsTheRest) {
    disk_.AddFile("/a", std::string(200 * 1024, 'a'));
    disk_.AddFile("/b", "b");
    disk_.SetReadChunk(1024);
    // The hook runs inside the task's own read, so the cancel arrives during the download without
    // a second thread or any timing.
    disk_.SetHook([&](DiskCall call, const std::string&) {
        if (call == DiskCall::ReadFile) task_->CancelCurrentOperation();
    });
    Run({Local("/a", "a"), Local("/b", "b")});
    EXPECT_FALSE(std::filesystem::exists(dir_.File("a")));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("b")));
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 1);
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
    EXPECT_FALSE(task_->IsActive());
}

// The hook throws a standard exception, not one of the disk's own error codes. The restore runs on
// its own thread, where an exception that escaped would end the whole process.
TEST_F(RestoreTaskTest, ADownloadFailingWithAnyExceptionLeavesNoTemporary) {
    disk_.AddFile("/a", std::string(200 * 1024, 'a'));
    disk_.SetReadChunk(1024);
    disk_.SetHook([&](DiskCall call, const std::string&) {
        if (call == DiskCall::ReadFile) throw std::runtime_error("injected read failure");
    });
    auto list = List({Local("/a", "a")});
    ASSERT_TRUE(task_->StartThreadedRestore(list));
    // The run has to end by itself first. Shutdown right after the start would cancel it, and the
    // failure might never happen.
    ASSERT_TRUE(Eventually([&] { return !task_->IsActive(); }));
    task_->Shutdown();
    EXPECT_GE(task_->ErrorCount(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("a")));
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

// Covers two reasons for a failed rename: an injected EIO that hits every attempt, and a real one,
// because a file cannot be renamed over a folder.
TEST_F(RestoreTaskTest, AFailedReplaceKeepsTheOldContent) {
    disk_.AddFile("/a", "new");
    disk_.AddFile("/d", "new");
    WriteLocal(dir_.File("a"), "old");
    std::filesystem::create_directories(dir_.File("d/inside"));
    FaultInjectingFileSystem faults(dir_.Path());
    faults.FailNth(FileCall::kRename, 1, EIO, FaultInjectingFileSystem::kAlways);
    {
        // The faults apply to this run only. The inner block removes them, so the second run meets
        // the real file system.
        ScopedFileSystemCalls scope(faults);
        Run({Local("/a", "a")});
    }
    EXPECT_EQ(ReadLocal(dir_.File("a")), "old");
    Run({Local("/d", "d")});
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("d/inside")));
    // Both runs have a failing entry, yet the count is 1, because each run starts its counters
    // again.
    EXPECT_EQ(task_->ErrorCount(), 1);
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

TEST_F(RestoreTaskTest, AFailedConflictRenameLeavesTheLocalFileAsItIs) {
    disk_.AddFile("/a", "theirs");
    WriteLocal(dir_.File("a"), "mine");
    RecordingSync sync;
    // The sync job refuses to move the local file aside. Going on would destroy the user's own
    // version, so the entry has to stop before its replace.
    sync.renameAnswer = false;
    Entry entry = Local("/a", "a", 5);
    entry.syncJob = &sync;
    entry.renameDestination = true;
    RestoreSyncOperation op;
    Run({entry}, 0, &op);
    EXPECT_EQ(ReadLocal(dir_.File("a")), "mine");
    EXPECT_TRUE(sync.cleared.empty());
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

TEST_F(RestoreTaskTest, AnOfflineAnswerMakesTheRunWaitBeforeTheEntry) {
    auto script = std::make_shared<HostScript>(*clock_);
    // The first probe gets a 503 and later ones fall back to 200, so the run is offline once and
    // then recovers.
    script->Queue(HostReply::Answer(503, "down"));
    script->SetFallback([](const HostCall&) { return HostReply::Answer(200, "OK"); });
    KelvorOnlineCheck online(script->MakeHost(script), clock_);
    RestoreTaskSettings settings;
    settings.disk = &disk_;
    settings.clock = clock_;
    settings.onlineCheck = &online;
    // The fixture's task has no online check, so this test builds its own. It is declared after
    // the check it points to and is therefore destroyed first.
    RestoreTask task(settings);
    disk_.AddFile("/a", "a");
    // Stays at -1 if the disk is never read, which makes the difference below too small and fails
    // the test.
    int64_t readAt = -1;
    disk_.SetHook([&](DiskCall call, const std::string&) {
        if (call == DiskCall::ReadFile) readAt = clock_->MonotonicMs();
    });
    const int64_t start = clock_->MonotonicMs();
    task.RunRestore(List({Local("/a", "a", 5)}), nullptr);
    EXPECT_EQ(ReadLocal(dir_.File("a")), "a");
    // The wait shows on the fake clock: at least one second passes between the start and the first
    // read.
    EXPECT_GE(readAt - start, 1000);
}

TEST_F(RestoreTaskTest, AFullDiskFailsTheEntryAndTheNextOneRuns) {
    disk_.AddFile("/a", std::string(100000, 'a'));
    disk_.AddFile("/b", "b");
    // Only the folder "full" lies on the full file system.
    std::filesystem::create_directories(dir_.File("full"));
    FaultInjectingFileSystem faults(dir_.File("full"));
    // The file of 100000 bytes crosses the limit of 1000 part way through its download, so a
    // partly written temporary has to be removed.
    faults.DiskFullAfter(1000);
    Entry onFull = Local("/a", "a");
    onFull.local = dir_.File("full/a");
    {
        ScopedFileSystemCalls scope(faults);
        Run({onFull, Local("/b", "b")});
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.File("full/a")));
    EXPECT_EQ(task_->ErrorCount(), 1);
    EXPECT_EQ(ReadLocal(dir_.File("b")), "b");
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

// Joining "/docs" and "a" without a separator would give "/docsa", a file that does not exist. The
// task must add the missing '/' itself.
TEST_F(RestoreTaskTest, ARemoteFolderWithoutItsSeparatorStillNamesTheFile) {
    disk_.AddFile("/docs/a", "a");
    // As a front end may send it: the folder text without its '/'.
    const std::string text =
        "<value><restoreFileList><restoreFiles><file remotePath='0' remoteFileName='a' "
        "localPath='1' localFileName='a' /></restoreFiles><strings><s>/docs</s><s>" +
        dir_.Path() + "/</s></strings></restoreFileList></value>";
    KXMLDoc document;
    ASSERT_EQ(document.ParseDocument(text.c_str(), false), 1);
    auto list = std::make_unique<RestoreFileList>();
    list->DeserializeFrom(document.GetRootElement());
    // Guards the premise of the test. If reading the document added the '/', the restore below
    // would prove nothing.
    ASSERT_STREQ(list->GetAt(0)->remoteDir, "/docs");
    task_->RunRestore(std::move(list), nullptr);
    EXPECT_EQ(ReadLocal(dir_.File("a")), "a");
}

TEST_F(RestoreTaskTest, AThreadedRestoreEndsIdleAfterShutdown) {
    disk_.AddFile("/a", "a");
    auto list = List({Local("/a", "a", 5)});
    ASSERT_TRUE(task_->StartThreadedRestore(list));
    // A successful start takes the list and leaves the caller's pointer empty. A refused start, as
    // for the second list, leaves it with the caller.
    EXPECT_FALSE(list);
    auto second = std::make_unique<RestoreFileList>();
    EXPECT_FALSE(task_->StartThreadedRestore(second));
    EXPECT_TRUE(second);
    task_->Shutdown();
    EXPECT_FALSE(task_->IsActive());
}

TEST_F(RestoreTaskTest, FailedEntriesAreCounted) {
    std::vector<Entry> entries;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f" + std::to_string(i);
        // f0, f1 and f2 are not on the disk, so three entries fail and seven succeed. Count covers
        // the successes only.
        if (i >= 3) disk_.AddFile("/" + name, name);
        entries.push_back(Local("/" + name, name));
    }
    Run(entries);
    EXPECT_EQ(task_->ErrorCount(), 3);
    EXPECT_EQ(task_->Count(), 7);
}

// The first owner is not a number and the second has a part too many. The entry itself is sound,
// so the missing file shows that the owner is checked before anything is put in place.
TEST_F(RestoreTaskTest, AMalformedDefaultOwnerEndsTheRunIdle) {
    for (const char* owner : {"x", "1:2:3"}) {
        disk_.AddFile("/a", "a");
        Run({Local("/a", "a")}, 0, nullptr, owner);
        EXPECT_FALSE(task_->IsActive()) << owner;
        EXPECT_FALSE(std::filesystem::exists(dir_.File("a"))) << owner;
    }
}

// Each spelling leads to "a" in the temporary folder once resolved. The task has to reject such a
// path as it stands, not tidy it up and restore anyway.
TEST_F(RestoreTaskTest, DestinationsThatNameAnotherFileFail) {
    disk_.AddFile("/a", "a");
    for (const std::string& dir : {dir_.Path() + "/x/../", dir_.Path() + "//", dir_.Path() + "/./"}) {
        Entry entry = Local("/a", "a");
        entry.local = dir + "a";
        Run({entry});
        EXPECT_EQ(task_->ErrorCount(), 1) << dir;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.File("a")));
}

TEST_F(RestoreTaskTest, CopiesInsideTheDiskMakeTheFolderOnceAndRetry) {
    disk_.AddFile("/src/a", "a");
    disk_.AddFile("/src/b", "b");
    // The copy of b fails three times and succeeds on the last attempt allowed. With the one call
    // for a, that makes five CopyMovePath calls and no error.
    disk_.FailCalls(DiskCall::CopyMovePath, xHTTPBadResult, 3, "/src/b");
    Run({Copy("/src/a", "/to/deep/a"), Copy("/src/b", "/to/deep/b")});
    EXPECT_EQ(disk_.FileData("/to/deep/a"), "a");
    EXPECT_EQ(disk_.FileData("/to/deep/b"), "b");
    // One call for "/to" and one for "/to/deep". The second entry finds the folder already made;
    // creating it again for each entry would give four calls.
    EXPECT_EQ(disk_.CallCount(DiskCall::CreateDirectory), 2);
    EXPECT_EQ(disk_.CallCount(DiskCall::CopyMovePath), 5);
    EXPECT_EQ(task_->ErrorCount(), 0);
}

// Guards the cost of dropping duplicates as well as its result. Comparing each entry with every
// other would take about five billion steps.
TEST_F(RestoreTaskTest, AHundredThousandEntriesForOneDestinationRestoreOnce) {
    constexpr int kEntries = 100000;
    std::vector<Entry> entries;
    entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        const std::string remote = "/src/f" + std::to_string(i);
        disk_.AddFile(remote, std::to_string(i));
        entries.push_back(Local(remote, "same"));
    }
    Run(entries);
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 1);
    // The entries share the folder "/src", so one listing has to serve them all.
    EXPECT_EQ(disk_.CallCount(DiskCall::GetDirectoryListing), 1);
    EXPECT_EQ(task_->Count(), 1);
    EXPECT_EQ(task_->ErrorCount(), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_.File("same")));
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

TEST_F(RestoreTaskTest, AListingFailingEveryAttemptLeavesTheListsTimeAndSize) {
    disk_.AddFile("/docs/a", "four", nullptr, 1600000000);
    // Without a count the fault hits every listing, so neither time nor size can come from there.
    // The list's time of 1650000000 differs from the disk's 1600000000, which shows which one was
    // used.
    disk_.FailCalls(DiskCall::GetDirectoryListing, xHTTPBadResult);
    RecordingSync sync;
    Entry entry = Local("/docs/a", "a", 1650000000);
    entry.fileSize = -1;
    entry.syncJob = &sync;
    RestoreSyncOperation op;
    Run({entry}, 0, &op);
    EXPECT_EQ(disk_.CallCount(DiskCall::GetDirectoryListing), 4) << "retryCount + 1 attempts";
    EXPECT_EQ(ReadLocal(dir_.File("a")), "four");
    struct stat st {};
    ASSERT_EQ(::stat(dir_.File("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1650000000);
    // The unknown size is the size restored once the file is there.
    EXPECT_EQ(sync.saved, std::vector<std::string>{dir_.File("a") + "@1650000000/4"});
    // An unknown size adds nothing to the total, while BytesDone counts the 4 bytes that really
    // arrived. Done can therefore exceed the total in such a run.
    EXPECT_EQ(task_->TotalBytes(), 0);
    EXPECT_EQ(task_->BytesDone(), 4);
}

// One entry is skipped and one is a copy inside the disk, two paths that adjust the totals without
// a download. Treating -1 as a number would move them by one each time, so zero shows that both
// paths leave it out.
TEST_F(RestoreTaskTest, ASizeOfMinusOneNeverCountsInTheProgress) {
    disk_.AddFile("/a", "aa");
    disk_.AddFile("/src/c", "ccc");
    disk_.FailCalls(DiskCall::GetDirectoryListing, xHTTPBadResult);
    WriteLocal(dir_.File("a"), "old");
    Entry kept = Local("/a", "a", 5);
    kept.fileSize = -1;
    Entry copy = Copy("/src/c", "/to/c");
    copy.fileSize = -1;
    Run({kept, copy}, bfoNoOverwrite);
    EXPECT_EQ(ReadLocal(dir_.File("a")), "old");
    EXPECT_EQ(disk_.FileData("/to/c"), "ccc");
    EXPECT_EQ(task_->TotalBytes(), 0);
    EXPECT_EQ(task_->BytesDone(), 0);
    // Only the copy counts as done; the kept file was skipped, not restored.
    EXPECT_EQ(task_->Count(), 1);
}

TEST_F(RestoreTaskTest, AReadOnlyFileSystemFailsItsEntriesAndTheNextOneRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a read-only file system needs root";
    // A local variable is destroyed before the fixture's members, so the mount is gone when dir_
    // removes its folder.
    ReadOnlyMount readOnly(dir_.File("ro"));
    if (!readOnly.Mounted()) GTEST_SKIP() << "mounts are not allowed here";
    disk_.AddFile("/a", "a");
    disk_.AddFile("/b", "b");
    Entry inFolder = Local("/a", "a");
    inFolder.local = dir_.File("ro/a");
    // This entry fails earlier than the first one: its folder "new" cannot be made, while the
    // other fails on creating a file in an existing folder.
    Entry inNewFolder = Local("/a", "a");
    inNewFolder.local = dir_.File("ro/new/a");
    Run({inFolder, inNewFolder, Local("/b", "b")});
    EXPECT_EQ(task_->ErrorCount(), 2);
    EXPECT_EQ(task_->Count(), 1);
    EXPECT_EQ(ReadLocal(dir_.File("b")), "b");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.File("ro")));
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

// Each download replaces its destination durably, alone (its own fsync) or
// beside others (one sync of their file system): its data reach the disk
// before the rename, and its folder is synced after it.
TEST_F(RestoreTaskTest, EachFileReachesTheDiskBeforeItsRenameAndItsFolderAfter) {
    for (const int files : {1, 3}) {
        std::vector<Entry> entries;
        for (int i = 0; i < files; ++i) {
            // The name includes the number of files, as in "f3-1", so the second round meets no
            // files of the first.
            const std::string name = "f" + std::to_string(files) + "-" + std::to_string(i);
            disk_.AddFile("/" + name, "new content of " + name);
            // The second file of three has no old version, so creating a destination is covered
            // beside replacing one.
            if (i != 1) WriteLocal(dir_.File(name), "old " + name);
            entries.push_back(Local("/" + name, name, 5));
        }
        FaultInjectingFileSystem calls(dir_.Path());
        calls.RecordCalls();
        {
            ScopedFileSystemCalls scope(calls);
            Run(entries);
        }
        for (const Entry& entry : entries) {
            // An empty answer means that the recorded calls kept the order of syncs and rename;
            // any other text names the fault.
            EXPECT_EQ(DurableReplaceFault(calls.Recorded(), entry.local), "") << files << " files";
            EXPECT_EQ(ReadLocal(entry.local), "new content of " + entry.remote.substr(1));
        }
        EXPECT_EQ(task_->Count(), files);
        EXPECT_EQ(Temporaries(dir_.Path()), 0);
    }
}

// The rename replaces the destination's name only: another hard link to the
// old file keeps the old content, and a folder in the way stays a folder.
TEST_F(RestoreTaskTest, AHardLinkedDestinationIsReplacedByNameAndAFolderStays) {
    disk_.AddFile("/a", "new");
    disk_.AddFile("/d", "new");
    WriteLocal(dir_.File("a"), "old");
    // Both names now share one file. Writing into "a" in place would change "other" too; only a
    // rename over the name leaves it alone.
    ASSERT_EQ(::link(dir_.File("a").c_str(), dir_.File("other").c_str()), 0);
    std::filesystem::create_directories(dir_.File("d/inside"));
    Run({Local("/a", "a", 5), Local("/d", "d", 5)});
    EXPECT_EQ(ReadLocal(dir_.File("a")), "new");
    EXPECT_EQ(ReadLocal(dir_.File("other")), "old");
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("d/inside")));
    EXPECT_EQ(task_->Count(), 1);
    EXPECT_EQ(task_->ErrorCount(), 1);
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

// A failed sync of the data keeps the old file; a failed sync of the folder
// leaves the new one in place but fails the entry, which a sync run then does
// not record.
TEST_F(RestoreTaskTest, AFailedSyncFailsTheEntry) {
    const struct {
        unsigned nth;  // the sync call that fails: 1 the file's, 2 the folder's
        const char* left;
    } cases[] = {{1, "old"}, {2, "new"}};
    for (const auto& c : cases) {
        for (const bool sync : {false, true}) {
            SCOPED_TRACE(std::to_string(c.nth) + (sync ? " sync" : " restore"));
            disk_.AddFile("/a", "new");
            WriteLocal(dir_.File("a"), "old");
            RecordingSync job;
            Entry entry = Local("/a", "a", 5);
            if (sync) entry.syncJob = &job;
            RestoreSyncOperation op;
            FaultInjectingFileSystem faults(dir_.Path());
            // Only one sync call fails, so a repeated attempt would succeed. The count of 0 below
            // shows that a failed sync is final even for a plain restore with retries left.
            faults.FailNth(FileCall::kSync, c.nth, EIO);
            {
                ScopedFileSystemCalls scope(faults);
                Run({entry}, 0, sync ? &op : nullptr);
            }
            EXPECT_EQ(ReadLocal(dir_.File("a")), c.left);
            EXPECT_EQ(task_->ErrorCount(), 1);
            EXPECT_EQ(task_->Count(), 0);
            // A failed file sync comes before the rename, so nothing is counted. After a failed
            // folder sync the 3 bytes of "new" are already in place and stay counted.
            EXPECT_EQ(task_->BytesDone(), c.nth == 1 ? 0 : 3);
            // Recording the file would tell the sync job that it is safely stored, and a later run
            // might not fetch it again.
            EXPECT_TRUE(job.saved.empty());
            EXPECT_EQ(job.skipped.size(), sync ? 1u : 0u);
            EXPECT_EQ(Temporaries(dir_.Path()), 0);
        }
    }
}

// Files downloaded before a cancel are whole: they still go into place.
TEST_F(RestoreTaskTest, ACancelStillPutsTheFilesAlreadyDownloadedIntoPlace) {
    disk_.AddFile("/a", "a");
    disk_.AddFile("/b", std::string(200 * 1024, 'b'));
    disk_.SetReadChunk(1024);
    disk_.SetHook([&](DiskCall call, const std::string& path) {
        // The path check lets the download of "/a" finish. The cancel comes during "/b", when the
        // first file may still be waiting for its rename.
        if (call == DiskCall::ReadFile && path == "/b") task_->CancelCurrentOperation();
    });
    Run({Local("/a", "a", 5), Local("/b", "b", 5)});
    EXPECT_EQ(ReadLocal(dir_.File("a")), "a");
    EXPECT_FALSE(std::filesystem::exists(dir_.File("b")));
    EXPECT_EQ(task_->Count(), 1);
    EXPECT_EQ(Temporaries(dir_.Path()), 0);
}

// "Could not tell" is not "absent": with the no-overwrite option an entry
// whose destination cannot be looked up fails, logged with the failure's
// code, and nothing is overwritten; the next entry runs.
TEST_F(RestoreTaskTest, NoOverwriteFailsAnEntryWhoseDestinationCannotBeCheckedAndOverwritesNothing) {
    UseLogger();
    // A copy inside the disk: the lookup fails on every attempt.
    disk_.AddFile("/src/a", "a");
    disk_.AddFile("/src/b", "b");
    disk_.AddFile("/to/a", "old");
    // A count of -1 makes the lookup fail for good, but only for "/to/a", so the second entry can
    // still be checked and copied.
    disk_.FailCalls(DiskCall::GetDirectoryEntry, xHTTPBadResult, -1, "/to/a");
    Run({Copy("/src/a", "/to/a"), Copy("/src/b", "/to/b")}, bfoNoOverwrite);
    EXPECT_EQ(disk_.FileData("/to/a"), "old");
    EXPECT_EQ(disk_.FileData("/to/b"), "b");
    EXPECT_EQ(task_->ErrorCount(), 1);
    EXPECT_EQ(task_->Count(), 1);
    // The one copy is that of b. A second call would mean that the failed lookup was taken as
    // proof that nothing is there.
    EXPECT_EQ(disk_.CallCount(DiskCall::CopyMovePath), 1);
    const std::vector<std::string> calls = disk_.CallLog();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetDirectoryEntry /to/a"), 4) << "retryCount + 1 attempts";
    std::string lines = RunLines();
    EXPECT_NE(lines.find("/to/a"), std::string::npos) << lines;
    EXPECT_NE(lines.find("xHTTPBadResult"), std::string::npos) << lines;

    // A local restore: the destination's status cannot be read once.
    disk_.ClearFaults();
    disk_.AddFile("/a", "new");
    disk_.AddFile("/b", "b");
    WriteLocal(dir_.File("a"), "old");
    FaultInjectingFileSystem faults(dir_.Path());
    // The first status call under dir_ belongs to the first entry. EACCES says that the file could
    // not be examined, unlike ENOENT, which would say that it is absent.
    faults.FailNth(FileCall::kStat, 1, EACCES);
    {
        ScopedFileSystemCalls scope(faults);
        Run({Local("/a", "a", 5), Local("/b", "b", 5)}, bfoNoOverwrite);
    }
    EXPECT_EQ(ReadLocal(dir_.File("a")), "old");
    EXPECT_EQ(ReadLocal(dir_.File("b")), "b");
    EXPECT_EQ(task_->ErrorCount(), 1);
    EXPECT_EQ(task_->Count(), 1);
    lines = RunLines();
    EXPECT_NE(lines.find(dir_.File("a")), std::string::npos) << lines;
    EXPECT_NE(lines.find("xFileReadFailed"), std::string::npos) << lines;
}

// A folder that could not be made for a copy is reported with what failed.
TEST_F(RestoreTaskTest, AFolderThatCannotBeMadeIsReportedWithWhatFailed) {
    disk_.AddFile("/src/a", "a");
    disk_.FailCalls(DiskCall::CreateDirectory, xAccessDenied);
    ScopedHookRecorder recorder;
    Run({Copy("/src/a", "/to/a")});
    std::string reported;
    // Gathers only the lines about this folder. If none was reported, the string stays empty and
    // the check below fails as well.
    for (const std::string& line : recorder.hooks->lines)
        if (line.find("Restore: Failed to get directory listing for: /to") != std::string::npos) reported += line;
    EXPECT_NE(reported.find("creating it failed: xAccessDenied"), std::string::npos) << reported;
    EXPECT_EQ(task_->ErrorCount(), 1);
}

// An entry without a time whose online time cannot be read fails (after the
// retries) rather than taking the time of the restore, which a sync run
// would record as the file's own.
TEST_F(RestoreTaskTest, AnOnlineTimeThatCannotBeReadFailsTheEntry) {
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync" : "restore");
        // The faults and the call log outlast a run. Without clearing them, the sync pass would
        // count the four lookups of the first pass too and find five.
        disk_.ClearFaults();
        disk_.ClearCallLog();
        disk_.AddFile("/a", "new", nullptr, 1600000000);
        WriteLocal(dir_.File("a"), "old");
        disk_.FailCalls(DiskCall::GetDirectoryListing, xHTTPBadResult);
        // The listing and the single lookup both have to fail, because the task can take the time
        // from either.
        disk_.FailCalls(DiskCall::GetDirectoryEntry, xHTTPBadResult);
        RecordingSync job;
        Entry entry = Local("/a", "a", 0);
        if (sync) entry.syncJob = &job;
        RestoreSyncOperation op;
        Run({entry}, 0, sync ? &op : nullptr);
        EXPECT_EQ(ReadLocal(dir_.File("a")), "old");
        EXPECT_EQ(task_->ErrorCount(), 1);
        EXPECT_EQ(disk_.CallCount(DiskCall::GetDirectoryEntry), sync ? 1 : 4) << "one per attempt";
        EXPECT_TRUE(job.saved.empty());
        EXPECT_EQ(job.skipped.size(), sync ? 1u : 0u);
        EXPECT_EQ(Temporaries(dir_.Path()), 0);
    }
}

// The network never comes back: only a cancel ends the wait before an entry.
class RestoreOfflineTest : public RestoreTaskTest {
protected:
    // The base class has already built a task without an online check; this one replaces it.
    RestoreOfflineTest() {
        script_->SetFallback([](const HostCall&) { return HostReply::Answer(503, "down"); });
        RestoreTaskSettings settings;
        settings.disk = &disk_;
        settings.clock = clock_;
        settings.onlineCheck = &online_;
        task_ = std::make_unique<RestoreTask>(settings);
        disk_.AddFile("/a", "a");
    }

    // Declared before online_, whose initialiser uses it.
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*clock_);
    KelvorOnlineCheck online_{script_->MakeHost(script_), clock_};
};

TEST_F(RestoreOfflineTest, ACancelRightAfterAThreadedStartIsKept) {
    auto list = List({Local("/a", "a", 5)});
    ASSERT_TRUE(task_->StartThreadedRestore(list));
    // The cancel may arrive before the new thread has begun its run. If the start of the run
    // cleared it, the wait for the network would have no end and Shutdown would hang.
    task_->Shutdown();
    EXPECT_FALSE(task_->IsActive());
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("a")));
}

TEST_F(RestoreOfflineTest, ACancelledSyncOperationEndsTheWait) {
    RestoreSyncOperation op;
    // The cancel comes from the sync operation and is set before the run starts. Run works on this
    // thread, so a wait that looked only at the task's own cancel would never return.
    op.abortFlag = 1;
    Run({Local("/a", "a", 5)}, 0, &op);
    EXPECT_FALSE(task_->IsActive());
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 0);
}

}  // namespace

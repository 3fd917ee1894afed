// The sync manager's queue: the merge rules, routing a change to its folder,
// the pace of the thread, cancels and shut-downs, reconfiguration and the
// deletion of a folder's sync database. Runs go through a recording run; a
// real run on the in-memory disk shows an upload waiting out a network drop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncDB.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "diskcore/OperationReport.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/DebugLogFixture.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

using namespace std::chrono_literals;

// One run as the recording run saw it.
struct RunRecord {
    std::string folder;      // the operation's "directoryName"
    std::string remotePath;  // its change's online-disk folder, "" for a whole-folder sync
    bool fullResync;
    int64_t startMs;  // the manager's clock when the run began
};

// Records every run; a test may add what a run does (block, throw, wait).
class RecordingRun {
public:
    // Called on the manager's thread. The record is made under the lock, but the action runs after
    // it is released: an action may block until the test lets it go, and the test calls Runs() and
    // WaitForRuns() meanwhile.
    void operator()(SyncManager& manager, QueuedSyncOperation& operation, int64_t now) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            const SyncFileSystemEvent* event = operation.Event();
            runs_.push_back({operation.Folder().directoryName.Get().GetString(),
                             event ? event->remotePath.GetString() : "", operation.fullResync, now});
            changed_.notify_all();
        }
        if (action) action(manager, operation);
    }
    std::vector<RunRecord> Runs() {
        std::lock_guard<std::mutex> guard(lock_);
        return runs_;
    }
    // Counts all runs since the start, not new ones, so a run that was recorded before the call is
    // found at once. The 20 seconds are real time, a limit for a run that does not come.
    bool WaitForRuns(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, 20s, [&] { return runs_.size() >= count; });
    }

    std::function<void(SyncManager&, QueuedSyncOperation&)> action;  // set before the thread runs

private:
    std::mutex lock_;                  // guards runs_
    std::condition_variable changed_;  // signalled at each run
    std::vector<RunRecord> runs_;      // in order
};

// Two sync folders and a manager whose threads sleep on a clock that the test moves. A typical
// test calls Started(), posts changes, moves the clock by the 30 seconds before the first run,
// waits for the recorded run, and then waits until both threads sleep again before it moves the
// clock once more.
class SyncQueueTest : public DebugLogTest {
protected:
    SyncQueueTest() {
        docs_ = dir_.Path() + "/docs";
        other_ = dir_.Path() + "/other";
        std::filesystem::create_directories(docs_);
        std::filesystem::create_directories(other_);
        // One folder is configured with trailing slashes and the other without, so both spellings
        // go through routing. Expectations on the first one have to include the slash.
        bucket_.AddFolder(docs_ + "/", "/docs/");
        bucket_.AddFolder(other_, "/other");
        settings_.bucketName.Set("sync-queue-bucket");
        disk_.SetInitialConfiguration(&settings_, nullptr, nullptr);
    }
    // The manager holds pointers to the bucket and the disk, and its thread calls run_, so it is
    // stopped and destroyed before the disk shuts down.
    ~SyncQueueTest() override {
        if (manager_) manager_->Shutdown();
        manager_.reset();
        disk_.Shutdown();
    }

    // Built at the first call and not in the constructor, so a test can still change the bucket's
    // settings or set run_.action before a thread exists.
    SyncManager& Manager() {
        if (!manager_) {
            SyncManagerParts parts;
            parts.clock = clock_;
            parts.onlineCheck = &onlineCheck_;
            parts.run = [this](SyncManager& manager, QueuedSyncOperation& operation) {
                run_(manager, operation, clock_->NowMs());
            };
            manager_ = std::make_unique<SyncManager>(&bucket_, &disk_, parts);
        }
        return *manager_;
    }
    // Started, with the thread asleep before its first look.
    SyncManager& Started() {
        Manager().Startup();
        // Two sleepers are the manager's two threads, the one for the queue and the watchdog. If
        // the clock moved before they slept, their waits would start from the later time and the
        // expected moments would shift.
        EXPECT_TRUE(clock_->WaitForSleepers(2));
        return *manager_;
    }

    // A change on the online disk, as the cloud-side monitor builds it.
    std::unique_ptr<SyncFileSystemEvent> Remote(const std::string& path, FileSystemOperation operation = fsoModified,
                                                const std::string& former = "") {
        // A path that starts with "/docs" gets the base of the first folder and any other path
        // that of the second, even one that lies in neither.
        const bool docs = path.rfind("/docs", 0) == 0;
        const std::string local = docs ? docs_ : other_;
        const char* base = docs ? "/docs" : "/other";
        auto event = std::make_unique<SyncFileSystemEvent>(1, false, fseFile, operation, path.c_str(), fcsRemote,
                                                           local.c_str(), base);
        if (!former.empty()) event->SetOriginalEntityPaths(former.c_str(), fcsRemote, local.c_str(), base);
        return event;
    }
    // The bucket's settings without the folder "other", as a reconfiguration brings them.
    std::unique_ptr<BucketConfig> WithoutOtherFolder() {
        auto next = std::make_unique<BucketConfig>(*bucket_.GetBucketConfig(), false);
        // The owner is set by hand on the new settings, to the same global configuration as that
        // of the bucket.
        next->owner = &bucket_.Global();
        // The walk allows a folder to be taken out while it goes on. Remove() takes the folder out
        // of the list and the delete after it frees it.
        for (BackupDirectoryConfig* folder : next->syncConfig.RemovalWalk()) {
            if (folder->directoryName.Get() != other_.c_str()) continue;
            next->syncConfig.Remove(folder);
            delete folder;
        }
        return next;
    }
    // The queue in its order, as text that can be compared at a glance: the remote folder for a
    // change, "all " and the local folder for a whole-folder sync.
    std::vector<std::string> QueuedRemotePaths() {
        std::vector<std::string> paths;
        for (const SyncQueueEntry& entry : Manager().QueuedOperations())
            paths.push_back(entry.hasEvent ? entry.remotePath.GetString() : "all " + std::string(entry.folder));
        return paths;
    }

    KDTestTempDir dir_;
    std::string docs_, other_;
    SyncTestBucket bucket_{1};
    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>();
    // In this mode a sleep moves the clock itself, so the online check's own pauses cost no real
    // time, unlike sleeps on clock_, which last until the test moves it.
    std::shared_ptr<KDFakeClock> onlineClock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*onlineClock_);
    // Built from the script and the clock declared above it, and used by the disk below. Members
    // are created in the order of their declaration, so these lines must not be swapped.
    KelvorOnlineCheck onlineCheck_{script_->MakeHost(script_), onlineClock_};
    // The disk's own threads sleep on a clock nobody moves.
    std::shared_ptr<KDFakeClock> diskClock_ = std::make_shared<KDFakeClock>();
    MemoryStorageRequest store_;
    BucketConfig settings_;
    TestFormatDisk disk_{store_, dir_.Path() + "/cache/", diskClock_, &onlineCheck_};
    RecordingRun run_;
    // Last, so it would be destroyed first even without the explicit reset: it uses most of the
    // members above.
    std::unique_ptr<SyncManager> manager_;
};

TEST_F(SyncQueueTest, ARepeatOfTheLastChangeIsDroppedAndATailXYXReceivingYEndsXY) {
    SyncManager& manager = Started();
    manager.SyncElement(Remote("/docs/a/x"));
    // A change to a file is queued as a sync of the folder that holds it, so x and y both stand
    // for "/docs/a" and the second adds nothing.
    manager.SyncElement(Remote("/docs/a/y"));  // the same folder change as the last
    EXPECT_EQ(QueuedRemotePaths(), (std::vector<std::string>{"/docs/a"}));
    manager.SyncElement(Remote("/docs/b/x"));
    manager.SyncElement(Remote("/docs/a/x"));
    EXPECT_EQ(QueuedRemotePaths(), (std::vector<std::string>{"/docs/a", "/docs/b", "/docs/a"}));
    // The queue ends in a, b, a and now receives b. Instead of growing to a, b, a, b it loses the
    // last a and does not add b: the a and b that remain have yet to run and will cover the newer
    // changes.
    manager.SyncElement(Remote("/docs/b/z"));
    EXPECT_EQ(QueuedRemotePaths(), (std::vector<std::string>{"/docs/a", "/docs/b"}));
}

TEST_F(SyncQueueTest, ARenameBetweenTwoFoldersQueuesBothWithinOneFolderOne) {
    SyncManager& manager = Started();
    // A move affects the folder that gained the item and the one that lost it. The new one is
    // queued first.
    manager.SyncElement(Remote("/docs/new/x", fsoMoved, "/docs/old/x"));
    EXPECT_EQ(QueuedRemotePaths(), (std::vector<std::string>{"/docs/new", "/docs/old"}));
    // Old and new name share the folder "/other/p", so one entry is enough.
    manager.SyncElement(Remote("/other/p/renamed", fsoMoved, "/other/p/name"));
    EXPECT_EQ(QueuedRemotePaths(), (std::vector<std::string>{"/docs/new", "/docs/old", "/other/p"}));
    // The old folder is queued even when the new one repeats the last request.
    manager.SyncElement(Remote("/other/p/again", fsoMoved, "/other/q/again"));
    EXPECT_EQ(QueuedRemotePaths(), (std::vector<std::string>{"/docs/new", "/docs/old", "/other/p", "/other/q"}));
}

TEST_F(SyncQueueTest, WholeFolderSyncsNeverMergeAndSyncAllFoldersTwiceQueuesEveryFolderTwice) {
    SyncManager& manager = Started();
    manager.SyncAllFolders(false);
    manager.SyncAllFolders(true);
    // A change to the base itself is queued as the base, not as its parent, which would lie
    // outside the folder. It does not merge with the whole-folder sync of the same folder before
    // it; the second one repeats a change and is dropped.
    manager.SyncElement(Remote("/other"));
    manager.SyncElement(Remote("/other"));
    const std::string all = "all " + docs_ + "/", allOther = "all " + other_;
    EXPECT_EQ(QueuedRemotePaths(), (std::vector<std::string>{all, allOther, all, allOther, "/other"}));
    const auto entries = manager.QueuedOperations();
    // Entries 0 and 2 are the same folder without and with a full resync; merging them would lose
    // one of the two requests.
    EXPECT_FALSE(entries[0].fullResync);
    EXPECT_TRUE(entries[2].fullResync);
}

TEST_F(SyncQueueTest, AChangeReachesOnlyTheFolderHoldingItByWholeComponents) {
    const struct {
        const char* remote;
        const char* queued;  // null: nothing queued
    } cases[] = {
        {"/docs/x", "/docs"},
        {"/docs/sub/x", "/docs/sub"},
        {"/docs2/x", nullptr},
        {"/doc", nullptr},
        {"/elsewhere/x", nullptr},
        {"/docs/../other/x", nullptr},  // not canonical: never routed
        {"", nullptr},
    };
    SyncManager& manager = Started();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        // The restart empties the queue, so each case is judged on its own entry.
        Manager().Shutdown();
        manager.Startup();
        // Built by hand instead of with Remote(), so that foreign paths too carry the base of
        // "docs". The choice of the folder then has to come from the path: "/docs2/x" starts with
        // the same letters but has another first component.
        auto event = std::make_unique<SyncFileSystemEvent>(1, false, fseFile, fsoModified, c.remote, fcsRemote,
                                                           docs_.c_str(), "/docs");
        manager.SyncElement(std::move(event));
        const auto queued = manager.QueuedOperations();
        if (c.queued == nullptr) {
            EXPECT_TRUE(queued.empty());
            continue;
        }
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].folder, (docs_ + "/").c_str());
        EXPECT_EQ(queued[0].remotePath, c.queued);
    }
}

TEST_F(SyncQueueTest, AFolderWhoseBasePathIsTheRootTakesEveryChange) {
    SyncTestBucket root(1);
    // With "/" as base there is no prefix to take off, so the remote path is appended whole to the
    // local folder: "/a" becomes docs_ + "/a". The folder of "/top" is the root, which appears as
    // an empty remote path and as the local folder itself.
    root.AddFolder(docs_, "/");
    SyncManager manager(&root, &disk_, SyncManagerParts{clock_, &onlineCheck_, nullptr});
    manager.Startup();
    manager.SyncElement(
        std::make_unique<SyncFileSystemEvent>(1, false, fseFile, fsoModified, "/a/b", fcsRemote, docs_.c_str(), ""));
    manager.SyncElement(
        std::make_unique<SyncFileSystemEvent>(1, false, fseFile, fsoMoved, "/top", fcsRemote, docs_.c_str(), ""));
    // Nobody moves the clock in this test, so no run takes an entry before the queue is read.
    const auto queued = manager.QueuedOperations();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].remotePath, "/a");
    EXPECT_EQ(queued[0].localPath, (docs_ + "/a").c_str());
    EXPECT_EQ(queued[1].remotePath, "");
    EXPECT_EQ(queued[1].localPath, docs_.c_str());
    manager.Shutdown();
}

TEST_F(SyncQueueTest, TheFirstRunStarts30sAfterStartupAndTheNext5sAfterThePreviousEnded) {
    const int64_t start = clock_->NowMs();
    SyncManager& manager = Started();
    manager.SyncElement(Remote("/docs/a/x"));
    manager.SyncElement(Remote("/other/b"));
    // One millisecond short of the delay nothing may have run; the next one completes 30 seconds
    // and starts the run.
    ASSERT_TRUE(clock_->RunForMs(29'999));
    EXPECT_TRUE(run_.Runs().empty());
    ASSERT_TRUE(clock_->RunForMs(1));
    ASSERT_TRUE(run_.WaitForRuns(1));
    // The pause of 5 seconds counts from the end of a run, so the clock may move on only when the
    // thread sleeps again. The recorded run takes no time on this clock, which is why the two
    // starts are exactly 5,000 ms apart.
    ASSERT_TRUE(clock_->WaitForSleepers(2));  // the run ended: both threads asleep
    ASSERT_TRUE(clock_->RunForMs(4'999));
    EXPECT_EQ(run_.Runs().size(), 1u);
    ASSERT_TRUE(clock_->RunForMs(1));
    ASSERT_TRUE(run_.WaitForRuns(2));
    const auto runs = run_.Runs();
    EXPECT_EQ(runs[0].startMs - start, 30'000);
    EXPECT_EQ(runs[0].remotePath, "/docs/a");
    EXPECT_EQ(runs[1].startMs - runs[0].startMs, 5'000);
    EXPECT_EQ(runs[1].remotePath, "/other");
}

TEST_F(SyncQueueTest, WithSyncDisabledQueuedOperationsAreDeletedUnrunAtTheQueuesPace) {
    // Set before the manager starts, so the first look at the queue already finds sync switched
    // off.
    bucket_.Global().enableSync.Set(false);
    SyncManager& manager = Started();
    manager.SyncAllFolders(false);
    manager.SyncElement(Remote("/docs/a/x"));
    // Two whole-folder syncs and one change. Each look removes one entry, at 30, 35 and 40
    // seconds, so the count goes 3, 2, 1, 0 without a run.
    ASSERT_EQ(manager.QueuedOperations().size(), 3u);
    ASSERT_TRUE(clock_->RunForMs(30'000));
    ASSERT_TRUE(clock_->WaitForSleepers(2));
    EXPECT_EQ(manager.QueuedOperations().size(), 2u);
    ASSERT_TRUE(clock_->RunForMs(5'000));
    ASSERT_TRUE(clock_->WaitForSleepers(2));
    EXPECT_EQ(manager.QueuedOperations().size(), 1u);
    ASSERT_TRUE(clock_->RunForMs(5'000));
    ASSERT_TRUE(clock_->WaitForSleepers(2));
    EXPECT_TRUE(manager.QueuedOperations().empty());
    EXPECT_TRUE(run_.Runs().empty());
}

TEST_F(SyncQueueTest, ARunFailingWith163NamesTheMissingVolume) {
    run_.action = [](SyncManager&, QueuedSyncOperation&) {
        // The missing drive is the cause inside a general failure, so the manager has to look at
        // the chain of causes and not just at the outer code to choose its message.
        const KDException cause(xDriveNotFound, __FILE__, __LINE__, "", "xDriveNotFound",
                                static_cast<const KDException*>(nullptr), "volume gone");
        KD_THROW_WRAP(xFailed, cause, "run failed");
    };
    SyncManager& manager = Started();
    manager.SyncAllFolders(false);
    ASSERT_TRUE(clock_->RunForMs(30'000));
    ASSERT_TRUE(run_.WaitForRuns(1));
    ASSERT_TRUE(clock_->WaitForSleepers(2));
    ASSERT_TRUE(clock_->RunForMs(5'000));
    // The second run, that of the other folder, shows that an exception from a run does not end
    // the queue's thread.
    ASSERT_TRUE(run_.WaitForRuns(2));  // the queue goes on
    const std::string expected =
        "Failed to sync between \"" + docs_ + "/\" and \"/docs/\" - Parent drive or volume is not available.";
    // The manager's thread is still alive and may write to the log, so the lines are read under
    // their lock.
    std::lock_guard<std::mutex> guard(hooks->mutex);
    size_t found = 0;
    for (const std::string& line : hooks->lines) found += CountOf(line, expected);
    // Both folders fail, but the expected text names the paths of the first, so it has to appear
    // once and not again through a second report.
    EXPECT_EQ(found, 1u);
}

TEST_F(SyncQueueTest, ACancelWhileOfflineEndsTheWaitWithinOneSecond) {
    // Each probe of the network fails, so the run finds no way out of its wait but the cancel.
    script_->SetFallback([](const HostCall&) { return HostReply::Fail(xDNSLookupFailed); });
    std::atomic<bool> waited{false};
    std::atomic<bool> ended{false};
    run_.action = [&](SyncManager& manager, QueuedSyncOperation& operation) {
        waited = true;
        // Blocks while offline and returns true once an abort is requested. waited is set just
        // before, which tells the test that the run is about to enter the wait.
        ended = manager.CheckOfflineOrAbort();
        EXPECT_TRUE(operation.abortRequested);
    };
    SyncManager& manager = Started();
    manager.SyncAllFolders(false);
    ASSERT_TRUE(clock_->RunForMs(30'000));
    ASSERT_TRUE(run_.WaitForRuns(1));
    while (!manager.IsActive() || !waited) std::this_thread::sleep_for(1ms);
    // The run is waiting for the network now.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ended);
    const auto cancelled = std::chrono::steady_clock::now();
    // The id -1 means whichever operation runs. The clock is not moved after this, so the wait
    // cannot end by running out: the cancel itself has to wake the thread, within one second of
    // real time.
    EXPECT_TRUE(manager.CancelActiveOperation(-1));
    while (manager.IsActive()) {
        ASSERT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(manager.CancelActiveOperation(-1));  // nothing runs now
}

// A real run of the folder "docs" against the in-memory disk whose first
// upload meets the network going down.
class SyncUploadOfflineTest : public SyncQueueTest {
protected:
    // The file has no row and no remote copy, so the first sync wants to upload it. The hook on
    // the remote disk then turns the network off in the middle of that upload, and online_ decides
    // what the check's probes answer from then on.
    SyncUploadOfflineTest() {
        remote_.AddDirectory("/docs");
        std::ofstream(docs_ + "/a.txt") << "report";
        const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (docs_ + "/a.txt").c_str(), times, 0), 0);
        script_->SetFallback([this](const HostCall&) {
            return online_ ? HostReply::Answer(200, "OK") : HostReply::Fail(xConnectFailed);
        });
        // Gives the check a successful answer to start from, so the run begins online and meets
        // the drop in the upload.
        onlineCheck_.IsOnlineNow();
        remote_.SetHook([this](DiskCall call, const std::string&) {
            // The order of the two conditions matters: calls other than WriteFile return before
            // the exchange and leave dropped_ alone. The first WriteFile finds false, sets it and
            // fails; later ones find true and pass.
            if (call != DiskCall::WriteFile || dropped_.exchange(true)) return;
            // Goes to false before the cached answer expires, so that a probe made right after
            // cannot still report the network as up.
            online_ = false;
            // What a transport failure does to the process's check.
            onlineCheck_.ExpireCache();
            throw KDException(xConnectFailed, __FILE__, __LINE__, "", "xConnectFailed", nullptr);
        });
        run_.action = [this](SyncManager& manager, QueuedSyncOperation& operation) {
            // SyncAllFolders queues the second folder too; its run ends here, so the counts on
            // remote_ belong to "docs" alone.
            if (operation.Folder().directoryName.Get() != CStr((docs_ + "/").c_str())) return;
            SyncJob job(operation, manager, remote_, &bucket_.Global(), jobClock_, SyncJob::kDefaultRetryCount);
            // An exception is turned into a test failure here; passed on, it would merely become a
            // line in the manager's log. ended_ is set either way, so a waiting test does not hang
            // on a failed run.
            if (CaughtException([&] { job.Run(); })) ADD_FAILURE() << "the run failed";
            ended_ = true;
        };
    }
    // The run and the check's thread use this fixture's members: both end first.
    ~SyncUploadOfflineTest() override {
        if (manager_) manager_->Shutdown();
        onlineCheck_.StopRecheckThread();
    }
    // Runs the first sync until the upload has met the drop and the run waits.
    SyncManager& StartAndDrop() {
        SyncManager& manager = Started();
        manager.SyncAllFolders(false);
        EXPECT_TRUE(clock_->RunForMs(30'000));
        EXPECT_TRUE(Eventually([&] { return dropped_.load(); }));
        // The run now sleeps in the manager's offline wait, which is on clock_, beside the
        // sleeping watchdog.
        EXPECT_TRUE(clock_->WaitForSleepers(2));
        return manager;
    }
    // Looks through a connection of its own, by the full local path, which is the key of a row.
    bool Row(const std::string& path) {
        SyncDB db;
        db.Open((docs_ + "/.sync.db").c_str());
        return db.GetSyncDirectoryFile((docs_ + path).c_str()).has_value();
    }

    MemoryDisk remote_;
    // The run's own pauses cost no time; its network waits are on clock_.
    std::shared_ptr<KDFakeClock> jobClock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::atomic<bool> online_{true};
    std::atomic<bool> dropped_{false};
    std::atomic<bool> ended_{false};
};

TEST_F(SyncUploadOfflineTest, AnUploadWaitsWhileOfflineAndGoesOnWhenTheCheckPassesAgain) {
    StartAndDrop();
    // Counts the sleeps of exactly one offline step that have begun on the clock so far. The first
    // may already be among them, so the test compares two counts.
    const auto OfflineSteps = [&] {
        const std::vector<int64_t> sleeps = clock_->Sleeps();
        return std::count(sleeps.begin(), sleeps.end(), SyncManager::kOfflineStepMs);
    };
    const auto before = OfflineSteps();
    for (int second = 0; second < 10; ++second) {
        // Each step ends one sleep and the run begins the next. Without this wait two advances
        // could fall into one sleep and the count would come out below ten; the wait after the
        // loop lets the tenth be recorded.
        ASSERT_TRUE(clock_->WaitForSleepers(2));
        clock_->AdvanceMs(SyncManager::kOfflineStepMs);
    }
    ASSERT_TRUE(clock_->WaitForSleepers(2));
    EXPECT_EQ(OfflineSteps() - before, 10);  // a look each second
    EXPECT_FALSE(ended_);
    // Still the one write that failed: while offline the run looks at the network and does not try
    // the upload again.
    EXPECT_EQ(remote_.CallCount(DiskCall::WriteFile), 1);
    online_ = true;
    // The check's own thread sees the network first; the run's next look follows.
    ASSERT_TRUE(Eventually([&] { return onlineCheck_.IsOnline(true); }));
    // The run sleeps on clock_ and notices the network at its next look, so one more step is
    // needed.
    ASSERT_TRUE(clock_->RunForMs(SyncManager::kOfflineStepMs));
    ASSERT_TRUE(Eventually([&] { return ended_.load(); }));
    // The failed write and the one repeated after the wait.
    EXPECT_EQ(remote_.CallCount(DiskCall::WriteFile), 2);
    EXPECT_EQ(remote_.FileData("/docs/a.txt"), "report");
    EXPECT_TRUE(Row("/a.txt"));
}

TEST_F(SyncUploadOfflineTest, ACancelWhileTheUploadWaitsEndsTheRunAndKeepsTheFileForTheNextOne) {
    SyncManager& manager = StartAndDrop();
    EXPECT_TRUE(manager.CancelActiveOperation(-1));
    // The limit is real time. Nobody moves clock_, so the cancel has to end the sleep itself.
    ASSERT_TRUE(Eventually([&] { return ended_.load(); }, 1s));
    EXPECT_EQ(remote_.CallCount(DiskCall::WriteFile), 1);
    EXPECT_FALSE(remote_.Exists("/docs/a.txt"));
    // With no remote file and no row, the next sync sees a new local file, which is uploaded; a
    // row left behind would make it look deleted on the remote side, and the local file would be
    // removed.
    EXPECT_FALSE(Row("/a.txt"));
    EXPECT_TRUE(std::filesystem::exists(docs_ + "/a.txt"));
}

TEST_F(SyncQueueTest, AnEventAfterACancelDoesNotUndoIt) {
    std::atomic<bool> sawAbort{false};
    std::atomic<bool> release{false};
    // Holds the run until the later requests are queued, so the abort flag is read after they had
    // their chance to change it. The flag belongs to the manager, not to one request, which is why
    // a new request could clear it.
    run_.action = [&](SyncManager& manager, QueuedSyncOperation&) {
        while (!release) std::this_thread::sleep_for(1ms);
        sawAbort = manager.GetAbortOperation()->load();
    };
    SyncManager& manager = Started();
    manager.SyncAllFolders(false);
    ASSERT_TRUE(clock_->RunForMs(30'000));
    ASSERT_TRUE(run_.WaitForRuns(1));
    manager.CancelCurrentOperation();
    manager.SyncElement(Remote("/docs/a/x"));
    manager.SyncAllFolders(false);
    release = true;
    while (manager.IsActive()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(sawAbort);
}

TEST_F(SyncQueueTest, ShutdownWhileFourThreadsPostChangesJoinsWithinTwoSeconds) {
    SyncManager& manager = Started();
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // The changing number varies the folder, so the merge rules cannot reduce the
                // posts to a single entry.
                manager.SyncElement(Remote("/docs/t" + std::to_string(t) + "/" + std::to_string(i % 7) + "/x"));
                // release() gives the event up to OnEvent, which takes a plain pointer.
                manager.OnEvent(0, Remote("/other/x" + std::to_string(i % 3)).release());
            }
        });
    }
    std::this_thread::sleep_for(20ms);
    const auto begun = std::chrono::steady_clock::now();
    manager.Shutdown();
    // An expectation that does not return: leaving the test here would destroy threads that are
    // not joined, which ends the process.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    EXPECT_FALSE(manager.Running());
    // The posters stop only now, so they keep posting to a manager that is shut down; its entry
    // points have to bear that.
    stop = true;
    for (std::thread& poster : posters) poster.join();
}

TEST_F(SyncQueueTest, ReconfigureDropsARemovedFolderAndFullyResyncsANewOne) {
    std::ofstream(other_ + "/.sync.db") << "x";
    std::ofstream(other_ + "/.sync.db-wal") << "x";
    SyncManager& manager = Started();
    manager.SyncElement(Remote("/other/a/x"));
    manager.SyncElement(Remote("/docs/a/x"));
    // The thread is stopped but changes are still accepted, so the next line leaves the queue with
    // another entry of the folder about to be removed.
    manager.Shutdown();
    manager.SyncElement(Remote("/other/b/x"));  // still routed by the old folders

    const std::string fresh = dir_.Path() + "/fresh";
    std::filesystem::create_directories(fresh);
    std::unique_ptr<BucketConfig> owned = WithoutOtherFolder();
    BucketConfig& next = *owned;
    auto* added = new BackupDirectoryConfig;
    added->directoryName.Set(fresh.c_str());
    // Neither "/fresh" nor "inner" exists on the disk, so the reconfiguration has to create the
    // whole path.
    added->basePath.Set("/fresh/inner");
    next.syncConfig.PutRear(added);
    // Forgets what the bucket was asked before, so the list compared below holds the calls of the
    // reconfiguration alone.
    bucket_.ClearCalls();

    manager.Reconfigure(bucket_.GetBucketConfig(), &next);
    EXPECT_FALSE(std::filesystem::exists(other_ + "/.sync.db"));
    EXPECT_FALSE(std::filesystem::exists(other_ + "/.sync.db-wal"));
    EXPECT_TRUE(disk_.PathExists("/fresh/inner"));
    EXPECT_EQ(bucket_.Calls(), (std::vector<std::string>{"icon " + fresh}));
    const auto queued = manager.QueuedOperations();
    // The earlier changes are gone, those of "docs" included. What remains is one whole-folder
    // sync per folder, an ordinary one for the folder that stayed and a full resync for the new
    // one.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].folder, (docs_ + "/").c_str());
    EXPECT_FALSE(queued[0].hasEvent);
    EXPECT_FALSE(queued[0].fullResync);
    EXPECT_EQ(queued[1].folder, fresh.c_str());
    EXPECT_TRUE(queued[1].fullResync);
    manager.SyncElement(Remote("/other/c/x"));  // no longer a folder
    EXPECT_EQ(manager.QueuedOperations().size(), 2u);
}

TEST_F(SyncQueueTest, ReconfigureWhileChangesArriveLeavesNothingOfARemovedFolder) {
    SyncManager& manager = Started();
    // Copied from the bucket's settings before the poster starts, so the copy is not made while
    // other threads are at work.
    std::unique_ptr<BucketConfig> owned = WithoutOtherFolder();
    BucketConfig& next = *owned;
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        for (int i = 0; !stop; ++i) manager.SyncElement(Remote("/other/x" + std::to_string(i % 5)));
    });
    std::this_thread::sleep_for(5ms);
    manager.Reconfigure(bucket_.GetBucketConfig(), &next);
    stop = true;
    // Joined before the queue is read, so the check covers changes queued before the switch,
    // during it and after it.
    poster.join();
    for (const SyncQueueEntry& entry : manager.QueuedOperations()) EXPECT_NE(entry.folder, other_.c_str());
}

TEST_F(SyncQueueTest, ReconfigureNeedsTheOldConfigurationsOwner) {
    SyncManager& manager = Manager();
    // A configuration on its own, with no owner set; the call has to fail by assertion instead of
    // going on without one.
    BucketConfig orphan;
    EXPECT_EQ(ThrownBy([&] { manager.Reconfigure(&orphan, bucket_.GetBucketConfig()); }).code, xAssertFailed);
}

// The database files of a folder, by name.
std::vector<std::string> DatabaseFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const char* name : {".sync.db", ".sync.db-journal", ".sync.db-shm", ".sync.db-wal"})
        if (std::filesystem::exists(folder + "/" + name)) names.push_back(name);
    return names;
}

TEST_F(SyncQueueTest, DeletingAFoldersDatabaseUnlinksItAndItsCompanions) {
    {
        // The block ends the database object before the companion files are made, so the empty
        // files do not get in the way of an open connection.
        SyncDB db(false, true);
        db.Open((docs_ + "/.sync.db").c_str());
        db.AddOrUpdateFileOrDirectory("/a", 10, 1);
    }
    for (const char* name : {".sync.db-journal", ".sync.db-shm", ".sync.db-wal"}) std::ofstream(docs_ + "/" + name);
    ASSERT_EQ(DatabaseFiles(docs_).size(), 4u);
    // The folder is given with a trailing slash here and without one in the last call; both forms
    // have to work.
    SyncManager::DeleteSyncDatabaseFromFolder((docs_ + "/").c_str());
    EXPECT_TRUE(DatabaseFiles(docs_).empty());
    SyncManager::DeleteSyncDatabaseFromFolder(docs_.c_str());  // nothing there: nothing happens
}

TEST_F(SyncQueueTest, ADatabaseThatCannotBeUnlinkedIsEmptiedAndMarked) {
    {
        SyncDB db(false, true);
        db.Open((docs_ + "/.sync.db").c_str());
        db.AddOrUpdateFileOrDirectory("/a", 10, 1);
    }
    {
        FaultInjectingFileSystem faults(docs_);
        // The fourth unlink is that of the database itself, so the companions are already gone
        // when it fails. The file that stays has to be emptied through SQL, and the mark
        // DELETE_ASAP is left in its meta table.
        faults.FailNth(FileCall::kUnlink, 4, EACCES);  // after the three companions
        ScopedFileSystemCalls scope(faults);
        SyncManager::DeleteSyncDatabaseFromFolder(docs_.c_str());
        // Shows that a fourth unlink took place; otherwise the checks below would pass or fail for
        // another reason.
        EXPECT_TRUE(faults.Fired());
    }
    ASSERT_TRUE(std::filesystem::exists(docs_ + "/.sync.db"));
    SyncDB db(false, true);
    db.Open((docs_ + "/.sync.db").c_str());
    EXPECT_FALSE(db.GetSyncDirectoryFile("/a").has_value());
    int rows = 0, columns = 0;
    char** table = db.GetTable("SELECT value FROM meta WHERE name = 'DELETE_ASAP';", rows, columns);
    ASSERT_EQ(rows, 1);
    // The table is flat and starts with the column names: with one column, element 0 is "value"
    // and element 1 the first row. The assertion on the row count keeps this read within the
    // table.
    EXPECT_STREQ(table[1], "1");
    db.FreeTable(table);
}

TEST_F(SyncQueueTest, ADatabaseThatWillNotOpenIsReportedWith128) {
    std::ofstream(docs_ + "/.sync.db") << "not a database at all, and long enough to be read as a header....";
    FaultInjectingFileSystem faults(docs_);
    // The unlink fails, so the manager tries to open the file to empty it, and the text is no
    // SQLite header. That second failure is reported as an event and does not leave the call as an
    // exception.
    faults.FailNth(FileCall::kUnlink, 4, EACCES);
    ScopedFileSystemCalls scope(faults);
    SyncManager::DeleteSyncDatabaseFromFolder(docs_.c_str());
    std::lock_guard<std::mutex> guard(hooks->mutex);
    ASSERT_FALSE(hooks->events.empty());
    EXPECT_EQ(hooks->events.back().code, xDatabaseCantOpen);
}

TEST_F(SyncQueueTest, ReportsAndCancelsAnswerForTheRunningOperationOnly) {
    std::atomic<bool> release{false};
    // Keeps the operation active until the test releases it, so the report and the cancels meet a
    // running operation.
    run_.action = [&](SyncManager&, QueuedSyncOperation& operation) {
        operation.maxProgress = 100;
        operation.transferredBytes = 30;
        operation.IncrementDownloadFileSize(12);
        while (!release) std::this_thread::sleep_for(1ms);
    };
    SyncManager& manager = Started();
    EXPECT_EQ(manager.GetTaskType(), 5);
    EXPECT_FALSE(manager.IsActive());
    EXPECT_FALSE(manager.CancelActiveOperation(-1));
    manager.SyncAllFolders(false);
    ASSERT_TRUE(clock_->RunForMs(30'000));
    ASSERT_TRUE(run_.WaitForRuns(1));
    while (!manager.IsActive()) std::this_thread::sleep_for(1ms);
    OperationReport report;
    manager.GetActiveOperation(&report);
    ASSERT_EQ(report.Count(), 1);
    // An id that is not that of the running operation is refused; its own id, in the next line, is
    // accepted.
    EXPECT_FALSE(manager.CancelActiveOperation(manager.GetActivityOperationID() + 1));
    EXPECT_TRUE(manager.CancelActiveOperation(manager.GetActivityOperationID()));
    release = true;
    while (manager.IsActive()) std::this_thread::sleep_for(1ms);
}

// A tmpfs mounted at "/mnt/<name>" for the life of the object (root only).
class TmpfsMount {
public:
    explicit TmpfsMount(std::string name) : point_("/mnt/" + std::move(name)) {
        std::filesystem::create_directories(point_);
    }
    // Unmounts first, because a directory that is a mount point cannot be removed.
    ~TmpfsMount() {
        Unmount();
        std::filesystem::remove(point_);
    }
    // Stores the result and returns it, so Unmount() knows whether there is anything to undo. It
    // can be called again after Unmount(), which brings an empty volume.
    bool Mount() { return mounted_ = mount("tmpfs", point_.c_str(), "tmpfs", 0, "size=1m") == 0; }
    void Unmount() {
        // Detaches the volume at once even if the manager has something open on it; a plain
        // unmount would fail as busy.
        if (mounted_) umount2(point_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    const std::string& Point() const { return point_; }

private:
    std::string point_;     // the mount point
    bool mounted_ = false;  // a tmpfs is mounted there
};

TEST(SyncWatchdogTest, AFolderOnAVolumeThatComesBackIsQueuedAgainWithinTwoSeconds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs under /mnt";
    // The process id keeps test processes that run at the same time from sharing a mount point.
    TmpfsMount volume("kd-sync-watchdog-" + std::to_string(getpid()));
    if (!volume.Mount()) GTEST_SKIP() << "cannot mount a tmpfs at " << volume.Point() << ": " << strerror(errno);
    const std::string folder = volume.Point() + "/sync";
    std::filesystem::create_directories(folder);
    KDTestTempDir cache;
    MemoryStorageRequest store;
    BucketConfig settings;
    settings.bucketName.Set("watchdog-bucket");
    TestFormatDisk disk(store, cache.Path() + "/cache/", std::make_shared<KDFakeClock>());
    disk.SetInitialConfiguration(&settings, nullptr, nullptr);
    SyncTestBucket bucket(1);
    bucket.AddFolder(folder, "/sync");
    {
        SyncManager manager(&bucket, &disk);  // the real clock: the watchdog looks every 2 s
        manager.Startup();
        volume.Unmount();
        // Longer than the watchdog's 2 seconds, so a look falls into the gap. If the volume came
        // back between two looks, its absence could go unnoticed.
        std::this_thread::sleep_for(2500ms);  // at least one look finds it gone
        EXPECT_TRUE(manager.QueuedOperations().empty());
        ASSERT_TRUE(volume.Mount());
        // The new tmpfs is empty, so the folder has to be made again before the watchdog can find
        // it.
        std::filesystem::create_directories(folder);
        const auto back = std::chrono::steady_clock::now();
        // The queue's own thread waits 30 seconds after startup and this test takes about 5, so no
        // run removes the entry before it is seen.
        while (manager.QueuedOperations().empty()) {
            ASSERT_LT(std::chrono::steady_clock::now() - back, 2500ms);
            std::this_thread::sleep_for(5ms);
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
        // One interval of 2,000 ms plus 100 ms of slack for the threads and the polling.
        EXPECT_LE(waited.count(), 2100);
        const auto queued = manager.QueuedOperations();
        ASSERT_EQ(queued.size(), 1u);
        // The entry is a sync of the whole folder, not of a single change.
        EXPECT_FALSE(queued[0].hasEvent);
        manager.Shutdown();
    }
    disk.Shutdown();
}

TEST(QueuedSyncOperationTest, ProgressAndLikeness) {
    auto clock = std::make_shared<KDFakeClock>();
    auto folder = std::make_shared<const BackupDirectoryConfig>();
    auto change =
        std::make_unique<SyncFileSystemEvent>(1, false, fseFolder, fsoModified, "/r/a", fcsRemote, "/l", "/r");
    QueuedSyncOperation operation(folder, nullptr, std::move(change), false, clock);
    operation.maxProgress = 50;
    operation.transferredBytes = 7;
    operation.IncrementDownloadFileSize(3);
    clock->AdvanceMs(4'000);
    EXPECT_EQ(operation.GetMaxProgress(), 50);
    // Uploads and downloads are counted apart and added here: 7 + 3 = 10.
    EXPECT_EQ(operation.GetTotalProgress(), 10);
    // In whole seconds since the operation was created: 4,000 ms on the clock give 4.
    EXPECT_EQ(operation.GetElapsedTime(), 4);
    // Differs in bucket and recursion, which the comparison of events leaves out, so it still
    // counts as alike.
    SyncFileSystemEvent same(9, true, fseFolder, fsoModified, "/r/a", fcsRemote, "/l", "/r");
    EXPECT_TRUE(operation.IsLike(&same));
    EXPECT_FALSE(operation.IsLike(nullptr));
    // The comparison is meant for folder changes, the form in which changes are queued; a file
    // event is a caller's mistake and fails by assertion.
    SyncFileSystemEvent file(1, false, fseFile, fsoModified, "/r/a", fcsRemote, "/l", "/r");
    EXPECT_EQ(ThrownBy([&] { operation.IsLike(&file); }).code, xAssertFailed);
    // A whole-folder sync has no event to compare, so it is like no change, which fits the rule
    // that such syncs do not merge.
    QueuedSyncOperation whole(folder, nullptr, nullptr, true, clock);
    EXPECT_FALSE(whole.IsLike(&same));
}

}  // namespace

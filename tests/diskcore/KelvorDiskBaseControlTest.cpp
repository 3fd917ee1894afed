// Reconfiguration, cache control, reports of running operations, server
// copy progress and shutdown of the disk base.
#include <algorithm>

#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryCache.h"
#include "foundation/KelvorStringArray.h"
#include "tests/diskcore/WritePathFixture.h"

namespace {

// The directory cache is only visible through its own object.
class ProbedDisk : public TestFormatDisk {
public:
    using TestFormatDisk::TestFormatDisk;
    DirectoryCache& Directories() { return *directoryCache_; }
};

class ControlTest : public WritePathFixture {};

TEST_F(ControlTest, ReconfigureAppliesOnlyMarkedChanges) {
    // Set both changes a value and marks it as changed; writing to .value directly leaves the mark
    // off.
    settings.maxCacheSize.Set(100);
    settings.cacheCheckInterval.Set(120);
    ProbedDisk disk(store, cacheFolder, clock, &onlineCheck);
    disk.SetInitialConfiguration(&settings, nullptr, nullptr);

    BucketConfig changed(settings, false);
    changed.maxCacheSize.value = 7;  // a different value without its mark
    disk.Reconfigure(&changed);
    EXPECT_EQ(disk.GetRunningConfiguration(), &changed);
    // The object becomes the running configuration, but the cache keeps its 100 MiB because the 7
    // was not marked.
    EXPECT_EQ(disk.GetFileCache()->GetMaxCacheSize(), 100 * 1048576);

    changed.maxCacheSize.Set(9);
    changed.cacheCheckInterval.Set(-1);
    disk.Reconfigure(&changed);
    EXPECT_EQ(disk.GetFileCache()->GetMaxCacheSize(), 9 * 1048576);
    // An interval of -1 for checking is used for flushing as well.
    EXPECT_EQ(disk.Directories().GetCheckInterval(), -1);
    EXPECT_EQ(disk.Directories().GetFlushInterval(), -1);

    BucketConfig keyed(changed, false);
    keyed.encryptionKey.Set("a new key");
    disk.Reconfigure(&keyed);
    EXPECT_STREQ(disk.GetEncryptionKey().GetString(), "a new key");
    clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
}

TEST_F(ControlTest, TheEmptyReportIsExactlyTheFrame) {
    EXPECT_STREQ(Disk().GetOperationReportXML().GetString(),
                 "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>"
                 "</activeOperations></operationReport>");
}

TEST_F(ControlTest, TheReportListsOperationsWithEncodedPaths) {
    TestFormatDisk& disk = Disk();
    // The operation enters the disk's list when it is constructed, which is how the report and
    // IsActive find it.
    ActiveOperation operation(&disk.Operations(), OperationType::Read, "/a&b<c>", clock.get());
    operation.SetProgress(5, 10);
    clock->AdvanceMs(3000);
    const CStr xml = disk.GetOperationReportXML();
    // The type gives the element its name, the characters & < > of the path are escaped, and the
    // 3000 ms on the clock are reported as 3 seconds.
    const std::string expected = "<Read id=\"" + std::to_string(operation.id) +
                                 "\"><path>/a&amp;b&lt;c&gt;</path><elapsedTime>3</elapsedTime><progress>5</progress>"
                                 "<maxprogress>10</maxprogress></Read>";
    EXPECT_NE(std::string(xml).find(expected), std::string::npos) << xml.GetString();
    EXPECT_TRUE(disk.IsActive());
}

TEST_F(ControlTest, CopyProgressScalesThePercentAndStopsACancelledCopy) {
    ActiveOperation operation(nullptr, CopyFile, "/x", clock.get());
    operation.SetProgress(0, 2000);
    // 50 percent of the maximum of 2000 is 1000. A negative percent, as below, leaves the progress
    // as it was.
    CopyProgress(50, &operation);
    EXPECT_EQ(operation.progress, 1000);
    CopyProgress(-1, &operation);
    EXPECT_EQ(operation.progress, 1000);
    EXPECT_EQ(operation.maxProgress, 2000);
    operation.cancelled = true;
    EXPECT_EQ(ThrownBy([&] { CopyProgress(75, &operation); }).code, xOperationAborted);
    // The progress is stored before the cancel is acted on: 75 percent of 2000 is 1500 although
    // the call threw.
    EXPECT_EQ(operation.progress, 1500);
}

TEST_F(ControlTest, ShutdownGivesUpOnAnOperationThatNeverPolls) {
    TestFormatDisk& disk = Disk();
    ActiveOperation stuck(&disk.Operations(), OperationType::Write, "/stuck", clock.get());
    // Sleeping now moves the fake clock forward, so the long wait in Shutdown takes hardly any
    // real time.
    clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
    clock->ClearSleeps();
    const int64_t start = clock->NowMs();
    disk.Shutdown();
    const int64_t waited = clock->NowMs() - start;
    // The cache threads' own sleeps move the clock too, so only bounds hold.
    EXPECT_GE(waited, 30000);
    EXPECT_LT(waited, 40000);
    const auto sleeps = clock->Sleeps();
    // 3000 sleeps of 10 ms make up the 30 seconds. Fewer are enough when other threads move the
    // clock as well, so this is an upper bound.
    EXPECT_LE(std::count(sleeps.begin(), sleeps.end(), 10), 3000);
    // Shutdown asks the operation to stop before it waits; this one just never looks at the flag.
    EXPECT_TRUE(stuck.cancelled);
}

TEST_F(ControlTest, AChangedFileDropsItsParentsListingAndIsCheckedAgain) {
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/d", 0);
    Put("/d/f", "data");
    Put("/d/g", "more");
    EXPECT_TRUE(disk.PathExists("/d/f"));
    ASSERT_TRUE(Row("/d"));
    ASSERT_TRUE(Row("/d/f"));
    // Must not be 0 beforehand, or the 0 after the event would prove nothing.
    ASSERT_NE(Row("/d/f")->lastcheck, 0);

    // A file event removes the parent's row and sets lastcheck of the file's own row to 0, so that
    // it is checked again. The sibling /d/g is not touched.
    disk.ExpireClearCacheForFileChange(FileChangeEvent("/d/f", fseFile, fsoModified, fcsRemote));
    EXPECT_FALSE(Row("/d"));
    ASSERT_TRUE(Row("/d/f"));
    EXPECT_EQ(Row("/d/f")->lastcheck, 0);
    EXPECT_NE(Row("/d/g")->lastcheck, 0);

    EXPECT_TRUE(disk.PathExists("/d/f"));
    disk.ExpireClearCacheForFileChange(FileChangeEvent("/d", fseFolder, fsoModified, fcsRemote));
    EXPECT_FALSE(Row("/d"));
    // The event for the folder reaches the rows of the files in it, so /d/g, which the file event
    // spared, is now due for a check too.
    EXPECT_EQ(Row("/d/g")->lastcheck, 0);
}

TEST_F(ControlTest, CacheControlEmptiesAndExpires) {
    TestFormatDisk& disk = Disk();
    Put("/f", "data");
    ASSERT_TRUE(Row("/f"));
    // Expiring keeps the row and only resets its check time; clearing, further down, removes the
    // row. The file is still found after that because the store is asked again.
    disk.ExpireFileCache();
    EXPECT_EQ(Row("/f")->lastcheck, 0);
    disk.ClearFileCache();
    EXPECT_FALSE(Row("/f"));
    EXPECT_TRUE(disk.PathExists("/f"));
    clock->SetSleepMode(KDFakeClock::SleepMode::Advance);  // the flush before expiry waits
    disk.ExpireDirectoryCache();
    disk.ClearDirectoryCache();
    EXPECT_FALSE(Row(""));
    EXPECT_TRUE(disk.SupportsAttributes());
}

// Counts the flush notices it is given.
class FlushWatcher : public IObserver<KelvorStringArray, int> {
public:
    // The observer owns the array it is handed, so it must delete it, and only after reading its
    // count.
    void OnEvent(int, KelvorStringArray* paths) override {
        count += paths->Count();
        delete paths;
    }
    int count = 0;
};

TEST_F(ControlTest, DirectoriesFlushedObserversHearTheFlush) {
    TestFormatDisk& disk = Disk();
    FlushWatcher watcher;
    disk.AddDirectoriesFlushedObserver(&watcher, 1);
    disk.CreateDirectory("/d", 0);
    Put("/d/f", "x");
    disk.Delete("/d/f", 0, nullptr);  // leaves /d's listing dirty
    clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
    // Expiring first flushes the listings that are dirty, and this flush is what the observer
    // hears about.
    disk.ExpireDirectoryCache();
    EXPECT_GE(watcher.count, 1);
    // The watcher is a local object and the disk belongs to the fixture, so it has to be removed
    // before the test ends. The same steps are then repeated to show that it hears nothing more.
    disk.RemoveDirectoriesFlushedObserver(&watcher);
    const int before = watcher.count;
    Put("/d/g", "y");
    disk.Delete("/d/g", 0, nullptr);
    disk.ExpireDirectoryCache();
    EXPECT_EQ(watcher.count, before);
}

}  // namespace

// The file-by-file backup job on a disk in memory: the comparison with the
// online disk, uploads, the delete list and its guards, refusals and ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/BackupFolderMounts.h"
#include "backup/SimpleBackupJob.h"
#include "foundation/KelvorPortEnvironment.h"
#include "tests/backup/support/BackupJobFixture.h"
#include "tests/support/KDTestNoDacOverride.h"
#include "tests/support/disk/MemoryDisk.h"

namespace {

// Files in memory whose first uploads read some bytes and then fail, each
// one further than the one before (progress), or not at all.
class StallingDisk : public MemoryDisk {
public:
    using MemoryDisk::MemoryDisk;
    // The call is counted first, then the hook runs, then it either throws or goes on to
    // MemoryDisk. Failing calls do not reach MemoryDisk, so tests that set failingWrites count
    // attempts with writes and not with CallCount.
    void WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache, bool noTrack,
                   CStr* attributes, int64_t* sent, CStr* etag, int logId, BackupJobConfig* job) override {
        const int call = ++writes;
        if (beforeWrite) beforeWrite(call);
        if (call <= failingWrites) {
            char buffer[4096];
            // With progressing on, call 1 reads one piece, call 2 two and call 5 five, so each
            // failure comes further into the file. With it off, nothing is read.
            for (int piece = 0; piece < (progressing ? call : 0); ++piece) {
                int length = 0;
                getData(buffer, &length, 1, user);
            }
            KD_THROW_MSG(xConnectFailed, "the connection broke");
        }
        MemoryDisk::WriteFile(path, size, getData, user, noCache, noTrack, attributes, sent, etag, logId, job);
    }
    std::atomic<int> writes{0};
    int failingWrites = 0;
    bool progressing = false;
    std::function<void(int)> beforeWrite;
};

// Sets up one local folder backed up to "/Backup/" on the memory disk. The job is made on the
// first call of Job(), so a test can change settings, folders and faults before that. Tests then
// use either Compare, to look at statuses and the delete list, or RunBackup, to look at the disk
// and the logs.
class FileBackupJobTest : public BackupJobFixture {
protected:
    FileBackupJobTest() {
        local = dir.Path() + "/local";
        std::filesystem::create_directories(local);
        AddFolder(job, local, "/Backup/");
        // Two retries after the first attempt: a failing upload is tried three times, and the
        // counts expected below rest on this.
        settings.retryCount.Set(2);
        job->reportSummaries.Set(false);
        logger.SetLogDirectory(LogDirectory().c_str());
    }
    std::string LogDirectory() const { return dir.Path() + "/service-cache/logs"; }
    // The summary log, "backuplog.csv".
    std::string Summaries() const {
        // If no summary was written, the file does not open and the result is an empty string, so
        // searches in it find nothing.
        std::ifstream in(LogDirectory() + "/backuplog.csv");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Stops the job while the disk and the configuration it was given still exist. A test that
    // never called Job() has nothing to stop.
    ~FileBackupJobTest() override {
        if (made) made->Shutdown();
    }
    void WriteLocal(const std::string& relative, const std::string& data, int64_t mtime = 1500000000) {
        const std::string path = local + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream closes at the end of this statement, so the data is written before
        // utime runs. A later write would replace the set time with the current one.
        std::ofstream(path) << data;
        struct utimbuf times {
            static_cast<time_t>(mtime), static_cast<time_t>(mtime)
        };
        utime(path.c_str(), &times);
    }
    SimpleBackupJob& Job() {
        if (!made) made = std::make_unique<SimpleBackupJob>(&TheDisk(), job, Environment(&files));
        return *made;
    }
    bool WaitIdle() {
        // Real time, not the job's clock, which tests move by hand. A job that stays active makes
        // this return false after 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Job().IsActive())
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }
    // Runs one backup to its end.
    void RunBackup() {
        ASSERT_TRUE(Job().StartThreadedBackup());
        ASSERT_TRUE(WaitIdle());
    }
    // The comparison alone, on this thread.
    bool Compare(int& errors) {
        // Drops the result of an earlier comparison, so a test can compare repeatedly. The new
        // result stays in the job for StatusOf and DeleteList.
        Job().FreeSearchData();
        return Job().LoadSearchAndDeleteData(errors);
    }
    std::vector<std::string> DeleteList() {
        std::vector<std::string> out;
        if (DeletedFileList* list = Job().DeleteList())
            for (int i = 0; i < list->Count(); ++i) out.emplace_back(list->GetAt(i).path);
        return out;
    }
    // Looks for the bare file name: "sub/a.txt" is found as "a.txt". The first match wins, so
    // names should be unique within a test. A name not found gives fsNotCandidate.
    FileStatus StatusOf(const std::string& name) {
        BackupThreadSearchData* data = Job().SearchData();
        for (int i = 0; data && i < data->Count(); ++i)
            if (name == data->GetAt(i)->name) return data->GetAt(i)->status;
        return fsNotCandidate;
    }
    static CStr Mtime(int64_t t) {
        CStr attributes;
        attributes.SetInt64KV("mtime", t);
        return attributes;
    }

    std::string local;
    // Declared before made, so it is destroyed after the job that uses it.
    StallingDisk files{clock};
    std::unique_ptr<SimpleBackupJob> made;
};

// Each local file holds 4 bytes and is modified at 1500000000; the table varies the remote copy. A
// different size means changed even at equal times. At equal size, an older remote time means
// changed, a newer one unchanged. "ignoreTZChanges" forgives a difference of exactly one hour:
// 3600 seconds pass, 3601 do not.
TEST_F(FileBackupJobTest, ComparisonTable) {
    struct Case {
        const char* name;
        int64_t remoteSize;  // -1: no remote copy
        int64_t remoteMtime;
        FileStatus plain;         // "ignoreTZChanges" off
        FileStatus ignoringZone;  // on
    };
    const Case cases[] = {
        {"new.txt", -1, 0, fsNew, fsNew},
        {"size.txt", 3, 1500000000, fsChanged, fsChanged},
        {"later.txt", 4, 1499999000, fsChanged, fsChanged},
        {"same.txt", 4, 1500000000, fsUnchanged, fsUnchanged},
        {"hour.txt", 4, 1500000000 - 3600, fsChanged, fsUnchanged},
        {"hourplus.txt", 4, 1500000000 - 3601, fsChanged, fsChanged},
        {"older.txt", 4, 1500000000 + 100, fsUnchanged, fsUnchanged},
    };
    files.AddDirectory("/Backup");
    for (const Case& c : cases) {
        WriteLocal(c.name, "data");
        if (c.remoteSize >= 0) {
            const CStr attributes = Mtime(c.remoteMtime);
            // The bytes differ from the local "data", yet "same.txt" is expected unchanged: the
            // comparison goes by size and time, not by content.
            files.AddFile(std::string("/Backup/") + c.name, std::string(size_t(c.remoteSize), 'x'), &attributes);
        }
    }
    for (const bool ignore : {false, true}) {
        job->ignoreTZChanges.Set(ignore);
        int errors = 0;
        ASSERT_TRUE(Compare(errors));
        EXPECT_EQ(errors, 0);
        for (const Case& c : cases)
            EXPECT_EQ(StatusOf(c.name), ignore ? c.ignoringZone : c.plain) << c.name << " ignoreTZ " << ignore;
    }
}

// The remote copy has no attributes and its own time, 1600000000, is later than the local one. The
// comparison does more than judge here: it stores the local time, 1500000000, as an attribute of
// the remote copy.
TEST_F(FileBackupJobTest, RemoteCopyWithoutMtimeAndNewerGetsTheAttributeAndCountsUnchanged) {
    WriteLocal("a.txt", "data", 1500000000);
    files.AddFile("/Backup/a.txt", "data", nullptr, 1600000000);
    int errors = 0;
    ASSERT_TRUE(Compare(errors));
    EXPECT_EQ(StatusOf("a.txt"), fsUnchanged);
    const auto stored = files.Attributes("/Backup/a.txt");
    ASSERT_TRUE(stored.has_value());
    DirectoryEntry entry;
    entry.attributes = *stored;
    EXPECT_EQ(entry.GetLocalModifiedTime(0), 1500000000);
}

TEST_F(FileBackupJobTest, FirstBackupUploadsEverythingWithAttributes) {
    WriteLocal("top.txt", "one");
    WriteLocal("sub/deep/inner.txt", "two");
    int errors = 0;
    ASSERT_TRUE(Compare(errors));
    EXPECT_EQ(StatusOf("top.txt"), fsNew);
    EXPECT_EQ(StatusOf("inner.txt"), fsNew);
    Job().FreeSearchData();
    RunBackup();
    EXPECT_EQ(files.FileData("/Backup/top.txt"), "one");
    EXPECT_EQ(files.FileData("/Backup/sub/deep/inner.txt"), "two");
    DirectoryEntry entry;
    entry.attributes = *files.Attributes("/Backup/top.txt");
    EXPECT_EQ(entry.GetLocalModifiedTime(0), 1500000000);
    EXPECT_NE(entry.GetIntAttribute("mode", 0), 0);
    EXPECT_NE(entry.GetLocalCreateTime(0), 0);
    // A second run uploads nothing.
    files.ClearCallLog();
    RunBackup();
    EXPECT_EQ(files.CallCount(DiskCall::WriteFile), 0);
}

// "b" is a prefix of "bc", so matching names by their beginning would take the remote folder for
// the local one. The unmatched folder is listed as a single entry, without its file.
TEST_F(FileBackupJobTest, FoldersBAndBcStayApart) {
    WriteLocal("bc/file.txt", "x");
    files.AddFile("/Backup/b/old.txt", "y");
    job->autoCleanup.Set(true);
    int errors = 0;
    ASSERT_TRUE(Compare(errors));
    EXPECT_EQ(StatusOf("file.txt"), fsNew);
    EXPECT_EQ(DeleteList(), std::vector<std::string>{"/Backup/b"});
}

// With the local folder mapped to the root of the disk, "/~VersionArchive" lies inside the job's
// area and has no local counterpart, just like "/gone.txt". It must stay off the list all the
// same.
TEST_F(FileBackupJobTest, ArchiveFolderNeverEntersTheDeleteList) {
    job->backupDirectories.Clear(true);
    AddFolder(job, local, "/");
    WriteLocal("keep.txt", "x");
    files.AddFile("/~VersionArchive/old.txt", "v");
    files.AddFile("/gone.txt", "g");
    int errors = 0;
    ASSERT_TRUE(Compare(errors));
    EXPECT_EQ(DeleteList(), std::vector<std::string>{"/gone.txt"});
}

// The other job's folder and the sync folder both lie under this job's "/Backup/". Their files
// have no local copy here, but they belong elsewhere, so just "stale.txt" is listed.
TEST_F(FileBackupJobTest, NestedJobsAndSyncFoldersAreNotDeleted) {
    auto* other = new BackupJobConfig();
    other->backupJobID.Set(8);
    other->owner = &settings;
    settings.backupJobs.PutRear(other);
    AddFolder(other, dir.Path() + "/elsewhere", "/Backup/Other/");
    auto* sync = new BackupDirectoryConfig();
    sync->directoryName.Set((dir.Path() + "/syncfolder").c_str());
    sync->basePath.Set("/Backup/Synced/");
    settings.syncConfig.PutRear(sync);
    WriteLocal("mine.txt", "x");
    files.AddFile("/Backup/Other/theirs.txt", "t");
    files.AddFile("/Backup/Synced/s.txt", "s");
    files.AddFile("/Backup/stale.txt", "s");
    int errors = 0;
    ASSERT_TRUE(Compare(errors));
    EXPECT_EQ(DeleteList(), std::vector<std::string>{"/Backup/stale.txt"});
}

// A local folder that does not exist must not be taken for an emptied one. Cleanup is on, so that
// mistake would delete "kept.txt".
TEST_F(FileBackupJobTest, MissingFolderUploadsAndDeletesNothing) {
    job->backupDirectories.Clear(true);
    AddFolder(job, dir.Path() + "/missing", "/Backup/");
    files.AddFile("/Backup/kept.txt", "k");
    job->autoCleanup.Set(true);
    RunBackup();
    EXPECT_TRUE(files.Exists("/Backup/kept.txt"));
    EXPECT_EQ(files.CallCount(DiskCall::WriteFile), 0);
    EXPECT_EQ(files.CallCount(DiskCall::Delete), 0);
}

// An empty folder may have been emptied, or be the bare mount point of a volume that is not
// mounted. fstab says that a volume belongs at the local folder, mountinfo what is mounted now; in
// the first but not in the second means offline.
TEST_F(FileBackupJobTest, EmptyMountPointOfAnUnmountedVolumeCountsAsOffline) {
    const std::string fstab = dir.Path() + "/fstab";
    const std::string mountinfo = dir.Path() + "/mountinfo";
    std::ofstream(fstab) << "# table\nUUID=1 / ext4 defaults 0 1\nUUID=2 " << local << " ext4 noauto 0 2\n";
    std::ofstream(mountinfo) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    KelvorPortEnvironment environment;
    environment.fstabPath = fstab.c_str();
    environment.mountInfoPath = mountinfo.c_str();
    ScopedPortEnvironment scoped(environment);
    files.AddFile("/Backup/kept.txt", "k");
    job->autoCleanup.Set(true);
    RunBackup();
    EXPECT_TRUE(files.Exists("/Backup/kept.txt"));
    // Mounted, the same empty folder is an emptied one.
    std::ofstream(mountinfo, std::ios::app) << "40 22 8:2 / " << local << " rw - ext4 /dev/sdb1 rw\n";
    // The mount table is read again for this run, so the added line changes the outcome for the
    // same job object.
    RunBackup();
    EXPECT_FALSE(files.Exists("/Backup/kept.txt"));
}

TEST_F(FileBackupJobTest, MountTablesDecodeEscapesAndSkipSwap) {
    // "\040" is octal for a space. The swap line, the comment and the root "/" give no entry,
    // which leaves one path from four lines.
    EXPECT_EQ(ParseFstabMountPoints("a /mnt/My\\040Disk ext4 0 0\nb none swap sw 0 0\n#c /x y\nd / ext4\n"),
              std::vector<std::string>{"/mnt/My Disk"});
    // The fifth field is the mount point. "\011" becomes a tab, the slash at the end is dropped,
    // and a line with too few fields is skipped.
    EXPECT_EQ(ParseMountInfoMountPoints("1 2 3:4 / /mnt/a\\011b/ rw\nshort\n"), std::vector<std::string>{"/mnt/a\tb"});
}

TEST_F(FileBackupJobTest, FileThatCannotBeOpenedCountsOneErrorAndIsNotRetried) {
    WriteLocal("gone.txt", "data");
    WriteLocal("other.txt", "data");
    // The file vanishes between the scan and its upload.
    files.SetHook([this](DiskCall call, const std::string&) {
        if (call == DiskCall::GetDirectoryEntry) std::filesystem::remove(local + "/gone.txt");
    });
    RunBackup();
    // The one write is for "other.txt"; "gone.txt" fails before WriteFile is called.
    EXPECT_EQ(files.writes.load(), 1);
    EXPECT_EQ(files.FileData("/Backup/other.txt"), "data");
    EXPECT_NE(Summaries().find("COMPLETE WITH ERRORS"), std::string::npos) << Summaries();
}

TEST_F(FileBackupJobTest, RemoteFolderThatCannotBeMadeSkipsItsFilesWithAnErrorEachTimeItIsMet) {
    WriteLocal("top.txt", "top");
    WriteLocal("sub/a.txt", "a");
    WriteLocal("sub/b.txt", "b");
    // The count -1 keeps the fault in force for the whole run. The path limits it to "sub", so
    // "top.txt" still goes through.
    files.FailCalls(DiskCall::CreateDirectory, xAccessDenied, -1, "/Backup/sub");
    RunBackup();
    EXPECT_EQ(files.FileData("/Backup/top.txt"), "top");
    EXPECT_FALSE(files.Exists("/Backup/sub"));
    EXPECT_EQ(files.writes.load(), 1);
    // Each of its files tries again: retryCount 2 gives three attempts apiece.
    const auto log = files.CallLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "CreateDirectory /Backup/sub"), 6);
    EXPECT_TRUE(recorder->Saw("Backup: Failed to create remote directory: /Backup/sub"));

    // runId,start,duration,bucket,totalFiles,totalBytes,newFiles,newBytes,errors,result,job
    std::vector<std::string> summary;
    std::stringstream split(Summaries());
    for (std::string field; std::getline(split, field, ',');) summary.push_back(field);
    ASSERT_GE(summary.size(), 10u) << Summaries();
    // The two skipped files are left out of the totals and appear as errors: one file, one new,
    // two errors.
    EXPECT_EQ(summary[4], "1");
    EXPECT_EQ(summary[6], "1");
    EXPECT_EQ(summary[8], "2");
    EXPECT_EQ(summary[9], "COMPLETE WITH ERRORS");
    // The run's log holds one CreateDir line (type 4) per file skipped.
    std::ifstream runLog(LogDirectory() + "/backup-" + summary[0] + ".csv");
    int createDirLines = 0;
    for (std::string line; std::getline(runLog, line);)
        if (line.rfind("4,", 0) == 0 && line.find(",/Backup/sub,") != std::string::npos) ++createDirLines;
    EXPECT_EQ(createDirLines, 2);
}

// Three tries would not reach the sixth call. Each failed attempt gets further into the file than
// the one before, and such progress gives the tries back, so five failures and then a success make
// 6 writes.
TEST_F(FileBackupJobTest, UploadThatProgressesKeepsItsTries) {
    WriteLocal("big.bin", std::string(64 * 1024, 'b'));
    files.failingWrites = 5;  // more failures than retryCount 2 allows
    files.progressing = true;
    RunBackup();
    EXPECT_EQ(files.writes.load(), 6);
    EXPECT_EQ(files.FileData("/Backup/big.bin")->size(), 64u * 1024);
    EXPECT_NE(Summaries().find("COMPLETE"), std::string::npos);
}

// The same failures without a byte read are no progress: one try and two retries make 3, and the
// file is given up with an error.
TEST_F(FileBackupJobTest, UploadThatDoesNotProgressUsesItsTries) {
    WriteLocal("big.bin", std::string(64 * 1024, 'b'));
    files.failingWrites = 5;
    RunBackup();
    EXPECT_EQ(files.writes.load(), 3);
    EXPECT_FALSE(files.Exists("/Backup/big.bin"));
    EXPECT_NE(Summaries().find("COMPLETE WITH ERRORS"), std::string::npos);
}

// The hook moves the job's clock 61 seconds ahead at the first write, past the limit of one
// minute. The run then ends before a second upload starts, with no waiting in real time.
TEST_F(FileBackupJobTest, TimeLimitEndsTheRunAndLeavesTheRest) {
    job->maxBackupMin.Set(1);
    WriteLocal("a.txt", "a");
    WriteLocal("b.txt", "b");
    WriteLocal("c.txt", "c");
    files.beforeWrite = [this](int) { jobClock->SetWallTime(jobClock->WallTime() + 61); };
    RunBackup();
    EXPECT_EQ(files.writes.load(), 1);
    EXPECT_NE(Summaries().find("TIME LIMIT EXCEEDED"), std::string::npos) << Summaries();
}

// The cancel comes from inside the first upload, before its data is stored. Neither that file nor
// the next may end up on the disk.
TEST_F(FileBackupJobTest, CancelEndsWithCanceled) {
    WriteLocal("a.txt", "a");
    WriteLocal("b.txt", "b");
    // RunBackup has created the job through Job() before the first write, so made is set here.
    files.beforeWrite = [this](int) { made->CancelCurrentOperation(); };
    RunBackup();
    EXPECT_EQ(files.Paths().size(), 1u);  // the folder only
    EXPECT_NE(Summaries().find("CANCELED"), std::string::npos) << Summaries();
}

TEST_F(FileBackupJobTest, FileOver5GiBIsNeverUploadedAndCountsAsExisting) {
    const std::string path = local + "/huge.bin";
    std::ofstream(path).close();
    // 5 * 1024^3 is 5368709120, and the file is one byte larger. truncate sets the length without
    // writing data, so a sparse file is enough.
    ASSERT_EQ(truncate(path.c_str(), 5368709120LL + 1), 0);
    RunBackup();
    EXPECT_EQ(files.writes.load(), 0);
    const std::string summaries = Summaries();
    EXPECT_NE(summaries.find("COMPLETE"), std::string::npos) << summaries;
}

// Two faults leave the third attempt to succeed, which makes three calls. In the second run the
// fault does not end, and "b.txt" is given up after three calls; "a.txt" adds none, being stored
// and unchanged.
TEST_F(FileBackupJobTest, FailedUploadsAreRetriedAndCounted) {
    WriteLocal("a.txt", "data");
    files.FailCalls(DiskCall::WriteFile, xConnectFailed, 2);
    RunBackup();
    EXPECT_EQ(files.FileData("/Backup/a.txt"), "data");
    EXPECT_EQ(files.CallCount(DiskCall::WriteFile), 3);
    files.ClearFaults();
    WriteLocal("b.txt", "data");
    files.FailCalls(DiskCall::WriteFile, xConnectFailed, -1);
    files.ClearCallLog();
    RunBackup();
    EXPECT_EQ(files.CallCount(DiskCall::WriteFile), 3);  // retryCount 2: three tries
}

TEST_F(FileBackupJobTest, NoWriteAccessRefusesWithTheMessage) {
    settings.bucketAccess.Set(1);
    EXPECT_FALSE(Job().StartThreadedBackup());
    EXPECT_TRUE(recorder->Saw("Unable to start backup; you do not have write access to this bucket."));
    EXPECT_FALSE(Job().IsActive());
}

// A cleanup list is checked against the job's own area before anything is deleted. Each path goes
// in a list of its own, so it has to cause the refusal by itself. Besides foreign paths, the job's
// folder itself is refused, and so is a path that starts inside it but leaves through "..".
TEST_F(FileBackupJobTest, CleanupListsOutsideTheJobAreRefused) {
    auto other = new BackupJobConfig();
    other->backupJobID.Set(9);
    other->owner = &settings;
    settings.backupJobs.PutRear(other);
    AddFolder(other, dir.Path() + "/o", "/OtherJob/");
    files.AddFile("/Backup/x.txt", "x");
    for (const char* path : {"", "/", "/~VersionArchive", "/~VersionArchive/a", "/OtherJob/f", "/Backup",
                             "/Backup/../OtherJob/f", "relative"}) {
        auto list = std::make_unique<DeletedFileList>(3, 7);
        list->AddDeletedFile(path, false);
        EXPECT_FALSE(Job().StartThreadedCleanup(std::move(list))) << "'" << path << "'";
    }
    EXPECT_EQ(files.CallCount(DiskCall::Delete), 0);
    // The counterpart: a file below the job's folder is accepted, so the refusals above come from
    // the paths.
    auto list = std::make_unique<DeletedFileList>(3, 7);
    list->AddDeletedFile("/Backup/x.txt", false);
    ASSERT_TRUE(Job().StartThreadedCleanup(std::move(list)));
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(files.Exists("/Backup/x.txt"));
}

TEST_F(FileBackupJobTest, GarbageCollectionIsNotAvailable) {
    KelvorArray<BackupJobConfig, KNullMutex> jobs(false, 0, 25);
    EXPECT_THROW(Job().StartThreadedGarbageCollection(jobs), KDException);
}

// A reason for stopping early outranks the error count: a lost connection with 3 errors is
// reported as the lost connection. The count decides only under aorNone.
TEST_F(FileBackupJobTest, ResultWords) {
    EXPECT_STREQ(SimpleBackupJob::BackupResultWord(aorConnectionLost, 3), "INTERNET CONNECTION LOST");
    EXPECT_STREQ(SimpleBackupJob::BackupResultWord(aorTimeLimit, 0), "TIME LIMIT EXCEEDED");
    EXPECT_STREQ(SimpleBackupJob::BackupResultWord(aorCanceled, 1), "CANCELED");
    EXPECT_STREQ(SimpleBackupJob::BackupResultWord(aorNone, 1), "COMPLETE WITH ERRORS");
    EXPECT_STREQ(SimpleBackupJob::BackupResultWord(aorNone, 0), "COMPLETE");
    EXPECT_STREQ(SimpleBackupJob::CleanupResultWord(aorCanceled), "CLEANUP CANCELED");
    EXPECT_STREQ(SimpleBackupJob::CleanupResultWord(aorConnectionLost), "CLEANUP INTERNET CONNECTION LOST");
    EXPECT_STREQ(SimpleBackupJob::CleanupResultWord(aorNone), "CLEANUP COMPLETE");
}

// An exception out of the listing must not leave the job active, or WaitIdle would run into its
// time limit. The summary is still written, with the failure as an error.
TEST_F(FileBackupJobTest, UnexpectedFailureEndsTheRunWithItsSummaryAndIdle) {
    WriteLocal("a.txt", "a");
    files.SetHook([](DiskCall call, const std::string&) {
        if (call == DiskCall::GetDirectoryListing) throw std::runtime_error("broken listing");
    });
    RunBackup();
    EXPECT_FALSE(Job().IsActive());
    EXPECT_NE(Summaries().find("COMPLETE WITH ERRORS"), std::string::npos) << Summaries();
    // The same job object must work again once the listing does.
    files.SetHook(nullptr);
    RunBackup();
    EXPECT_EQ(files.FileData("/Backup/a.txt"), "a");
}

// Tried again while the failures before the last one do not exceed
// retryCount: retryCount 2 gives four attempts.
TEST_F(FileBackupJobTest, FailingListingIsTriedAgainWhileEarlierFailuresDoNotExceedTheRetryCount) {
    const struct {
        int failures;
        bool listed;
    } cases[] = {{0, true}, {3, true}, {4, false}};
    // Size 1 here against 3 on the disk, so the file is changed once the listing succeeds. When
    // the listing is given up, the remote side is unknown and the file counts as unchanged, which
    // keeps it from being uploaded.
    WriteLocal("sub/a.txt", "x");
    files.AddFile("/Backup/sub/a.txt", "old");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failures");
        files.ClearFaults();
        files.ClearCallLog();
        files.FailCalls(DiskCall::GetDirectoryListing, xConnectFailed, c.failures, "/Backup/sub");
        const int64_t start = jobClock->NowMs();
        int errors = 0;
        ASSERT_TRUE(Compare(errors));
        EXPECT_EQ(errors, c.listed ? 0 : 1);
        EXPECT_EQ(StatusOf("a.txt"), c.listed ? fsChanged : fsUnchanged);
        // Each pause between attempts takes 5 seconds on the job's clock. Three failures make
        // three pauses, 15000 ms; four end at the fourth attempt with no pause after it, so 15000
        // again.
        EXPECT_EQ(jobClock->NowMs() - start, std::min(c.failures, 3) * 5000);
    }
}

// The neighbour "etc/hosts" is uploaded, so just the data folder is left out and not all of "etc".
// The second run checks this against a remote "etc" that already exists.
TEST_F(FileBackupJobTest, TheServicesDataFolderInsideTheBackupFolderIsNeverUploaded) {
    KelvorPortEnvironment environment;
    environment.systemDataDirectory = (local + "/etc/kelvordisk/").c_str();
    environment.effectiveUserId = [] { return 0u; };
    ScopedPortEnvironment scoped(environment);
    WriteLocal("etc/kelvordisk/settings.xml", "<GlobalConfig/>");
    WriteLocal("etc/hosts", "127.0.0.1 localhost");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        RunBackup();
        EXPECT_EQ(files.FileData("/Backup/etc/hosts"), "127.0.0.1 localhost");
        EXPECT_FALSE(files.Exists("/Backup/etc/kelvordisk/settings.xml"));
        EXPECT_FALSE(files.Exists("/Backup/etc/kelvordisk"));
    }
}

// A local folder or file the scan cannot read says nothing of whether it is
// gone: its copies stay off the delete list, and each counts one error.
TEST_F(FileBackupJobTest, WhatTheScanCannotReadKeepsItsCopiesOffTheDeleteList) {
    WriteLocal("kept/a.txt", "a");
    WriteLocal("kept/inner/b.txt", "b");
    files.AddFile("/Backup/kept/a.txt", "a");
    files.AddFile("/Backup/kept/inner/b.txt", "b");
    files.AddFile("/Backup/gone.txt", "gone");
    // The mode is put on path, relative to the local folder, for one comparison. With 0444 the
    // names in "kept" can be read but its entries not examined, so "a.txt" and "inner" fail
    // separately and make 2 errors.
    const struct {
        const char* path;
        mode_t mode;
        int errors;
        std::vector<std::string> deleted;
    } cases[] = {
        {"kept", 0, 1, {"/Backup/gone.txt"}},        // cannot be opened
        {"kept", 0444, 2, {"/Backup/gone.txt"}},     // listed, its entries cannot be examined
        {"kept/inner", 0, 1, {"/Backup/gone.txt"}},  // deeper
        {"", 0, 0, {}},                              // the backup folder itself: offline
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
        const std::string path = c.path[0] ? local + "/" + c.path : local;
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        int errors = 0;
        {
            // Root is not bound by file modes, so without this a test run as root would read
            // everything. The inner scope ends it after the comparison.
            ScopedNoDacOverride modes;
            if (!modes.Active()) GTEST_SKIP() << "cannot drop root's way past file modes";
            ASSERT_TRUE(Compare(errors));
        }
        // Opens the folder again before the checks, since the next case has to get into it.
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        EXPECT_EQ(errors, c.errors);
        // "gone.txt" is still listed in the first three cases: an unreadable folder protects its
        // own copies, not those elsewhere.
        EXPECT_EQ(DeleteList(), c.deleted);
    }
}

// The error is counted once for the folder, not once per attempt, and the copies in it stay off
// the delete list.
TEST_F(FileBackupJobTest, ListingThatKeepsFailingSkipsItsFilesWithOneError) {
    WriteLocal("sub/a.txt", "x");
    files.AddFile("/Backup/sub/a.txt", "old");
    files.FailCalls(DiskCall::GetDirectoryListing, xConnectFailed, -1, "/Backup/sub");
    int errors = 0;
    ASSERT_TRUE(Compare(errors));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(StatusOf("a.txt"), fsUnchanged);
    EXPECT_TRUE(DeleteList().empty());
}

}  // namespace

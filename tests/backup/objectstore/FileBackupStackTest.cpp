// A file-by-file backup on the real stack: the advanced disk on the local
// object store, a thousand files, a second run, local deletes with
// "autoCleanup", a search and a cleanup of its list, and the run logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "backup/SimpleBackupJob.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/KXMLDoc.h"
#include "network/KelvorOnlineCheck.h"
#include "service/KelvorDiskManagerEvents.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// The test names file0, file1 and file3 and folders 0 to 12, 57 and the last one, so these counts
// can't drop below 4 files and 58 folders without changing it. Their product, 1,000, is the file
// total expected in the run log.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 10;

// Keeps the XML of the last "backupFileList".
class ListReceiver : public BackupJobEvents {
public:
    // Both parts belong to this call and are freed when it returns, so their content is kept as
    // XML text. The strings are emptied first: a null part leaves an empty string, not the text of
    // an earlier call.
    void OnBackupFileList(std::unique_ptr<BackupFileListPart> scan, std::unique_ptr<BackupFileListPart> deleted, int,
                          int, int) override {
        std::lock_guard<std::mutex> guard(mutex);
        scanXml.Empty();
        deletedXml.Empty();
        if (scan) scan->SaveToXML(scanXml);
        if (deleted) deleted->SaveToXML(deletedXml);
        ++calls;
    }
    std::mutex mutex;
    CStr scanXml, deletedXml;
    int calls = 0;
};

class FileBackupStackTest : public ::testing::Test {
protected:
    // FAIL and ASSERT return from here at once. GoogleTest then skips the test body but still runs
    // TearDown, which may find backup and disk null.
    void SetUp() override {
        try {
            bucket = KDTestStackBucket::Advanced();
            KDTestStack::Settings settings;
            settings.bucket = bucket->Name();
            settings.cacheFolder = temp.Path() + "/service";
            settings.mountPath = temp.Path() + "/mnt";
            KDTestStack::WriteSettingsFile(temp.Path() + "/settings.xml", settings);
            stack = std::make_unique<KDTestStack>(temp.Path() + "/settings.xml", temp.Path() + "/cache");
        } catch (const KDException& e) {
            FAIL() << "stack: " << e.code << " " << e.message.GetString();
        } catch (const std::exception& e) {
            FAIL() << "stack: " << e.what();
        }
        // A borrowed pointer into the stack, which stays the owner; the cast gives access to
        // SetKelvorLogger and the type the backup takes.
        disk = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
        ASSERT_NE(disk, nullptr);
        logger.SetLogDirectory((temp.Path() + "/logs").c_str());
        disk->SetKelvorLogger(&logger);
        local = temp.Path() + "/local";
        for (int folder = 0; folder < kFolders; ++folder) {
            const std::string path = local + "/f" + std::to_string(folder);
            std::filesystem::create_directories(path);
            for (int file = 0; file < kFilesPerFolder; ++file)
                std::ofstream(path + "/file" + std::to_string(file) + ".txt") << "content " << folder << "/" << file;
        }
        job.backupJobID.Set(41);
        job.backupJobGUID.Set("stack-job");
        job.jobName.Set("Stack Job");
        // With this set, an ordinary backup run also removes what was deleted locally. The test
        // switches it off before the search, so that the files found there stay until the explicit
        // cleanup.
        job.autoCleanup.Set(true);
        job.reportSummaries.Set(false);
        job.owner = const_cast<BucketConfig*>(&stack->Bucket());
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.Set(local.c_str());
        // Paths below the local folder are appended to this base: local + "/f57/file3.txt" is
        // looked up as "/Mirror/f57/file3.txt".
        folder->basePath.Set("/Mirror/");
        job.AddBackupDirectoryConfig(folder);
        BackupJobEnvironment environment;
        environment.onlineCheck = &online;
        backup = std::make_unique<SimpleBackupJob>(disk, &job, environment);
    }
    // The backup is stopped and destroyed before the logger is detached. The logger is declared
    // after the stack and so destroyed before it; without the reset, the disk would still point to
    // a dead logger.
    void TearDown() override {
        if (backup) backup->Shutdown();
        backup.reset();
        if (disk) disk->SetKelvorLogger(nullptr);
    }
    // Polls every 10 ms and gives up after five minutes, so a hung run fails the test instead of
    // blocking it. The else belongs to the inner if.
    bool WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (backup->IsActive())
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }
    // The summary lines of backuplog.csv, split at ','.
    std::vector<std::vector<std::string>> Summaries() {
        std::vector<std::vector<std::string>> out;
        // A log that does not exist yet yields no lines, so the callers' size checks fail before a
        // row is indexed.
        std::ifstream in(temp.Path() + "/logs/backuplog.csv");
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            // A plain split without quoting: a comma inside a field would shift the later columns,
            // and an empty last field is dropped ("a,b," gives two fields).
            std::stringstream split(line);
            std::string field;
            while (std::getline(split, field, ',')) fields.push_back(field);
            out.push_back(fields);
        }
        return out;
    }
    // Wraps the raw result so that each lookup is freed; null means the path is not on the disk.
    std::unique_ptr<DirectoryEntry> Entry(const std::string& path) {
        return std::unique_ptr<DirectoryEntry>(stack->FormatDisk().GetDirectoryEntry(path.c_str()));
    }

    // Members are destroyed in reverse order: the backup goes before the job, online check and
    // stack it uses, and the temporary folder goes last.
    KDTestTempDir temp;
    std::unique_ptr<KDTestStackBucket> bucket;
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskBase* disk = nullptr;
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck online{script->MakeHost(script), onlineClock};
    KelvorLogger logger{30, KDClock::System()};
    BackupJobConfig job;
    std::string local;
    std::unique_ptr<SimpleBackupJob> backup;
};

TEST_F(FileBackupStackTest, MirrorsSecondRunCleansUpSearchesAndLogs) {
    ASSERT_TRUE(backup->StartThreadedBackup());
    ASSERT_TRUE(WaitIdle());
    auto summaries = Summaries();
    ASSERT_EQ(summaries.size(), 1u);
    // runId,start,duration,bucket,totalFiles,totalBytes,newFiles,newBytes,errors,result,job
    ASSERT_GE(summaries[0].size(), 11u);
    EXPECT_EQ(summaries[0][4], std::to_string(kFolders * kFilesPerFolder));
    EXPECT_EQ(summaries[0][6], std::to_string(kFolders * kFilesPerFolder));
    EXPECT_EQ(summaries[0][8], "0");
    EXPECT_EQ(summaries[0][9], "COMPLETE");
    EXPECT_EQ(summaries[0][10], "Stack Job");
    const std::string runLog = temp.Path() + "/logs/backup-" + summaries[0][0] + ".csv";
    EXPECT_TRUE(std::filesystem::exists(runLog)) << runLog;
    for (const int folder : {0, 57, kFolders - 1}) {
        const std::string name = "/f" + std::to_string(folder) + "/file3.txt";
        auto entry = Entry("/Mirror" + name);
        ASSERT_NE(entry, nullptr) << name;
        struct stat st {};
        ASSERT_EQ(stat((local + name).c_str(), &st), 0);
        EXPECT_EQ(entry->GetLocalModifiedTime(0), st.st_mtime);
        EXPECT_EQ(entry->GetLocalCreateTime(0), st.st_ctime);
        // The whole st_mode is compared, file type bits included: a regular file with 0644 gives
        // 0100644.
        EXPECT_EQ(static_cast<unsigned>(entry->GetIntAttribute("mode", 0)), st.st_mode);
    }

    // Nothing changed: nothing is uploaded.
    ASSERT_TRUE(backup->StartThreadedBackup());
    ASSERT_TRUE(WaitIdle());
    summaries = Summaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[1][4], std::to_string(kFolders * kFilesPerFolder));
    EXPECT_EQ(summaries[1][6], "0");

    // Ten files deleted locally go from the disk, into its archive.
    for (int i = 0; i < 10; ++i) std::filesystem::remove(local + "/f" + std::to_string(i) + "/file0.txt");
    ASSERT_TRUE(backup->StartThreadedBackup());
    ASSERT_TRUE(WaitIdle());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Entry("/Mirror/f" + std::to_string(i) + "/file0.txt"), nullptr) << i;
    EXPECT_NE(Entry("/~VersionArchive"), nullptr);

    // A search lists what a later cleanup deletes.
    job.autoCleanup.Set(false);
    // Folders 10 to 12 were untouched by the previous deletes, so exactly these three files are
    // missing locally.
    for (int i = 10; i < 13; ++i) std::filesystem::remove(local + "/f" + std::to_string(i) + "/file1.txt");
    ListReceiver receiver;
    // The receiver lives on the test's stack, and its fields are read below without the mutex;
    // both rely on waiting for idle first.
    ASSERT_TRUE(backup->StartThreadedBackupSearch(&receiver, 5));
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(receiver.calls, 1);
    KXMLDoc document;
    ASSERT_EQ(document.ParseDocument(receiver.deletedXml.GetString(), false), 1) << receiver.deletedXml.GetString();
    auto list = std::make_unique<DeletedFileList>(0, 0);
    list->LoadFromXML(document.GetRootElement());
    ASSERT_EQ(list->Count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(list->GetAt(i).path), "/Mirror/f" + std::to_string(10 + i) + "/file1.txt");
    ASSERT_TRUE(backup->StartThreadedCleanup(std::move(list)));
    ASSERT_TRUE(WaitIdle());
    for (int i = 10; i < 13; ++i) EXPECT_EQ(Entry("/Mirror/f" + std::to_string(i) + "/file1.txt"), nullptr) << i;
    summaries = Summaries();
    // Three backups and the cleanup make four lines; the search is expected to add none, which
    // puts the cleanup at index 3.
    ASSERT_EQ(summaries.size(), 4u);
    EXPECT_EQ(summaries[3][9], "CLEANUP COMPLETE");
}

}  // namespace

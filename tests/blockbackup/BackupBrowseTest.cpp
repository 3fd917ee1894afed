// Browsing a vault through its manager (the advanced disk on the in-memory
// store): the runs, folder listings and sizes as of a run, the idle time a
// listing resets, the name records' XML, and the list of runs while the
// worker has the database closed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "backup/BackupFileKinds.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/BackupOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/OperationReport.h"
#include "diskformats/BackupVaultRecords.h"
#include "tests/blockbackup/VaultTestSupport.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Gives one line per entry in list order, with a slash after folders, such as "/home/docs/sub/ 0".
// Comparing the whole text therefore checks the order as well.
std::string Listed(DirectoryList& list) {
    std::string out;
    for (DirectoryEntry* entry : list.Walk())
        out += std::string(entry->path) + (entry->isDirectory ? "/" : "") + " " + std::to_string(entry->size) + "\n";
    return out;
}

// Opens a new vault for each test and fills its database directly through Db(), so no real backup
// has to run. Run() and File() write the rows, and the tests then read them back through the
// manager's browsing calls.
class BackupBrowseTest : public VaultFixture {
protected:
    void SetUp() override {
        vault = MakeVault();
        vault->OpenBackup(&Disk(), kVaultGuid, obmCreate);
        ASSERT_EQ(OpenResult(*vault), 100);
    }
    // The vault goes first, while the disk and clock it was set up with still exist.
    void TearDown() override { vault.reset(); }

    BackupDB& Db() { return vault->Database(); }
    // The clock is set before the run starts because the start time is taken from it. The run is
    // marked complete at once, as unfinished runs are not offered in the list of runs.
    int Run(time_t start) {
        clock->SetWallTime(start);
        const int id = Db().StartNewBackup(1, 2800);
        Db().UpdateBackupState(id, bsComplete);
        return id;
    }
    // A version of run addedIn in folder path; retiredAfter > 0 ends it after that run.
    void File(const char* path, const char* name, int addedIn, int64_t size, int retiredAfter = 0, int type = bftFile) {
        // The size given is the one a listing should show: 5 is stored as 15 with a data offset of
        // 10, and comes back as 15 - 10 = 5. The version must be committed before it is retired,
        // because retiring looks it up by its file id.
        ActiveFile file;
        file.fileId = Db().GetNextFileID();
        file.directoryId = Db().GetDirectoryID(path, true);
        file.fileName = name;
        file.addedInBackup = addedIn;
        file.backupJobId = 1;
        file.size = size + 10;
        file.dataOffset = 10;  // the stream's metadata is not counted
        file.lastModified = 1600000000;
        file.type = type;
        Db().CommitFile(&file);
        if (retiredAfter > 0) Db().UpdateFileLastBackupIDandCleanupIndex(file.fileId, retiredAfter, 2800);
    }
    std::string Listing(int run, const char* path, bool folders = true, bool files = true) {
        std::unique_ptr<DirectoryList> list = vault->GetBackupDirectoryListing(run, path, folders, files);
        return Listed(*list);
    }

    std::unique_ptr<BlockBackupManager> vault;
};

// The outputs start at 99, so the zeroes prove that they are written even when the call answers
// -1. The literal run number 1 relies on the first run of a new vault getting that id.
TEST_F(BackupBrowseTest, APathNeverBackedUpListsEmptyAndSizesMinusOneWithZeroes) {
    Run(1700000000);
    File("/home/docs", "a.txt", 1, 5);
    EXPECT_EQ(Listing(1, "/home/elsewhere"), "");
    for (bool recursive : {false, true}) {
        int count = 99;
        int64_t size = 99;
        EXPECT_EQ(vault->GetBackupDirectorySize(1, "/home/elsewhere", recursive, count, size), -1);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(size, 0);
    }
}

TEST_F(BackupBrowseTest, AFileDeletedAfterARunIsListedAndCountedForThatRunOnly) {
    const int first = Run(1700000000);
    // Retired after the first run, the file still belongs to that run and is gone from the second.
    File("/home/docs", "gone.txt", first, 100, first);
    File("/home/docs", "kept.txt", first, 20);
    File("/home/docs/sub", "deep.txt", first, 3);
    const int second = Run(1700003600);
    File("/home/docs", "new.txt", second, 7);

    // The subfolder comes before the files and shows size 0, although it holds a file of 3 bytes.
    EXPECT_EQ(Listing(first, "/home/docs"), "/home/docs/sub/ 0\ngone.txt 100\nkept.txt 20\n");
    EXPECT_EQ(Listing(second, "/home/docs"), "/home/docs/sub/ 0\nkept.txt 20\nnew.txt 7\n");
    EXPECT_EQ(Listing(second, "/home/docs", false, true), "kept.txt 20\nnew.txt 7\n");
    EXPECT_EQ(Listing(second, "/home/docs", true, false), "/home/docs/sub/ 0\n");

    struct Case {
        int run;
        bool recursive;
        int count;
        int64_t size;
    };
    // The first run has 100 + 20 = 120 bytes, the second 20 + 7 = 27. Recursion adds the 3 bytes
    // of deep.txt, which gives 123 and 30.
    for (const Case c : {Case{first, false, 2, 120}, Case{first, true, 3, 123}, Case{second, false, 2, 27},
                         Case{second, true, 3, 30}}) {
        SCOPED_TRACE(std::to_string(c.run) + (c.recursive ? " recursive" : ""));
        int count = 0;
        int64_t size = 0;
        EXPECT_EQ(vault->GetBackupDirectorySize(c.run, "/home/docs", c.recursive, count, size), 0);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(size, c.size);
    }
    // By id the figures are added to what the caller holds.
    int count = 1;
    int64_t size = 1000;
    // Starting from 1 and 1000, the second run's 3 files and 30 bytes lead to 4 and 1030. A caller
    // that wants plain totals has to pass zeroes.
    vault->GetBackupDirectorySize(second, Db().GetDirectoryID("/home/docs", false), true, count, size);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(size, 1030);

    const std::unique_ptr<BackupInfoList> runs = vault->GetBackupList();
    std::vector<int> ids;
    for (BackupInfo* info : runs->Walk()) ids.push_back(info->backupID);
    // The newest run comes first.
    EXPECT_EQ(ids, (std::vector<int>{second, first}));
}

TEST_F(BackupBrowseTest, LinksListAsFilesMarkedWithTheLinkType) {
    const int run = Run(1700000000);
    File("/home", "plain.txt", run, 4);
    File("/home", "to-file", run, 0, 0, bftSymbolicLink);
    File("/home", "to-folder", run, 0, 0, bftSymbolicLink);
    // A foreign vault marks a link to a folder as a folder as well.
    File("/home", "foreign-to-folder", run, 0, 0, bftSymbolicLink | bftDirectory);
    File("/home/sub", "inner", run, 1);

    const std::unique_ptr<DirectoryList> list = vault->GetBackupDirectoryListing(run, "/home", true, true);
    std::string out;
    for (DirectoryEntry* entry : list->Walk())
        out += std::string(entry->path) + (entry->isDirectory ? "/" : "") +
               " type=" + std::to_string(entry->GetUIntAttribute("type", 0)) + "\n";
    EXPECT_EQ(out,
              "/home/sub/ type=0\nforeign-to-folder type=40960\nplain.txt type=0\nto-file type=40960\n"
              "to-folder type=40960\n");
}

TEST_F(BackupBrowseTest, AFolderThatIsItsOwnAncestorIsCountedOnce) {
    const int run = Run(1700000000);
    File("/a", "x", run, 5);
    File("/a/b", "y", run, 6);
    const int64_t a = Db().GetDirectoryID("/a", false);
    const int64_t b = Db().GetDirectoryID("/a/b", false);
    // The parent of /a becomes /a/b, whose parent is /a, so following children downwards would go
    // round for good unless visited folders are recognised. With each folder taken once the result
    // is 2 files and 5 + 6 = 11 bytes.
    Db().Exec(("UPDATE directories SET parentdirectoryid = " + std::to_string(b) +
               " WHERE directoryid = " + std::to_string(a) + ";")
                  .c_str());
    int count = 0;
    int64_t size = 0;
    EXPECT_EQ(vault->GetBackupDirectorySize(run, "/a", true, count, size), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, 11);
}

// The first step tests the listing and the second the size call. Each starts with at least 900
// seconds of idle time, so a call that did not reset it would fail the final comparison.
TEST_F(BackupBrowseTest, ListingAndSizingMarkTheVaultActive) {
    Run(1700000000);
    File("/home", "a", 1, 1);
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        clock->SetWallTime(clock->WallTime() + 900);
        ASSERT_GE(vault->GetIdleTime(), 900);
        const int64_t before = clock->WallTime();  // the fake clock moves while the database works
        if (step == 0) {
            Listing(1, "/home");
        } else {
            int count = 0;
            int64_t size = 0;
            vault->GetBackupDirectorySize(1, "/home", false, count, size);
        }
        // The reset happens after "before" was taken, so the idle time cannot exceed the clock's
        // advance since then. Reading the clock last can only raise that limit, while the reverse
        // order could fail by chance.
        const int64_t idle = vault->GetIdleTime();  // read before the clock, which may still move
        EXPECT_LE(idle, static_cast<int64_t>(clock->WallTime()) - before);
    }
}

TEST_F(BackupBrowseTest, AVaultNameWithoutTimeStampListsWithTimeStampZero) {
    Disk().WriteBackupInfo("00112233445566778899aabbccddeeff", "config-guid", "machine", "Desk", 0, nullptr, nullptr,
                           nullptr);
    std::unique_ptr<BackupVaultList> vaults(Disk().GetBackupVaultList());
    ASSERT_NE(vaults, nullptr);
    // Stays empty if the vault is not in the list, so the search below fails in that case too.
    std::string xml;
    for (BackupVaultInfo* info : vaults->Walk()) {
        if (info->vaultGUID != "00112233445566778899aabbccddeeff") continue;
        CStr text;
        info->SaveToXML(text);
        xml = text.GetString();
    }
    EXPECT_NE(xml.find("timeStamp='0'"), std::string::npos) << xml;
    vaults->Clear(true);
}

// Closes the database as an upload does and holds it closed until released.
class UploadingVault : public BlockBackupManager {
public:
    using BlockBackupManager::BlockBackupManager;
    // Shutdown is called here because, once this destructor has finished, the two flags are gone
    // and virtual calls resolve to the base class. The worker must not be inside ExecuteOperation
    // by then.
    ~UploadingVault() override { Shutdown(); }

    // The two flags are the handshake between threads: the worker sets closed, the test sets
    // release. They are atomic because each is written by one thread while the other polls it.
    std::atomic<bool> closed{false};
    std::atomic<bool> release{false};

protected:
    // Stands in for the upload only; other operation types run as usual in the base class.
    void ExecuteOperation(BackupOperation& operation) override {
        if (operation.GetType() != OperationType::BlockBackup) {
            BlockBackupManager::ExecuteOperation(operation);
            return;
        }
        // The flag is raised after the close, so a test that sees it knows the database is shut.
        // The wait ends on release or when the operation is cancelled, and the database is
        // reopened either way.
        CloseLocalBackupDB();
        closed = true;
        while (!release.load() && !operation.IsCancelled()) std::this_thread::yield();
        OpenLocalBackupDB();
    }
};

// Counts the database checks among the pending operations, walking the report's entries through
// next[0].
int QueuedChecks(BlockBackupManager& vault) {
    OperationReport report;
    vault.GetPendingOperations(&report);
    int checks = 0;
    for (OperationReportEntry* entry = report.GetFirst(); entry; entry = entry->next[0])
        if (entry->opType == static_cast<int32_t>(OperationType::VerifyDB)) ++checks;
    return checks;
}

TEST_F(BackupBrowseTest, TheListOfRunsDuringAnUploadAnswers139AndQueuesOneCheckWithoutOpening) {
    // The fixture's vault has to go first, since the replacement opens the same vault GUID on the
    // same disk.
    vault.reset();
    auto uploading = std::make_unique<UploadingVault>(clock, &onlineCheck);
    uploading->OpenBackup(&Disk(), kVaultGuid, obmCreate);
    ASSERT_EQ(OpenResult(*uploading), 100);
    uploading->QueueBackupOperation(std::make_unique<BackupJobConfig>());
    // Until the worker has reached its waiting point the database may still be open, and the calls
    // below would not meet the state under test.
    ASSERT_TRUE(Eventually([&] { return uploading->closed.load(); }));
    // Asking twice shows that a second refusal does not add a second check to the queue.
    for (int call = 0; call < 2; ++call) {
        const CaughtKDException thrown = ThrownBy([&] { uploading->GetBackupList(); });
        EXPECT_EQ(thrown.code, xBackupDatabaseUnavailable);
        EXPECT_EQ(thrown.message, "Backup Vault database is unavailable. Attempting to redownload.");
        EXPECT_FALSE(uploading->Database().IsOpen());
    }
    EXPECT_EQ(QueuedChecks(*uploading), 1);
    // The folder views are no way round it: they need the open database.
    EXPECT_EQ(ThrownBy([&] { uploading->GetBackupDirectoryListing(1, "/", true, true); }).message, "backupDB.IsOpen()");
    uploading->release = true;
    // After the release the vault has to report a good open again before the list of runs can be
    // expected to work.
    ASSERT_EQ(OpenResult(*uploading), 100);
    EXPECT_NO_THROW(uploading->GetBackupList());
}

}  // namespace

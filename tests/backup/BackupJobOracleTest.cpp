// The job oracle of the backup selection editor: check states, exclusion
// status, default remote folders, option edits and the background count.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupJobOracle.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KelvorPortHost.h"
#include "foundation/KelvorStringArray.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/KDTestThreads.h"
#include "tests/support/shared/CaughtException.h"

namespace {

class BackupJobOracleTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto job = std::make_unique<BackupJobConfig>();
        job_ = job.get();
        oracle_ = std::make_unique<BackupJobOracle>(std::move(job));
    }

    BackupDirectoryConfig* Dir(const char* path, IncludeTypeSetting type = itAllFiles, bool subdirs = true) {
        return oracle_->AddBackupDirectory(path, type, subdirs);
    }

    static void Add(ConfigStringArray& list, const char* text) { list.strings.Append(text); }

    static void Touch(const std::string& path) { std::ofstream(path) << "data"; }

    // The records of the finished count, "'name' count size state members..." (members sorted:
    // they come in the order the folder lists them).
    std::vector<std::string> TypeRecords() {
        std::vector<std::string> records;
        oracle_->EnumerateFileTypes(
            [](const FileTypeCounts* record, void* context) {
                std::string line = std::string("'") + record->name + "' " + std::to_string(record->count) + " " +
                                   std::to_string(record->totalSize) + " " + std::to_string(record->checkState);
                std::vector<std::string> members;
                for (int i = 0; i < record->subEntries.Count(); ++i)
                    members.push_back(record->subEntries.GetAt(i)->GetString());
                std::sort(members.begin(), members.end());
                for (const std::string& member : members) line += " " + member;
                static_cast<std::vector<std::string>*>(context)->push_back(line);
                return true;
            },
            &records);
        std::sort(records.begin(), records.end());
        return records;
    }

    bool CountFinished() {
        return Eventually([&] { return !oracle_->BackupEnumerationActive(); });
    }

    BackupJobConfig* job_ = nullptr;  // owned by the oracle
    std::unique_ptr<BackupJobOracle> oracle_;
};

TEST_F(BackupJobOracleTest, ABackupDirectoryWithDefaultRulesIsCheckedAndAnyRuleMakesItCustom) {
    const struct {
        const char* rule;
        void (*apply)(BackupDirectoryConfig*);
    } cases[] = {
        {"excludeDirectories", [](BackupDirectoryConfig* d) { Add(d->excludeDirectories, "x"); }},
        {"excludeDirectoriesWildcard", [](BackupDirectoryConfig* d) { Add(d->excludeDirectoriesWildcard, "x*"); }},
        {"excludeFiles", [](BackupDirectoryConfig* d) { Add(d->excludeFiles, "/d/f"); }},
        {"excludeFilesWildcard", [](BackupDirectoryConfig* d) { Add(d->excludeFilesWildcard, "*.tmp"); }},
        {"includeType", [](BackupDirectoryConfig* d) { d->includeType.Set(itAllButListedTypes); }},
        {"includeSubdirs", [](BackupDirectoryConfig* d) { d->includeSubdirs.Set(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        SetUp();
        BackupDirectoryConfig* d = Dir("/d");
        EXPECT_EQ(oracle_->GetCheckStateForDirectory("/d"), ncsChecked);
        c.apply(d);
        EXPECT_EQ(oracle_->GetCheckStateForDirectory("/d"), ncsCheckedCustom);
    }
}

TEST_F(BackupJobOracleTest, FoldersAroundABackupDirectoryShowWhatCoversThem) {
    BackupDirectoryConfig* d = Dir("/d");
    Add(d->excludeFiles, "/d/a/x.txt");
    Add(d->excludeDirectories, "tmp");
    Add(d->excludeDirectoriesWildcard, "cache*");
    const struct {
        const char* path;
        BackupNodeCheckState state;
    } cases[] = {
        {"/e", ncsUnchecked},
        {"/", ncsChildChecked},
        {"/dd", ncsUnchecked},
        {"/d/a", ncsParentCheckedCustom},  // an excluded file lies inside it
        {"/d/b", ncsParentCheckedCustom},  // the wildcard list narrows every folder
        {"/d/tmp", ncsManualExcluded},
        {"/d/tmp/x", ncsParentManualExcluded},
        {"/d/tmp/x/y", ncsParentManualExcluded},
        {"/d/cache1", ncsWildcardExcluded},
        {"/d/cache1/sub", ncsWildcardExcluded},
        {"/d/CACHE2", ncsWildcardExcluded},
    };
    for (const auto& c : cases) EXPECT_EQ(oracle_->GetCheckStateForDirectory(c.path), c.state) << c.path;
    d->excludeDirectoriesWildcard.strings.Clear(true);
    EXPECT_EQ(oracle_->GetCheckStateForDirectory("/d/a"), ncsParentCheckedCustom);
    EXPECT_EQ(oracle_->GetCheckStateForDirectory("/d/b"), ncsParentChecked);
}

TEST_F(BackupJobOracleTest, ExcludeStatusNamesTheEntryAnAncestorOrAWildcard) {
    BackupDirectoryConfig* d = Dir("/d");
    Add(d->excludeDirectories, "/d/old");
    Add(d->excludeFilesWildcard, "*.bak");
    Add(d->excludeFiles, "/d/keep/secret.txt");
    const struct {
        const char* path;
        bool isDirectory;
        BackupExcludeStatus status;
    } cases[] = {
        {"/d/old", true, besExcluded},
        {"/d/old/sub", true, besParentExcluded},
        {"/d/old/sub/f", false, besParentExcluded},
        {"/d/x.BAK", false, besWildcard},
        {"/d/keep/secret.txt", false, besExcluded},
        {"/d/keep/other.txt", false, besNotExcluded},
        {"/d", true, besNotExcluded},
        {"/elsewhere", true, besNotExcluded},
    };
    for (const auto& c : cases) EXPECT_EQ(oracle_->CheckExcludeStatus(c.path, c.isDirectory), c.status) << c.path;
}

TEST_F(BackupJobOracleTest, ANewBackupDirectoryFollowsItsParentsRemoteFolder) {
    EXPECT_EQ(std::string(oracle_->GetBasePathForDirectory("/home/u/docs")),
              std::string("/backups/") + GetComputerNameUTF8().GetString() + "/home/u/docs/");
    BackupDirectoryConfig* home = Dir("/home/u");
    home->basePath.Set("/backups/host/home/u/");
    EXPECT_EQ(std::string(oracle_->GetBasePathForDirectory("/home/u/docs")), "/backups/host/home/u/docs/");
    EXPECT_EQ(std::string(oracle_->GetBasePathForDirectory("/home/u/docs/deep")), "/backups/host/home/u/docs/deep/");
    EXPECT_EQ(std::string(Dir("/home/u/docs/deep/er")->basePath.value), "/backups/host/home/u/docs/deep/er/");
}

TEST_F(BackupJobOracleTest, OnlyAChangeOfTypeKindEmptiesTheFileList) {
    const struct {
        IncludeTypeSetting from, to;
        int listed;
    } cases[] = {
        {itOnlyListedTypes, itAllButListedTypes, 1},
        {itOnlyListedTypes, itOnlyFileList, 0},
        {itOnlyFileList, itAllFiles, 1},
        {itAllButListedTypes, itAllFiles, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        SetUp();
        Add(Dir("/d", c.from)->fileList, ".doc");
        BackupDirectoryConfig* d = oracle_->SetBackupOptions("/d", c.to, false);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->fileList.strings.Count(), c.listed);
        EXPECT_EQ(d->includeType.value, c.to);
        EXPECT_FALSE(d->includeSubdirs.value);
    }
    EXPECT_EQ(oracle_->SetBackupOptions("/d", itNone, true), nullptr);
    EXPECT_EQ(oracle_->GetExactBackupDirForDirectory("/d"), nullptr);
    EXPECT_EQ(oracle_->SetBackupOptions("/none", itNone, true), nullptr);
    EXPECT_EQ(job_->backupDirectories.Count(), 0);
}

TEST_F(BackupJobOracleTest, EditsWithoutTheirSettingFailAsConsistencyChecks) {
    KelvorStringArray none;
    EXPECT_EQ(ThrownBy([&] { oracle_->SetBackupAdvancedOptions("/d", "/b/", none, none, false); }).message,
              "NULL != backupDir");
    for (auto edit : {&BackupJobOracle::AddFileToListOfFiles, &BackupJobOracle::RemoveFileFromListOfFiles,
                      &BackupJobOracle::ExcludeFileFromBackup, &BackupJobOracle::UnexcludeFileFromBackup}) {
        const CaughtKDException failure = ThrownBy([&] { (oracle_.get()->*edit)("f", nullptr); });
        EXPECT_EQ(failure.code, xAssertFailed);
        EXPECT_EQ(failure.message, "NULL != dirConfig");
    }
}

TEST_F(BackupJobOracleTest, CountingGroupsSpellingsOfOneExtension) {
    KDTestTempDir temp;
    for (const char* name : {"a.JPG", "b.jpg", "README", "c.txt"}) Touch(temp.File(name));
    BackupDirectoryConfig folder;
    folder.directoryName.Set(temp.Path().c_str());
    Add(folder.fileList, "GROUP-5");
    folder.includeType.Set(itOnlyListedTypes);
    oracle_->StartBackupEnumeration(&folder, true);
    ASSERT_TRUE(CountFinished());
    EXPECT_EQ(TypeRecords(), (std::vector<std::string>{"'' 1 4 1", "'.jpg' 2 8 2", "'.txt' 1 4 1",
                                                       "'GROUP-13' 1 4 1 .txt", "'GROUP-5' 2 8 1 .JPG .jpg"}));
    int count = -1;
    int64_t size = -1;
    oracle_->GetEnumerationCounts(count, size);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(oracle_->GetFileCountUpdateValue(), 4);
}

TEST_F(BackupJobOracleTest, CountsAreZeroWithoutAndForAMissingFolder) {
    int count = -1;
    int64_t size = -1;
    oracle_->GetEnumerationCounts(count, size);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(size, 0);
    BackupDirectoryConfig missing;
    missing.directoryName.Set("/nonexistent/kd-oracle");
    oracle_->StartBackupEnumeration(&missing, true);
    ASSERT_TRUE(CountFinished());
    oracle_->GetEnumerationCounts(count, size);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(TypeRecords().empty());
}

TEST_F(BackupJobOracleTest, ANewCountStopsAndJoinsTheRunningOne) {
    KDTestTempDir temp;
    for (int d = 0; d < 20; ++d) {
        const std::string dir = temp.File("d" + std::to_string(d));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < 100; ++f) Touch(dir + "/f" + std::to_string(f) + ".txt");
    }
    BackupDirectoryConfig folder;
    folder.directoryName.Set(temp.Path().c_str());
    for (int round = 0; round < 5; ++round) {
        oracle_->StartBackupEnumeration(&folder, true);
        EXPECT_LE(ThreadsNamed("AsyncBackupEnumerator"), 1);
    }
    ASSERT_TRUE(CountFinished());
    int count = 0;
    int64_t size = 0;
    oracle_->GetEnumerationCounts(count, size);
    EXPECT_EQ(count, 2000);
    oracle_->CancelBackupEnumeration();
    EXPECT_EQ(ThreadsNamed("AsyncBackupEnumerator"), 0);
    EXPECT_FALSE(oracle_->BackupEnumerationActive());
}

}  // namespace

// The bucket manager's block backup operations: runs and searches queued on
// the vault's manager (opened when needed), opening failures reported and
// answered with 0 by the starts and passed on by the listings, the
// statistics asked only of an open vault, and a block job's run refused on a
// vault of another computer.
#include <string>

#include "blockbackup/BackupStats.h"
#include "blockbackup/BlockBackupJob.h"
#include "diskcore/CacheDB.h"
#include "diskcore/DirectoryList.h"
#include "tests/manager/OperationControlFixture.h"
#include "tests/support/shared/CaughtException.h"

using namespace opcontrol;

namespace {

// Each test starts a disk, calls the bucket manager and then reads the journal, where the fake
// vault manager writes one line per call with the vault's GUID and the arguments. Counting exact
// lines shows both that a call arrived and how often the vault was opened. The openVault and
// ownership hooks make the fake throw, which drives the failure paths. The fake's answers are
// fixed numbers, so an expected 21, 22, 44 or 9 shows that its value came through the manager
// unchanged.
const char* const kVault = "00112233445566778899aabbccddeeff";
const std::string kVaultText = kVault;

// Sets only the name, the one job field the fake vault copies into its journal lines.
std::unique_ptr<BackupJobConfig> Named(const char* name) {
    auto job = std::make_unique<BackupJobConfig>();
    job->jobName.Set(name);
    return job;
}

}  // namespace

TEST_F(OperationControlTest, RunsAndSearchesAreQueuedOnTheVaultOpenedWhenNeeded) {
    BucketManager& bucket = StartDisk("disk-a");
    EXPECT_EQ(bucket.StartBlockBackup(kVault, Named("Daily")), 21);
    EXPECT_EQ(bucket.StartBlockBackupSearch(kVault, Named("Daily"), nullptr, 5), 22);
    // Two starts but one open line: the search finds the vault that the run opened.
    EXPECT_EQ(journal.Count("vault open " + kVaultText + " " + std::to_string(obmOpenUnchecked)), 1);
    EXPECT_EQ(journal.Count("vault backup " + kVaultText + " Daily"), 1);
    // The trailing 5 is the notifyParam given to the search.
    EXPECT_EQ(journal.Count("vault search " + kVaultText + " Daily 5"), 1);
}

TEST_F(OperationControlTest, AVaultThatCannotOpenIsReportedAndAStartAnswersZero) {
    BucketManager& bucket = StartDisk("disk-a");
    // The fake copies this hook when a vault manager is made, so it must be set before the first
    // call that needs the vault.
    openVault = [](const char*) { KD_THROW_MSG(xFailed, "the vault cannot be read"); };
    struct Case {
        const char* name;
        // Held as a callable so that the start runs inside the loop, under its own trace, and not
        // while the table is built.
        std::function<int()> start;
        const char* report;
    };
    const Case cases[] = {
        {"run", [&] { return bucket.StartBlockBackup(kVault, Named("Daily")); },
         "Failed to open backup vault for backup"},
        {"search", [&] { return bucket.StartBlockBackupSearch(kVault, Named("Daily"), nullptr, 1); },
         "Failed to open backup vault for backup search"},
        {"no vault configured", [&] { return bucket.StartBlockBackup("", Named("Daily")); },
         "Failed to open backup vault for backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.start(), 0);
        // The texts pile up over the cases. Neighbouring cases expect different texts, so a start
        // that reported nothing would leave the previous text last and fail the comparison.
        const std::vector<std::string> texts = ReportTexts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.report);
    }
    EXPECT_EQ(journal.Count("vault backup " + kVaultText + " Daily"), 0);
}

TEST_F(OperationControlTest, ListingsReachTheVaultAndPassOpeningFailuresOn) {
    BucketManager& bucket = StartDisk("disk-a");
    EXPECT_EQ(bucket.GetBackupList(kVault)->Count(), 1);
    EXPECT_NE(bucket.GetBackupDirectoryListing(kVault, 3, "/home", true, false), nullptr);
    int count = 0;
    int64_t size = 0;
    EXPECT_EQ(bucket.GetBackupDirectorySize(kVault, 3, "/home", true, count, size), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(size, 44);
    // Three different listings share one opening.
    EXPECT_EQ(journal.Count("vault open " + kVaultText + " " + std::to_string(obmOpenUnchecked)), 1);
    EXPECT_EQ(journal.Count("vault runs " + kVaultText), 1);
    // The final 10 is two flags side by side: folders true gives 1, files false gives 0.
    EXPECT_EQ(journal.Count("vault listing " + kVaultText + " 3 /home 10"), 1);
    EXPECT_EQ(journal.Count("vault size " + kVaultText + " 3 /home 1"), 1);

    // A second GUID is needed because kVault is already open, so asking for it again would not
    // reach the throwing hook.
    const char* const other = "ffeeddccbbaa99887766554433221100";
    openVault = [](const char*) { KD_THROW_MSG(xFailed, "the vault cannot be read"); };
    EXPECT_EQ(ThrownBy([&] { bucket.GetBackupList(other); }).code, xFailed);
    EXPECT_EQ(ThrownBy([&] { bucket.GetBackupDirectoryListing(other, 1, "/", true, true); }).code, xFailed);
    EXPECT_EQ(ThrownBy([&] { bucket.GetBackupDirectorySize(other, 1, "/", false, count, size); }).code, xFailed);
    // The code differs from the hook's xFailed, so this refusal is about the GUID itself and not a
    // failed opening.
    EXPECT_EQ(ThrownBy([&] { bucket.GetBackupList("../x"); }).code, xInvalidSettingsData);
}

TEST_F(OperationControlTest, StatisticsAreAskedOnlyOfAVaultAlreadyOpen) {
    BucketManager& bucket = StartDisk("disk-a");
    BackupStats stats;
    // With no vault open the query answers true at once and leaves the statistics at zero.
    EXPECT_TRUE(bucket.AsyncQueryBackupStats(kVault, true, stats));
    EXPECT_EQ(journal.Count("vault open " + kVaultText + " " + std::to_string(obmOpenUnchecked)), 0);
    EXPECT_EQ(stats.garbageSize, 0);

    ASSERT_EQ(bucket.OpenBackupVaultForRestore(kVault, true), 100);
    EXPECT_FALSE(bucket.AsyncQueryBackupStats(kVault, true, stats));
    // The fake returns this flag as its answer; until it is set, the query on the open vault gives
    // false.
    vaults.back()->statsReady = true;
    EXPECT_TRUE(bucket.AsyncQueryBackupStats(kVault, false, stats));
    EXPECT_EQ(stats.garbageSize, 9);
    EXPECT_EQ(journal.Count("vault stats " + kVaultText + " 1"), 1);
    EXPECT_EQ(journal.Count("vault stats " + kVaultText + " 0"), 1);
}

TEST_F(OperationControlTest, ABlockJobRunsOnlyOnAVaultOfThisComputerAndStoresItsStartEitherWay) {
    BucketManager& bucket = StartDisk("disk-a");
    // Queued as the next GUID to be drawn, so the vault made for the block job has a known name in
    // the journal.
    guids.push_back(kVault);
    auto config = Named("Nightly");
    config->backupJobType.value = bjtBlock;
    // A fixed job GUID makes the cache key of the last start predictable.
    config->backupJobGUID.Set("nightly-guid");
    BackupJobBase* job = bucket.GetBackupJobByID(bucket.AddBackupJob(std::move(config)));
    ASSERT_NE(dynamic_cast<BlockBackupJob*>(job), nullptr);
    CacheDB* cache = bucket.GetFormatDisk()->GetCacheDB();
    const char* const lastStart = "backupJob[nightly-guid].lastStart";

    // The start stored, as a time within the call (the fake clock moves while the disk works).
    const auto startStored = [&](int64_t before) {
        CStr stored;
        if (!cache->GetKeyValue(lastStart, stored)) return false;
        const int64_t value = std::stoll(stored.GetString());
        return value >= before && value <= static_cast<int64_t>(clock->WallTime());
    };

    // Runs when the vault's ownership is checked; throwing here stands for a vault of another
    // computer.
    vaults.back()->ownership = [] { KD_THROW_MSG(xBackupVaultMismatch, "The vault belongs to another computer"); };
    int64_t before = clock->WallTime();
    EXPECT_FALSE(job->StartThreadedBackup());
    // The start time is stored even though the run was refused.
    EXPECT_TRUE(startStored(before));
    EXPECT_EQ(journal.Count("vault backup " + kVaultText + " Nightly"), 0);

    // The refusal dropped the setting of a vault that is gone; a vault of
    // this computer runs.
    bucket.GetBucketConfig()->blockBackupGUID.Set(kVault);
    vaults.back()->ownership = nullptr;
    // Moves past the refused run's stored start. Without the 100 added, that old value could still
    // satisfy the check and hide a second run that stored nothing.
    clock->SetWallTime(clock->WallTime() + 100);
    before = clock->WallTime();
    EXPECT_TRUE(job->StartThreadedBackup());
    EXPECT_TRUE(startStored(before));
    EXPECT_EQ(journal.Count("vault backup " + kVaultText + " Nightly"), 1);
}

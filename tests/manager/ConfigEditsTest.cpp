// Edits of the active configuration one piece at a time: online disks added
// and removed on a stopped and on a started manager, vault creation on a
// stopped disk, the sync switch's question.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

class ConfigEdits : public ::testing::Test {
protected:
    ConfigEdits() {
        manager_->fakeLogin = [](bool) {};
    }

    // A configured manager with count disks, started when asked.
    void Configure(int count, bool start) {
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(count);
        config->cacheDirectory.value = (folders_.Dir().Path() + "/cache/").c_str();
        ids_ = BucketIds(*config);
        manager_->SetConfig(std::move(config));
        if (start) manager_->Startup();
        manager_->journal.Clear();
    }
    std::unique_ptr<BucketConfig> Disk(const char* name) {
        auto disk = std::make_unique<BucketConfig>();
        disk->bucketName.value = name;
        return disk;
    }
    std::vector<int> ConfiguredIds() { return BucketIds(*manager_->GetActiveConfiguration()); }

    TempSystemFolders folders_;
    RecordingSink sink_;
    std::unique_ptr<RecordingDiskManager> manager_ =
        std::make_unique<RecordingDiskManager>(&sink_, KDFakeClock::AdvancingFrom(1700000000));
    std::vector<int> ids_;
};

}  // namespace

TEST_F(ConfigEdits, WithoutAConfigurationEditsFailWithTheirAssertion) {
    const CaughtKDException add = ThrownBy([&] { manager_->AddBucket(Disk("x")); });
    EXPECT_EQ(add.code, xAssertFailed);
    EXPECT_EQ(add.message, "NULL != globalConfig");
    for (const auto& edit : std::vector<std::function<void()>>{[&] { manager_->RemoveBucket(1); },
                                                               [&] { manager_->CreateBackupVault(1); }}) {
        const CaughtKDException caught = ThrownBy(edit);
        EXPECT_EQ(caught.code, xAssertFailed);
        EXPECT_EQ(caught.message, "globalConfig");
    }
    EXPECT_FALSE(manager_->IsSyncEnabled());
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(ConfigEdits, AddingToAStoppedManagerOnlyAddsTheSettings) {
    Configure(1, false);
    const int id = manager_->AddBucket(Disk("added"));
    EXPECT_EQ(ConfiguredIds(), (std::vector<int>{ids_[0], id}));
    EXPECT_EQ(manager_->GetActiveConfiguration()->GetBucketConfigByID(id)->bucketName.Get(), "added");
    EXPECT_TRUE(manager_->journal.Lines().empty());
    EXPECT_EQ(sink_.changed.load(), 1);
}

TEST_F(ConfigEdits, AddingToAStartedManagerStartsAndMapsTheDisk) {
    Configure(1, true);
    const int changed = sink_.changed.load();
    const int id = manager_->AddBucket(Disk("added"));
    EXPECT_EQ(manager_->journal.WithoutTicks(),
              (std::vector<std::string>{"start " + std::to_string(id) + " map resync"}));
    EXPECT_EQ(manager_->CountBucketManagers(), 2);
    EXPECT_EQ(sink_.changed.load(), changed + 1);
}

TEST_F(ConfigEdits, ADiskThatCannotStartLeavesNoTrace) {
    Configure(1, true);
    manager_->runningNames.insert("disk-0");
    const int changed = sink_.changed.load();
    EXPECT_EQ(ThrownBy([&] { manager_->AddBucket(Disk("disk-0")); }).code, xDuplicateBucketInConfig);
    EXPECT_EQ(ConfiguredIds(), ids_);
    EXPECT_EQ(manager_->CountBucketManagers(), 1);
    EXPECT_EQ(sink_.changed.load(), changed);
}

TEST_F(ConfigEdits, RemovingARunningDiskShutsItDownAndDropsItsSettings) {
    Configure(2, true);
    const int changed = sink_.changed.load();
    manager_->RemoveBucket(ids_[0]);
    EXPECT_EQ(manager_->journal.WithoutTicks(), (std::vector<std::string>{"shutdown " + std::to_string(ids_[0])}));
    EXPECT_EQ(ConfiguredIds(), (std::vector<int>{ids_[1]}));
    EXPECT_EQ(manager_->CountBucketManagers(), 1);
    EXPECT_EQ(sink_.changed.load(), changed + 1);
}

TEST_F(ConfigEdits, RemovingAStoppedOrUnknownDiskTouchesOnlyTheSettings) {
    Configure(2, false);
    manager_->RemoveBucket(ids_[1]);
    EXPECT_EQ(ConfiguredIds(), (std::vector<int>{ids_[0]}));
    manager_->RemoveBucket(ids_[1] + 1000);  // neither running nor configured
    EXPECT_EQ(ConfiguredIds(), (std::vector<int>{ids_[0]}));
    EXPECT_EQ(sink_.changed.load(), 2);
    manager_->RemoveBucket(ids_[0], false);
    EXPECT_TRUE(ConfiguredIds().empty());
    EXPECT_EQ(sink_.changed.load(), 2);
    EXPECT_TRUE(manager_->journal.Lines().empty());
}

TEST_F(ConfigEdits, AVaultOnAStoppedDiskDoesNothingAndRaisesNothing) {
    Configure(1, false);
    manager_->CreateBackupVault(ids_[0]);
    EXPECT_EQ(manager_->GetActiveConfiguration()->buckets.GetFirst()->blockBackupGUID.Get(), "");
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(ConfigEdits, IsSyncEnabledReadsTheSetting) {
    Configure(1, false);
    EXPECT_EQ(manager_->IsSyncEnabled(), manager_->GetActiveConfiguration()->enableSync.value);
}

// The account and online-disk operations of the disk manager that need no
// store: their refusals (no configuration, account types, missing keys, names
// that could leave their folder), the answers that need no request, and a
// personal disk's deletion handed to a task that the tick removes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "configuration/BucketConfig.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"
#include "manager/KelvorDiskManager.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

// Passes the clock and the parts through the seams of the real manager and installs the factory
// from which a deletion gets its store, so the tests run the manager's own code on a store in
// memory.
class AccountsManager : public KelvorDiskManager {
public:
    AccountsManager(std::shared_ptr<KDClock> clock, BucketManagerParts parts,
                    std::function<std::unique_ptr<BaseStorageRequest>()> storage)
        : KelvorDiskManager(nullptr, nullptr, Seams{std::move(clock), nullptr, std::move(parts)}) {
        SetDeleteBucketStorage(std::move(storage));
    }
    // Shuts down here, while the object is still a whole AccountsManager, and not later in the
    // base destructor, where calls to overridden methods would no longer reach this class.
    ~AccountsManager() override { Shutdown(); }
};

// Runs the call and compares both code and message of the exception; the message also labels a
// failed check. The ASSERT leaves only this helper, not the calling test, and keeps the lines
// below from reading an empty optional.
void ExpectFailure(const std::function<void()>& call, int code, const char* message) {
    const std::optional<KDException> e = CaughtException(call);
    ASSERT_TRUE(e.has_value()) << message;
    EXPECT_EQ(int(e->code), code) << message;
    EXPECT_STREQ(e->message.GetString(), message);
}

}  // namespace

// Gives each test a fresh manager over a fake clock, a scripted online check and a store in
// memory. The members depend on their order: the script is built from the clock, and the online
// check from both.
class AccountOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the first online check, so that any host call the check makes already finds a
        // reply.
        script_->SetFallback([](const HostCall&) { return HostReply::Answer(200, "OK"); });
        onlineCheck_.IsOnlineNow();
        BucketManagerParts parts;
        parts.clock = clock_;
        parts.onlineCheck = &onlineCheck_;
        // Each call counts itself and hands over a new store with one bucket and twelve objects.
        // The tests read the counter to tell whether an operation got as far as asking for a
        // store.
        manager_ = std::make_unique<AccountsManager>(clock_, parts, [this] {
            ++stores_;
            auto store = std::make_unique<MemoryStorageRequest>();
            store->CreateAndSetBucket("personal-bucket", nullptr);
            for (int i = 0; i < 12; ++i) store->PutObject("file" + std::to_string(i), "data");
            store_ = store.get();
            return store;
        });
    }
    void TearDown() override {
        // The manager goes first: its parts hold a plain pointer to onlineCheck_, so the check has
        // to outlast it.
        manager_.reset();
        onlineCheck_.StopRecheckThread();
    }
    // Kept out of SetUp so that a test can also run the manager with no configuration at all. The
    // one account has the key AKMINE, which the tests pass as access key.
    void Configure() {
        auto config = std::make_unique<GlobalConfig>();
        config->cacheDirectory.Set((dir_.Path() + "/cache/").c_str());
        config->amazonAccounts.PutRear(ConfigAmazonAccount::Create("mine", "AKMINE", "SKMINE"));
        manager_->SetConfig(std::move(config));
    }

    TempSystemFolders folders_;
    KDTestTempDir dir_;
    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*clock_);
    KelvorOnlineCheck onlineCheck_{script_->MakeHost(script_), clock_};
    std::unique_ptr<AccountsManager> manager_;
    int stores_ = 0;                         // requests the deletion seam made
    MemoryStorageRequest* store_ = nullptr;  // the last one, owned by its task
};

// The absent configuration has to be noticed before anything else: the ids and names belong to no
// disk, yet each call must fail with the same code and message.
TEST_F(AccountOperationsTest, WithoutAConfigurationTheOperationsFailWithGlobalConfig) {
    BucketConfig disk;
    disk.bucketName.Set("kd2-0123456789abcdef0123456789abcdef-us/x");
    const std::vector<std::function<void()>> calls = {
        [&] { manager_->CheckBucketPassword(disk, "pw"); },
        [&] { manager_->CreateBucket(btAdv, atAmazonPersonal, "x", 0, "AK"); },
        [&] { manager_->GetBucketList(); },
        [&] { manager_->DeleteBucket(atAmazonPersonal, "x", "AK"); },
        [&] { manager_->ChangeBucketPassword(1, "a", "b", false, nullptr); },
        [&] { manager_->UpgradeBucket(1, "x", true, "pw", false, false); },
        [&] { manager_->DeleteBackupVault(1, "0123456789abcdef0123456789abcdef"); },
    };
    for (const auto& call : calls) ExpectFailure(call, xAssertFailed, "globalConfig");
}

TEST_F(AccountOperationsTest, CreateAndDeleteRefuseOtherAccountTypesAndAPersonalDiskWithoutAccessKey) {
    Configure();
    // A value cast from 4 reaches the refusal of unknown types, which has the code xFailed; a
    // missing key fails as an assertion instead. Both an empty string and a null pointer count as
    // missing.
    ExpectFailure([&] { manager_->CreateBucket(btAdv, BucketAccountType(4), "x", 0, "AK"); }, xFailed,
                  "Unsupported account type");
    ExpectFailure([&] { manager_->CreateBucket(btAdv, atAmazonPersonal, "x", 0, ""); }, xAssertFailed, "accessKey");
    ExpectFailure([&] { manager_->DeleteBucket(BucketAccountType(4), "x", "AK"); }, xFailed,
                  "Unsupported account type");
    ExpectFailure([&] { manager_->DeleteBucket(atAmazonPersonal, "x", nullptr); }, xAssertFailed, "accessKey");
    EXPECT_EQ(stores_, 0);
}

// Five names go through three operations each, fifteen refusals in all: empty, absolute, climbing
// at the end, climbing at the start, and 300 characters, more than the 255 that common file
// systems allow for one component.
TEST_F(AccountOperationsTest, NamesThatCouldLeaveTheirFolderAreRefusedBeforeAnyBucketOrFolder) {
    Configure();
    for (const std::string& name :
         {std::string(), std::string("/abs"), std::string("a/.."), std::string("../a"), std::string(300, 'n')}) {
        BucketConfig disk;
        disk.bucketName.Set(name.c_str());
        disk.accessKey.Set("AKMINE");
        disk.accountType.Set(atAmazonPersonal);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { manager_->CreateBucket(btCompatible, atAmazonPersonal, name.c_str(), 0, "AKMINE"); },
                 [&] { manager_->DeleteBucket(atAmazonPersonal, name.c_str(), "AKMINE"); },
                 [&] { manager_->CheckBucketPassword(disk, "pw"); }}) {
            const std::optional<KDException> e = CaughtException(call);
            ASSERT_TRUE(e.has_value()) << name;
            EXPECT_EQ(e->code, xInvalidSettingsData) << name;
        }
    }
    EXPECT_EQ(stores_, 0);
    EXPECT_EQ(manager_->GetManagerTasks().Count(), 0);
    // is_empty throws for a missing path, so this needs the temp folder to exist as well as to
    // hold nothing.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path() + "/cache/temp"));
}

// The password given is arbitrary: for these two name formats there is nothing to compare it with,
// so the answer is true. The empty temp folder shows that no working files were left.
TEST_F(AccountOperationsTest, CheckBucketPasswordOfFormatsWithoutPasswordAnswersTrueWithoutARequest) {
    Configure();
    for (const char* name : {"0123456789abcdef0-legacy", "plain-compatible-bucket"}) {
        BucketConfig disk;
        disk.bucketName.Set(name);
        disk.accessKey.Set("AKMINE");
        disk.accountType.Set(atAmazonPersonal);
        EXPECT_TRUE(manager_->CheckBucketPassword(disk, "anything")) << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path() + "/cache/temp"));
}

// No disk has the id 12345. Queries answer empty and most requests do nothing, but a password
// change fails, so its caller can't take it for done.
TEST_F(AccountOperationsTest, AnswersWithoutARunningDisk) {
    Configure();
    EXPECT_STREQ(manager_->GetWebAccessURLByBucketID(12345).GetString(), "");
    EXPECT_NO_THROW(manager_->RestartKeyManagerForBucketByID(12345));
    EXPECT_NO_THROW(manager_->DeleteBackupVault(12345, "0123456789abcdef0123456789abcdef"));
    EXPECT_NO_THROW(manager_->UpgradeBucket(12345, "x", true, "pw", false, false));
    ExpectFailure([&] { manager_->ChangeBucketPassword(12345, "a", "b", false, nullptr); }, xAssertFailed, "bucket");
    EXPECT_TRUE(manager_->UpdateSubAccount("pw"));
    EXPECT_FALSE(manager_->IsSubAccountPasswordUpdatable());
}

TEST_F(AccountOperationsTest, APersonalDeletionRunsAsATaskThatTheTickRemovesWhenItEnds) {
    Configure();
    manager_->DeleteBucket(atAmazonPersonal, "personal-bucket", "AKMINE");
    // The store is requested inside DeleteBucket itself, so the count can be checked at once,
    // without waiting for the task.
    ASSERT_EQ(stores_, 1);
    ASSERT_EQ(manager_->GetManagerTasks().Count(), 1);
    // The task ends in its own time, so each poll ticks the manager and then looks. Without the
    // Think call the finished task would stay in the list and the wait would fail.
    ASSERT_TRUE(Eventually([&] {
        manager_->Think(clock_->WallTime());
        return manager_->GetManagerTasks().Count() == 0;
    }));
}

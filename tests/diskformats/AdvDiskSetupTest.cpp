// Set-up refusals of the advanced-format disks that need no store: every
// endpoint points at a closed loopback port, so a check that let a bad
// setting through would fail differently (or reach no bucket at all).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

// Signs nothing: with it a disk must not ask the store about its bucket.
class SilentSigner : public S3RequestSigner {
public:
    // Writes a short terminated text, since the caller's buffer would otherwise be left unset.
    void SignRequest(int, const char*, const char*, char* signature) override { std::strcpy(signature, "x"); }
    void SignRequestV4(int, const char*, const char*, const char*, const char*, const char*, const char*, int64_t,
                       const char*, char* scope, char* signature) override {
        std::strcpy(scope, "x");
        std::strcpy(signature, "x");
    }
};

// An advanced bucket name, which tells its region without asking the store.
constexpr const char* kAdvancedBucket = "kd2-0123456789abcdef0123456789abcdef-us";

class AdvDiskSetupTest : public ::testing::Test {
protected:
    // Gives each test settings that pass the checks, so that a test spoils just the one it is
    // about. The cache directory is named here but not created, which lets tests see whether the
    // set-up made it.
    AdvDiskSetupTest() {
        LoopbackEndpoints::ResetAll();
        settings.owner = &service;
        service.cacheDirectory.Set((dir.Path() + "/cache/").c_str());
        service.amazonAccounts.PutRear(ConfigAmazonAccount::Create("n", "AKID", "secret"));
        settings.accessKey.Set("AKID");
        settings.bucketName.Set(kAdvancedBucket);
        settings.cacheCheckInterval.Set(-1);
    }

    // Retries against the closed port wait on a clock that advances at once.
    CaughtKDException SetUpS3(S3RequestSigner* signer) {
        KelvorDiskAdvS3 disk;
        disk.Storage().SetClock(KDFakeClock::WithRealDates());
        return ThrownBy([&] { disk.SetInitialConfiguration(&settings, signer, nullptr); });
    }
    // Passes no signer: this kind of disk signs in with the login ticket from the service
    // settings.
    CaughtKDException SetUpOV() {
        KelvorDiskAdvOV disk;
        disk.Storage().SetClock(KDFakeClock::WithRealDates());
        return ThrownBy([&] { disk.SetInitialConfiguration(&settings, nullptr, nullptr); });
    }

    KDTestTempDir dir;
    GlobalConfig service;
    BucketConfig settings;
    SilentSigner signer;
};

TEST_F(AdvDiskSetupTest, RefusesMissingAndOverlongKeys) {
    struct Case {
        const char* what;
        std::string accessKey;
        std::string secretKey;
        bool withSigner;
        const char* message;  // null: the checks pass
    };
    // Accounts pile up in the service settings from case to case. The cases without a secret
    // therefore use an access key that no account has, as AKID would find the secret added by the
    // constructor. Lengths of 100 and 101 test both sides of the limit.
    const Case cases[] = {
        {"empty access key", "", "secret", false, "Missing access key"},
        {"no signer, no secret", "NOSECRET", "", false, "Missing secret key"},
        {"signer, no secret", "NOSECRET", "", true, nullptr},
        {"access key of 100", std::string(100, 'A'), "secret", true, nullptr},
        {"access key of 101", std::string(101, 'A'), "secret", true, "Access key too long"},
        {"secret key of 100", "SECRET100", std::string(100, 's'), true, nullptr},
        {"secret key of 101", "SECRET101", std::string(101, 's'), true, "Secret key too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With an empty secret no account is added, so the look-up by access key finds none. That
        // is refused without a signer and accepted with one.
        if (!c.secretKey.empty())
            service.amazonAccounts.PutRear(ConfigAmazonAccount::Create("k", c.accessKey.c_str(), c.secretKey.c_str()));
        settings.accessKey.Set(c.accessKey.c_str());
        const CaughtKDException failure = SetUpS3(c.withSigner ? &signer : nullptr);
        if (c.message != nullptr) {
            EXPECT_EQ(failure.code, xInvalidSettingsData);
            EXPECT_EQ(failure.message, c.message);
        } else {
            // Past the checks, the key file cannot be read from the closed port.
            EXPECT_EQ(failure.code, xBucketNotFound) << failure.message;
        }
    }
}

TEST_F(AdvDiskSetupTest, RefusesBadBucketTextsBeforeAnyFolderIsMade) {
    // Fills the name up to exactly 222 characters: the bucket has 39, the slash is 1, and 182
    // times f makes the rest. The next case adds one g and is refused at 223.
    const std::string folder = "/" + std::string(222 - std::strlen(kAdvancedBucket) - 1, 'f');
    struct Case {
        std::string bucket;
        const char* message;  // null: accepted
    };
    // The accepted text becomes a path below the cache directory, so parts such as .. matter. With
    // /a/../../b after the bucket, the path would climb out of the bucket's own folder and end in
    // b beside it. Empty parts, a single dot and a backslash are refused as well.
    const Case cases[] = {
        {std::string(kAdvancedBucket) + folder, nullptr},
        {std::string(kAdvancedBucket) + folder + "g", "Online disk name too long"},
        {std::string(kAdvancedBucket) + "/..", "Invalid online disk name"},
        {std::string(kAdvancedBucket) + "/a/../../b", "Invalid online disk name"},
        {std::string(kAdvancedBucket) + "/./a", "Invalid online disk name"},
        {std::string(kAdvancedBucket) + "//a", "Invalid online disk name"},
        {std::string(kAdvancedBucket) + "/", "Invalid online disk name"},
        {std::string("/") + kAdvancedBucket, "Invalid online disk name"},
        {"", "Invalid online disk name"},
        {"..", "Invalid online disk name"},
        {std::string(kAdvancedBucket) + "/a\\b", "Invalid online disk name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bucket);
        // Starts every case without the folder, so that one made for the accepted name cannot be
        // taken for the work of a refused one.
        std::filesystem::remove_all(dir.Path() + "/cache");
        settings.bucketName.Set(c.bucket.c_str());
        const CaughtKDException failure = SetUpS3(&signer);
        if (c.message != nullptr) {
            EXPECT_EQ(failure.code, xInvalidSettingsData);
            EXPECT_EQ(failure.message, c.message);
            EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/cache"));
        } else {
            EXPECT_EQ(failure.code, xBucketNotFound) << failure.message;
            // The folder exists although the bucket was not found, so it is made before the store
            // is asked. This is why a bad name has to be refused earlier still.
            EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/cache/" + c.bucket));
        }
    }
}

// The three failures share one code, and the message tells which it was: no directory set, a
// volume that does not exist, or a folder that cannot be made.
TEST_F(AdvDiskSetupTest, CacheDirectoryFailures) {
    service.cacheDirectory.Set("");
    CaughtKDException failure = SetUpS3(&signer);
    EXPECT_EQ(failure.code, xCreateCacheDirectoryFailed);
    EXPECT_EQ(failure.message, "Invalid cache directory in configuration.");

    service.cacheDirectory.Set("/mnt/kd-no-such-volume-for-tests/cache/");
    failure = SetUpS3(&signer);
    EXPECT_EQ(failure.code, xCreateCacheDirectoryFailed);
    EXPECT_NE(failure.message.find("resides on missing volume"), std::string::npos) << failure.message;

    // A file where the folder should be.
    const std::string blocked = dir.Path() + "/blocked";
    FILE* file = fopen(blocked.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    // With the slash the text names a folder, but a plain file has that name, so creating it must
    // fail.
    service.cacheDirectory.Set((blocked + "/").c_str());
    failure = SetUpS3(&signer);
    EXPECT_EQ(failure.code, xCreateCacheDirectoryFailed);
    EXPECT_NE(failure.message.find("Failed to create cache directory"), std::string::npos) << failure.message;
}

// The bucket name is valid here, but its place in the cache is already taken by a link that leads
// elsewhere. Checking the text alone would let this pass. The set-up must refuse it and leave
// nothing in the folder the link points to.
TEST_F(AdvDiskSetupTest, LinkCannotCarryTheCacheOutOfTheCacheDirectory) {
    const std::string outside = dir.Path() + "/outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(dir.Path() + "/cache");
    std::filesystem::create_directory_symlink(outside, dir.Path() + "/cache/" + kAdvancedBucket);
    const CaughtKDException failure = SetUpS3(&signer);
    EXPECT_EQ(failure.code, xInvalidSettingsData) << failure.message;
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// Each half leaves out one of the two values and supplies the other, so the message shows which
// check refused. The capitals are part of the compared text and differ from those of the S3 disk's
// message.
TEST_F(AdvDiskSetupTest, OrvaneNeedsAccessKeyAndLoginTicket) {
    settings.accessKey.Set("");
    service.loginTicket.Set("AUTH_tk0123");
    CaughtKDException failure = SetUpOV();
    EXPECT_EQ(failure.code, xInvalidSettingsData);
    EXPECT_EQ(failure.message, "Missing Access Key");

    settings.accessKey.Set("127.0.0.1:9/v1/AUTH_test");
    service.loginTicket.Set("");
    failure = SetUpOV();
    EXPECT_EQ(failure.code, xInvalidSettingsData);
    EXPECT_EQ(failure.message, "Missing Login Ticket");
}

TEST_F(AdvDiskSetupTest, OrvaneInterlaneTurnsDeltaUpdatesAndResumesOff) {
    settings.accessKey.Set("127.0.0.1:9/v1/AUTH_test");
    service.loginTicket.Set("AUTH_tk0123");
    service.useInterlane.Set(true);
    // Both settings must start switched on, or finding them off afterwards would prove nothing.
    ASSERT_TRUE(settings.uploadResume.Get());
    ASSERT_TRUE(settings.deltaUpdates.Get());
    // The result is dropped on purpose, as the failure is expected and the changed settings are
    // what counts. They are changed in the caller's own BucketConfig, so they can be read after
    // the disk is gone.
    SetUpOV();  // the container check fails at the closed port; the settings are decided before
    EXPECT_FALSE(settings.uploadResume.Get());
    EXPECT_FALSE(settings.deltaUpdates.Get());
}

}  // namespace

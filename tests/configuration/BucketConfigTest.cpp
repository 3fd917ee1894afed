// Online-disk settings: feature mask, account types, derived names, ids.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ConfigTestSupport.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"
#include "tests/support/KDTestParamName.h"

namespace {

// Checks the settings of one online disk, alone and inside a GlobalConfig: which features its mask
// allows, how the account type is settled by a load, which names come from the owning
// configuration, and which fields survive loading, copying and saving. The form of the bucket name
// matters, since a plain name marks a compatible-format disk with fewer features. Accessors that
// need the configuration work only after the disk has been added to one. Fresh job ids are
// compared with the first one drawn.
constexpr const char* kAdvancedName = "kd2-052fc4e6e684416c07c291703b24599c-us/Disk";

// A set bit in disabled turns a feature off; the four flags say which features must remain
// allowed.
struct FeatureCase {
    const char* bucketName;
    int disabled;
    bool driveMapping, syncFolders, simpleBackup, backup;
};

class FeatureMask : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(FeatureMask, TruthTable) {
    const FeatureCase& c = GetParam();
    BucketConfig disk;
    disk.bucketName.Set(c.bucketName);
    // The account type is the same for all cases, so the results depend only on the name and the
    // mask.
    disk.accountType.Set(atSharedS3);
    disk.bucketDisabledFeatures.Set(c.disabled);
    EXPECT_EQ(disk.DriveMappingAllowed(), c.driveMapping);
    EXPECT_EQ(disk.SyncFoldersAllowed(), c.syncFolders);
    EXPECT_EQ(disk.SimpleBackupAllowed(), c.simpleBackup);
    EXPECT_EQ(disk.BackupAllowed(), c.backup);
}

// The value -9 has every bit set except 8, so block backup alone stays on, while 8 turns off just
// that. The value 5 is 1 plus 4: drive mapping and simple backup go, and sync folders, governed by
// bit 2, stay. With -1 every bit is set and nothing is left.
INSTANTIATE_TEST_SUITE_P(Masks, FeatureMask,
                         ::testing::Values(
                             // the default -9 allows block backups only
                             FeatureCase{kAdvancedName, -9, false, false, false, true},
                             FeatureCase{kAdvancedName, 0, true, true, true, true},
                             // a compatible-format disk never allows sync folders
                             FeatureCase{"plain-bucket", 0, true, false, true, true},
                             FeatureCase{"plain-bucket", -9, false, false, false, true},
                             FeatureCase{kAdvancedName, 8, true, true, true, false},
                             FeatureCase{kAdvancedName, 5, false, true, false, true},
                             FeatureCase{kAdvancedName, -1, false, false, false, false}),
                         ([](const auto& info) {
                             // The same bucket name occurs in several cases, so the mask is added
                             // to tell the test names apart.
                             return KDTestParamName(
                                 std::string(info.param.bucketName) + "_" + std::to_string(info.param.disabled),
                                 info.index);
                         }));

TEST(FeatureMask, AllBitsMustBeSet) {
    BucketConfig disk;
    disk.accountType.Set(atSharedS3);
    // With mask 1, asking for 3 finds 1 of the bits 1 and 2 and answers no. On the plain bucket
    // bit 2 is counted in, the mask acts as 3, and the answer is yes. Bit 4 is missing either way.
    disk.bucketDisabledFeatures.Set(1);
    disk.bucketName.Set(kAdvancedName);
    EXPECT_FALSE(disk.FeatureDisabled(3)) << "only one of the two bits is set";
    disk.bucketName.Set("plain-bucket");
    EXPECT_TRUE(disk.FeatureDisabled(3)) << "the sync bit counts as set on a compatible disk";
    EXPECT_FALSE(disk.FeatureDisabled(4));
}

// The XML inside the disk's element, and the account type expected after the load.
struct AccountCase {
    const char* xml;
    BucketAccountType expected;
};

class UndeterminedAccount : public ::testing::TestWithParam<AccountCase> {};

TEST_P(UndeterminedAccount, IsSettledByTheLoad) {
    std::string text = std::string("<r><BucketConfig>") + GetParam().xml + "</BucketConfig></r>";
    BucketConfig disk;
    LoadItemFromText(disk, text.c_str());
    EXPECT_EQ(disk.GetAccountType(), GetParam().expected);
}

// Without a type, a secret key leads to a personal account and its absence to the shared one. An
// explicit 2 stands even beside a secret key, whereas an explicit 4 without a key ends up shared,
// as if no type had been given.
INSTANTIATE_TEST_SUITE_P(
    Loads, UndeterminedAccount,
    ::testing::Values(AccountCase{"<secretKey>S</secretKey>", atAmazonPersonal}, AccountCase{"", atSharedS3},
                      AccountCase{"<accountType>2</accountType><secretKey>S</secretKey>", atOrvane},
                      AccountCase{"<accountType>4</accountType>", atSharedS3}),
    ([](const auto& info) { return KDTestParamName(info.param.xml, info.index); }));

TEST(DiskOwner, AccessorsNeedAConfiguration) {
    BucketConfig disk;
    // The plus turns each lambda into a plain function pointer. Without it the three would have
    // different types, and the loop could not deduce one element type for the list.
    for (auto call : {+[](BucketConfig& d) { d.GetAccountName(); }, +[](BucketConfig& d) { d.GetSecretKey(); },
                      +[](BucketConfig& d) { d.GetBucketCacheDirectory(); }}) {
        try {
            call(disk);
            ADD_FAILURE() << "expected code 90";
        } catch (const KDException& e) {
            // A disk without an owner must throw instead of following a null pointer; the message
            // is the text of the failed condition.
            EXPECT_EQ(e.code, xAssertFailed);
            EXPECT_EQ(std::string(e.message), "globalConfig != NULL");
        }
    }
}

TEST(DiskOwner, DerivedNames) {
    GlobalConfig config;
    config.cacheDirectory.value = "/var/cache/x/server-cache/";
    // The disk is handed to the configuration and not deleted here; the pointer is kept to change
    // the disk between the checks.
    auto* disk = new BucketConfig();
    disk->bucketName.Set("b1");
    disk->accessKey.Set("AK");
    config.AddBucketConfig(disk);
    // The bucket name and a closing slash are appended to the cache directory, which ends in a
    // slash itself.
    EXPECT_EQ(std::string(disk->GetBucketCacheDirectory()), "/var/cache/x/server-cache/b1/");

    struct {
        BucketAccountType type;
        const char* name;
    } names[] = {{atAmazonPersonal, "Unknown"},
                 {atSharedS3, "Amazon S3"},
                 {atOrvane, "Tarrow Orvane"},
                 {atGoogleStorage, "Google Simple Storage"},
                 {static_cast<BucketAccountType>(9), "Unknown"}};
    // A personal account is named after a matching entry in the configuration. None exists yet, so
    // it falls back to Unknown, as does the value 9, which lies outside the named types.
    for (const auto& n : names) {
        disk->accountType.Set(n.type);
        EXPECT_EQ(std::string(disk->GetAccountName()), n.name);
    }
    // Added after the loop, whose first case needs the list to be empty. The entry matches by the
    // access key AK, and the disk has no secret key of its own, so both the name and the secret
    // come from this account.
    config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AK", "SK"));
    disk->accountType.Set(atAmazonPersonal);
    EXPECT_EQ(std::string(disk->GetAccountName()), "Work");
    EXPECT_EQ(std::string(disk->GetSecretKey()), "SK");
}

TEST(NetworkDrive, MountVolumeIsReadButNotWritten) {
    BucketConfig disk;
    LoadItemFromText(disk,
                     "<r><BucketConfig><networkDrive><mapDrive>K:</mapDrive><mountPath>/mnt/k"
                     "</mountPath><mountVolume>vol</mountVolume></networkDrive></BucketConfig></r>");
    EXPECT_EQ(std::string(disk.networkDrive.mountVolume.value), "vol");
    // The platform selects the field: the mount path for Linux, the mapped drive for a system with
    // drive letters.
    EXPECT_EQ(std::string(disk.networkDrive.Get(PlatformVersionLinux)), "/mnt/k");
    EXPECT_EQ(std::string(disk.networkDrive.Get(PlatformVersionDriveLetter)), "K:");
    std::string saved = SaveItemToText(disk);
    // Matching the element from start to end also shows that nothing else is written inside it and
    // that the loaded fields carry no modified mark.
    EXPECT_NE(saved.find("<networkDrive>\n<mapDrive>K:</mapDrive>\n<mountPath>/mnt/k</mountPath>\n"
                         "</networkDrive>"),
              std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("mountVolume"), std::string::npos);

    // Clearing the Linux target turns the drive off for that platform and counts as a change to
    // the mount path.
    disk.networkDrive.Clear(PlatformVersionLinux);
    EXPECT_FALSE(disk.networkDrive.IsEnabled(PlatformVersionLinux));
    EXPECT_TRUE(disk.networkDrive.mountPath.Modified());
}

TEST(BackendBucketId, KeptByCopiesNeverWritten) {
    // The id lives in memory only: a copy takes it over, a save leaves it out, and a load ignores
    // it, so 9 in the text still gives the default 0.
    BucketConfig disk;
    EXPECT_EQ(std::string(disk.backendBucketID.value), "0");
    disk.backendBucketID.Set("12345");
    BucketConfig copy(disk, false);
    EXPECT_EQ(std::string(copy.backendBucketID.value), "12345");
    std::string saved = SaveItemToText(disk);
    EXPECT_EQ(saved.find("backendBucketID"), std::string::npos);

    BucketConfig loaded;
    std::string withId = "<r><BucketConfig><backendBucketID>9</backendBucketID></BucketConfig></r>";
    LoadItemFromText(loaded, withId.c_str());
    EXPECT_EQ(std::string(loaded.backendBucketID.value), "0");
}

TEST(JobIds, LoadedJobsAreNumberedAndFoldersAlwaysRenumbered) {
    // Both jobs carry id 5 on purpose. The folder ids 77 and 88 tell a job's folder from a sync
    // folder, as the two are numbered by different rules.
    const char* xml =
        "<r><BucketConfig><backupJobs>"
        "<value><BackupJobConfig><backupJobID>5</backupJobID><backupDirectories>"
        "<value><BackupDirectoryConfig><backupDirectoryID>77</backupDirectoryID>"
        "</BackupDirectoryConfig></value></backupDirectories></BackupJobConfig></value>"
        "<value><BackupJobConfig><backupJobID>5</backupJobID></BackupJobConfig></value>"
        "</backupJobs><syncConfig><value><BackupDirectoryConfig><backupDirectoryID>88"
        "</backupDirectoryID></BackupDirectoryConfig></value></syncConfig></BucketConfig></r>";
    BucketConfig fresh;
    // Both jobs get new consecutive ids in place of 5. If the first draws 20, the second has 21,
    // and the job added below 22.
    LoadItemFromText(fresh, xml, nullptr, kConfigLoadFreshIds);
    int first = fresh.backupJobs.GetAt(0)->backupJobID.value;
    EXPECT_EQ(fresh.backupJobs.GetAt(1)->backupJobID.value, first + 1);
    EXPECT_EQ(fresh.backupJobs.GetAt(0)->owner, &fresh);
    auto* added = new BackupJobConfig();
    fresh.AddBackupJobConfig(added);
    EXPECT_EQ(added->backupJobID.value, first + 2);
    EXPECT_EQ(fresh.syncConfig.GetFirst()->backupDirectoryID.value, 88) << "sync folders keep ids";

    BucketConfig kept;
    // The same text without the flag, to separate what the flag controls from what happens on
    // every load.
    LoadItemFromText(kept, xml, nullptr, 0);
    EXPECT_EQ(kept.backupJobs.GetAt(0)->backupJobID.value, 5) << "flags 0 keeps job ids";
    EXPECT_NE(kept.backupJobs.GetAt(0)->backupDirectories.GetFirst()->backupDirectoryID.value, 77)
        << "job folders are renumbered even then";
    // Neither job in the text names a type, so both count under the default, file by file.
    EXPECT_EQ(kept.GetBackupJobCountByType(bjtFileByFile), 2);
    EXPECT_EQ(kept.GetBackupJobCountByType(bjtBlock), 0);
}

}  // namespace

// Deep copies: independent of the source, flags dropped or kept as asked.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ConfigTestSupport.h"
#include "configuration/GlobalConfig.h"

namespace {

// A tree with every kind of item, many of them modified.
std::unique_ptr<GlobalConfig> ModifiedTree() {
    auto config = std::make_unique<GlobalConfig>();
    config->proxyServer.FromPackedString("http://u:p@h:1");
    config->uploadLimit.rateLimit.Set(800);
    config->amazonAccounts.PutRear(ConfigAmazonAccount::Create("n", "A", "S"));
    // Two disks with two jobs each and three folders per job give 4 jobs and 12 folders, so a copy
    // that takes only the first entry of a list shows up in the text.
    for (int d = 0; d < 2; ++d) {
        auto* disk = new BucketConfig();
        disk->bucketName.Set(d == 0 ? "one" : "two");
        disk->decryptionKeys.strings.Append("old-key");
        // Appending to the inner strings goes past Set and raises no flag, so it is raised by hand
        // here. The exclude lists below are left unflagged, which means their content has to be
        // copied whatever their flag says.
        disk->decryptionKeys.modified = true;
        disk->backendBucketID.Set("42");
        for (int j = 0; j < 2; ++j) {
            auto* job = new BackupJobConfig();
            job->AddOrUpdateNetworkShare("\\\\s\\x", "u", "p");
            job->archiveConfig.archiveExcludeTypes.strings.Append("*.tmp");
            for (int f = 0; f < 3; ++f) {
                auto* folder = new BackupDirectoryConfig();
                folder->basePath.Set("/data/");
                folder->excludeFilesWildcard.strings.Append("*.bak");
                job->AddBackupDirectoryConfig(folder);
            }
            disk->AddBackupJobConfig(job);
        }
        disk->syncConfig.PutRear(new BackupDirectoryConfig());
        config->AddBucketConfig(disk);
    }
    return config;
}

// Saved without a key, so secrets are written plain and texts compare equal
// (encryption salts differ between saves).
std::string TextOf(GlobalConfig& config) { return SaveItemToText(config, nullptr); }

TEST(DeepCopy, WithoutFlagsEqualsTheSourceButForModifiedAttributes) {
    std::unique_ptr<GlobalConfig> source = ModifiedTree();
    // Guards the test: with an unmodified source the checks for dropped flags would prove nothing.
    ASSERT_TRUE(source->Modified());
    GlobalConfig copy(*source, false);
    EXPECT_FALSE(copy.Modified());
    // Modified() covers the whole tree; this line and the next look at a list's own flag and at a
    // single item deep inside.
    EXPECT_FALSE(copy.buckets.modified);
    EXPECT_FALSE(copy.buckets.GetFirst()->backupJobs.GetFirst()->backupJobGUID.Modified());
    std::string sourceText = TextOf(*source);
    std::string copyText = TextOf(copy);
    // If the source had no such attribute, removing it would change nothing and the comparison at
    // the end would lose its point.
    EXPECT_NE(sourceText.find("modified=\"1\""), std::string::npos);
    EXPECT_EQ(copyText.find("modified"), std::string::npos);
    EXPECT_EQ(copyText, WithoutModified(sourceText));
}

TEST(DeepCopy, KeepingFlagsGivesTheSameText) {
    std::unique_ptr<GlobalConfig> source = ModifiedTree();
    GlobalConfig copy(*source, true);
    EXPECT_TRUE(copy.Modified());
    EXPECT_FALSE(copy.configEncryptionKey.Modified()) << "the key's flag is never copied";
    // Equal texts mean that values, order and every written modified attribute agree.
    EXPECT_EQ(TextOf(copy), TextOf(*source));
}

TEST(DeepCopy, CopyIsIndependentAndPointsAtItself) {
    std::unique_ptr<GlobalConfig> source = ModifiedTree();
    auto copy = std::make_unique<GlobalConfig>(*source, false);
    BucketConfig* disk = copy->buckets.GetFirst();
    // Each owner pointer must lead to the parent inside the copy. One taken over from the source
    // would dangle once the source is deleted.
    EXPECT_EQ(disk->owner, copy.get());
    EXPECT_EQ(disk->backupJobs.GetFirst()->owner, disk);
    EXPECT_EQ(disk->backupJobs.GetFirst()->backupDirectories.GetFirst()->owner, disk->backupJobs.GetFirst());
    EXPECT_EQ(std::string(disk->backendBucketID.value), "42");
    EXPECT_EQ(std::string(disk->decryptionKeys.strings.GetAt(0)->GetString()), "old-key");

    disk->bucketName.Set("changed");
    disk->decryptionKeys.strings.Append("new");
    EXPECT_EQ(std::string(source->buckets.GetFirst()->bucketName.value), "one");
    // The count is still 1, so the copy has its own string array and not a shared one.
    EXPECT_EQ(source->buckets.GetFirst()->decryptionKeys.strings.Count(), 1);

    // The text is taken while the source is alive and compared after its deletion, so data still
    // shared with the source would be read after it was freed.
    std::string before = TextOf(*copy);
    source.reset();
    EXPECT_EQ(TextOf(*copy), before) << "the copy survives its source";
}

}  // namespace

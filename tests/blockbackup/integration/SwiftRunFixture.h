#pragma once
// Block backup runs on the advanced disk of the real stack against the local
// object store: a fresh bucket, the stack from a settings file, a source
// folder and a job over it, seeded test data and the collector of a download.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "network/HTTPCallbacks.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

// size bytes from a seeded generator.
inline std::string SwiftRandomBytes(uint64_t seed, size_t size) {
    SeededRandom random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random.Byte());
    return out;
}

// Appends a download's bytes to the std::string behind the context.
inline void CollectDownload(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

class SwiftRunFixture : public ::testing::Test {
protected:
    // bucketPrefix names the fresh bucket; jobName and jobGuid the job.
    SwiftRunFixture(const char* bucketPrefix, const char* jobName, const char* jobGuid)
        : bucket(bucketPrefix), jobName_(jobName), jobGuid_(jobGuid) {
        KDTestStack::Settings settings;
        settings.bucket = bucket.Name();
        settings.cacheFolder = folder.Path() + "/service/";
        settings.mountPath = folder.Path() + "/mnt";
        KDTestStack::WriteSettingsFile(folder.Path() + "/settings.xml", settings);
        stack = std::make_unique<KDTestStack>(folder.Path() + "/settings.xml", folder.Path() + "/cache");
        disk = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
        mkdir(CacheDirectory().c_str(), 0700);
        mkdir(Source().c_str(), 0700);
    }

    std::string Source() const { return folder.Path() + "/src"; }
    std::string CacheDirectory() const {
        return disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString();
    }
    std::unique_ptr<BackupJobConfig> Job() const {
        auto job = std::make_unique<BackupJobConfig>();
        job->jobName.Set(jobName_.c_str());
        job->backupJobGUID.Set(jobGuid_.c_str());
        job->reportSummaries.Set(false);
        job->multipleUploads.Set(3);
        auto directory = std::make_unique<BackupDirectoryConfig>();
        directory->directoryName.Set(Source().c_str());
        job->backupDirectories.PutRear(directory.release());
        return job;
    }
    std::unique_ptr<BackupOperationRunBackup> Run(BlockBackupManager& vault) {
        auto op = std::make_unique<BackupOperationRunBackup>(Job(), KDClock::System());
        vault.ExecuteBackup(*op);
        return op;
    }

    KDTestTempDir folder;
    KDTestStackBucket bucket;
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskBase* disk = nullptr;

private:
    std::string jobName_;
    std::string jobGuid_;
};

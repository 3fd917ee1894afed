#pragma once
// Block backup runs on the advanced disk of the real stack against the local
// object store: a stack on a fresh bucket (optionally through a stand-in in
// front of the store), a job over folders of the test's own, runs on the
// test thread, the stored version and the vault's invariants with the store,
// and mounts that are undone however the test ends.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blockbackup/BlockBackupManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/KelvorDiskAdv.h"
#include "network/HTTPCallbacks.h"
#include "network/ServerSideSettings.h"
#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/blockbackup/VaultInvariants.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/blockbackup/VaultStore.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/stack/KDTestStack.h"

// Appends a download's bytes to the std::string behind the context.
inline void CollectDownload(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

// A mount made by the test, detached when it goes.
class ScopedMount {
public:
    ScopedMount() = default;
    explicit ScopedMount(std::string path) : path_(std::move(path)) {}
    ~ScopedMount() {
        if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

private:
    std::string path_;  // the mount point; empty when nothing is mounted
};

class BackupRunSwiftFixture : public ::testing::Test {
protected:
    static constexpr const char* kVault = "d00dfeedd00dfeedd00dfeedd00dfeed";

    // bucketPrefix names the fresh bucket; jobName and jobGuid the job.
    explicit BackupRunSwiftFixture(const char* bucketPrefix = "kd-runs", const char* jobName = "Swift run",
                                   const char* jobGuid = "swift-run-job")
        : bucket(bucketPrefix), jobName_(jobName), jobGuid_(jobGuid) {
        KDTestStack::Settings settings;
        settings.bucket = bucket.Name();
        settings.cacheFolder = folder.Path() + "/service/";
        settings.mountPath = folder.Path() + "/mnt";
        KDTestStack::WriteSettingsFile(SettingsFile(), settings);
        BuildStack({});
        mkdir(CacheDirectory().c_str(), 0700);
        mkdir(Source().c_str(), 0700);
    }
    std::string SettingsFile() const { return folder.Path() + "/settings.xml"; }
    std::string Source() const { return folder.Path() + "/src"; }
    std::string CacheDirectory() const {
        return disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString();
    }
    // A stack over the same settings and cache reaching the store through storeHost (empty: directly).
    void BuildStack(const std::string& storeHost) {
        disk = nullptr;
        stack.reset();
        KDTestStackOptions options;
        options.storeHost = storeHost;
        stack = std::make_unique<KDTestStack>(SettingsFile(), folder.Path() + "/cache", options);
        disk = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
        // The options document from a stand-in: without it every run asks a
        // server that is not there and pauses between the attempts.
        if (auto* advanced = dynamic_cast<KelvorDiskAdv*>(disk)) advanced->SetServerSideSettings(serverOptions.get());
    }
    // A job over the given folders (default: Source()).
    std::unique_ptr<BackupJobConfig> Job(std::vector<std::string> folders = {}) const {
        if (folders.empty()) folders.push_back(Source());
        auto job = std::make_unique<BackupJobConfig>();
        job->jobName.Set(jobName_.c_str());
        job->backupJobGUID.Set(jobGuid_.c_str());
        job->reportSummaries.Set(false);
        job->multipleUploads.Set(3);
        for (const std::string& path : folders) {
            auto directory = std::make_unique<BackupDirectoryConfig>();
            directory->directoryName.Set(path.c_str());
            job->backupDirectories.PutRear(directory.release());
        }
        return job;
    }
    // A created vault on the disk, open and ready.
    std::unique_ptr<EventRecordingVault> OpenedVault(OpenBackupMode mode = obmCreate) {
        auto vault = std::make_unique<EventRecordingVault>(vaultClock);
        vault->OpenBackup(disk, kVault, mode);
        EXPECT_EQ(WaitForVaultOpen(*vault, std::chrono::seconds(60)), 100);
        return vault;
    }
    std::unique_ptr<BackupOperationRunBackup> Run(BlockBackupManager& vault,
                                                  std::unique_ptr<BackupJobConfig> job = nullptr) {
        auto op = std::make_unique<BackupOperationRunBackup>(job ? std::move(job) : Job(), KDClock::System());
        vault.ExecuteBackup(*op);
        return op;
    }
    size_t Chunks() { return ChunkObjectLengths(*disk, kVault).size(); }
    // What the vault's database and its chunk objects on the store break of the invariants.
    std::vector<std::string> Breaches(BlockBackupManager& vault) {
        const std::map<int64_t, int64_t> lengths = ChunkObjectLengths(*disk, kVault);
        VaultInvariantOptions options;
        options.store = &lengths;
        return CheckVaultInvariants(QueryOf(vault.Database()), options);
    }

    KDTestTempDir folder;
    KDTestStackBucket bucket;
    // The vault's: real dates, and its pauses (the one after a database
    // upload, those between attempts) cost no time.
    std::shared_ptr<KDFakeClock> vaultClock = KDFakeClock::WithRealDates();
    std::shared_ptr<KDFakeClock> optionsClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    // Default options for every stack the test builds; outlives them.
    std::unique_ptr<ServerSideSettings> serverOptions = [this] {
        auto script = std::make_shared<HostScript>(*optionsClock);
        script->SetFallback([](const HostCall&) { return HostReply::Answer(200, "<options></options>"); });
        return std::make_unique<ServerSideSettings>([script] { return script->MakeHost(script); }, optionsClock);
    }();
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskBase* disk = nullptr;

private:
    std::string jobName_;
    std::string jobGuid_;
};

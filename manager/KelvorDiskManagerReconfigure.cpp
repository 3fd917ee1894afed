// KelvorDiskManager: applying a changed configuration to the running system
// and moving the cache tree.
#include <set>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "foundation/KScopeGuard.h"
#include "manager/CacheTreeMove.h"
#include "manager/KelvorDiskManager.h"
#include "service/KelvorDiskManagerEvents.h"

// Replaces the running configuration while holding lock_, and moves the cache tree when its folder
// changes. Reconfigure checks the input, retires the old configuration and then takes one of two
// paths. A changed cache folder or login account stops the buckets, moves the tree if needed and
// logs in again; otherwise the running buckets are updated in place. Bucket managers hold pointers
// into the old configuration, so it has to outlive the switch and is released only once
// settingsSettled_ is true.
void KelvorDiskManager::Reconfigure(std::unique_ptr<GlobalConfig> config) {
    if (!config) KD_THROW_MSG(xAssertFailed, "newConfig != NULL");
    KAutoMutex guard(&lock_);
    if (!config_ || state_ == msUnconfigured)
        KD_THROW_MSG(xAssertFailed, "globalConfig != NULL && managerState != msUnconfigured");
    // Like the checks above, this runs before anything is changed, so a refused configuration
    // leaves the current one in force.
    if (config->logDuration.value < 0)
        KD_THROW(xInvalidSettingsData, "logDuration cannot be negative: %d", int(config->logDuration.value));
    if (syncEventMonitor_) {
        try {
            syncEventMonitor_->Stop();
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
        }
    }
    KelvorConfigFile::CleanConfigurationOptions(config.get());
    // Copied now, because config_ is given away below and the move still needs the old folder.
    const CStr previousCache = config_->cacheDirectory.Get();
    // Bucket managers read the replaced settings until each has moved on.
    settingsSettled_ = bucketManagers_.Count() == 0;
    RetireConfig(std::move(config_));
    config_ = std::move(config);

    if (config_->proxyServer.Modified()) ApplyProxy(true);
    if (config_->downloadLimit.Modified()) rateLimiters_.download.SetRateLimitConfig(config_->downloadLimit);
    if (config_->uploadLimit.Modified()) rateLimiters_.upload.SetRateLimitConfig(config_->uploadLimit);
    if (config_->logDuration.Modified()) logger_.SetLogDuration(int(config_->logDuration.value));

    try {
        if (config_->cacheDirectory.Modified() || config_->loginAccount.Modified())
            RestartForReconfigure(previousCache);
        else
            ReconfigureDisks();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // Not reached after an exception: with bucket managers present the flag then stays false, and
    // the retired configurations are kept.
    settingsSettled_ = true;
    ReleaseRetiredConfigs();
    if (events_) events_->OnConfigurationChanged();
}

void KelvorDiskManager::RestartForReconfigure(const CStr& previousCache) {
    const bool wasStarted = state_ == msStarted;
    if (wasStarted) ShutdownBuckets();
    // The tree is moved between stopping and starting the buckets, so no started bucket works in
    // it meanwhile.
    if (config_->cacheDirectory.Modified()) ChangeCacheDirectory(previousCache);
    if (!wasStarted) return;
    try {
        // Nothing runs: a later Startup may start it again.
        KScopeGuard stopped([this] { state_ = msConfigured; });
        Login(true);
        StartBuckets(true);
        stopped.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// The trailing slash is required because sub-folder names are simply appended: "/data/kd" would
// give "/data/kdlogs".
bool KelvorDiskManager::AcceptCacheDirectory(const CStr& next, const CStr& previous) {
    if (next.IsEmpty() || next == previous || !IsAbsolutePath(next.GetString()) || !next.EndsWith('/')) return false;
    if (CacheTreeMove::PassesThroughLink(next) || CacheTreeMove::Overlaps(next, previous)) return false;
    return CacheTreeMove::IsEmptyOrMissing(next);
}

// A refused or failed move is not an error for the caller: the setting goes back to the previous
// folder, and the restart carries on with that one.
void KelvorDiskManager::ChangeCacheDirectory(const CStr& previous) {
    const CStr next = config_->cacheDirectory.Get();
    if (!AcceptCacheDirectory(next, previous)) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Rejecting new cache directory setting: '%s'.  Reverting to old: '%s'.", next.GetString(),
                             previous.GetString());
        config_->cacheDirectory.value = previous;
        return;
    }
    logger_.SetLogDirectory((next + "logs").GetString());
    // Unless the tree moved, the old one is whole and stays in use.
    KScopeGuard keepOld([&] {
        config_->cacheDirectory.value = previous;
        logger_.SetLogDirectory((previous + "logs").GetString());
    });
    try {
        MoveCacheDirectory(previous.GetString(), next.GetString());
    } catch (...) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrintCurrentException(etError, "moving the cache directory",
                                             "Unable to move the cache directory");
        // Leaving without Dismiss is what makes keepOld restore the setting and the log folder.
        return;
    }
    keepOld.Dismiss();
    ApplyCacheFolders(next);
}

// The result is always 0; a failed move shows only as an exception.
int KelvorDiskManager::MoveCacheDirectory(const char* from, const char* to) {
    CacheTreeMove::Move(from ? from : "", to ? to : "");
    return 0;
}

// With managers 3, 5 and 7 running and disks 3, 7 and 9 listed, 3 and 7 are reconfigured and 5 is
// removed; 9 has no manager and is passed over.
void KelvorDiskManager::ReconfigureDisks() {
    std::set<int> listed;
    for (BucketConfig* disk : config_->buckets.Walk()) {
        listed.insert(disk->bucketID.value);
        if (BucketManager* bucket = GetBucketByID(disk->bucketID.value)) ReconfigureBucket(bucket, disk);
    }
    // The ids are collected first, so that RemoveBucket does not change bucketManagers_ while it
    // is being walked.
    std::vector<int> missing;
    for (BucketManager* bucket : bucketManagers_.Walk())
        if (listed.count(bucket->GetBucketID()) == 0) missing.push_back(bucket->GetBucketID());
    for (int bucketID : missing) RemoveBucket(bucketID, false);
}

// KelvorDiskManager: installing a configuration, the settings-file
// operations, the configuration getters and the generations of replaced
// configurations.
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "configuration/GlobalConfig.h"
#include "configuration/KDConfiguration.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "foundation/KelvorPortDirs.h"
#include "manager/KelvorDiskManager.h"
#include "network/KelvorOnlineCheck.h"
#include "network/PinwickClient.h"

// Installs a configuration from scratch, reads and writes the settings file, and keeps replaced
// configurations alive while a bucket manager still points into them. LoadConfig reads a file and
// hands the result to SetConfig, which checks it, shuts the manager down and then passes folders,
// proxy, rate limits and log duration on to the parts that use them. The configuration, the
// settings file name and the retired configurations are shared state guarded by lock_, and the
// helpers that do not lock rely on their caller holding it.
CStr KelvorDiskManager::sqliteTempPath;

namespace {

// A save failure of this code is dropped without a report.
constexpr int kQuietSaveFailure = 81;

// SQLite's temporary folder is a process global; the text it points to lives
// until the next one replaces it.
void SetSqliteTemporaryFolder(const CStr& folder) {
    char* previous = sqlite3_temp_directory;
    // The global gets its new text before the old one is freed, so it does not point to freed
    // memory in between. The text must come from SQLite's own allocator, since sqlite3_free
    // releases it on the next change.
    sqlite3_temp_directory = sqlite3_mprintf("%s", folder.GetString());
    sqlite3_free(previous);
}

}  // namespace

void KelvorDiskManager::ValidateSettings(const GlobalConfig& config) {
    const CStr& cache = config.cacheDirectory.Get();
    // A relative folder is the default of a copy run from removable media.
    if (cache.IsEmpty()) KD_THROW_MSG(xInvalidSettingsData, "cacheDirectory cannot be empty");
    if (config.logDuration.value < 0)
        KD_THROW(xInvalidSettingsData, "logDuration cannot be negative: %d", int(config.logDuration.value));
}

// "/data/kd" becomes "/data/kd/", so the temporary folder is "/data/kd/temp" and not
// "/data/kdtemp". Empty text stays empty, which lets ValidateSettings still refuse it.
void KelvorDiskManager::NormalizeCacheDirectory(GlobalConfig& config) {
    // Sub-folders are formed by appending to it.
    CStr& cache = config.cacheDirectory.value;
    if (cache.NotEmpty() && !cache.EndsWith('/')) cache += '/';
}

// Returns false when the loader yields no configuration, and passes on a KDException from the
// loader or from SetConfig. In both cases the previous file name is restored.
bool KelvorDiskManager::LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                   const char* settingsFile) {
    // The service passes the path it chose; a management call's name was
    // held to a bare file name by its handler.
    const CStr name = (settingsFile && *settingsFile) ? settingsFile : KelvorConfigFile::kDefaultFileName;
    KAutoMutex guard(&lock_);
    const CStr previousName = settingsFile_;
    settingsFile_ = name;
    // Only a configuration that was loaded keeps the new name.
    KScopeGuard keepPrevious([&] { settingsFile_ = previousName; });
    std::unique_ptr<GlobalConfig> config;
    try {
        config.reset(KelvorConfigFile::LoadGlobalConfigFromFile(password ? password : "",
                                                                forceLoadOnProtectedKeyFailure, name.GetString()));
        if (config) {
            // SetConfig takes lock_ again on this thread, so the lock has to allow re-entry.
            SetConfig(std::move(config));
            keepPrevious.Dismiss();
            return true;
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    return false;
}

void KelvorDiskManager::SetConfig(std::unique_ptr<GlobalConfig> config) {
    if (!config) KD_THROW_MSG(xAssertFailed, "newConfig != NULL");
    NormalizeCacheDirectory(*config);
    // Checked before Shutdown, so bad settings throw while the current configuration is still
    // running.
    ValidateSettings(*config);
    KAutoMutex guard(&lock_);
    // Bucket managers point into config_, so they are shut down before it is replaced. The manager
    // is left configured but not started.
    Shutdown();
    state_ = msConfigured;
    KelvorConfigFile::CleanConfigurationOptions(config.get());
    config_ = std::move(config);
    ApplyCacheFolders(config_->cacheDirectory.Get());
    ApplyProxy(false);
    rateLimiters_.download.SetRateLimitConfig(config_->downloadLimit);
    rateLimiters_.upload.SetRateLimitConfig(config_->uploadLimit);
    logger_.SetLogDuration(int(config_->logDuration.value));
}

void KelvorDiskManager::ApplyCacheFolders(const CStr& cacheDirectory) {
    sqliteTempPath = cacheDirectory + "temp";
    // The added slash makes the text name something inside the folder, so that "temp" itself is
    // created and not only its parent. A failure is merely logged, and the path is set all the
    // same.
    if (!ForceDirectoryForFile((sqliteTempPath + "/").GetString()) && kelvorDebugLevel.load() > 2)
        ExternDebugPrint("Unable to create the temporary folder %s", sqliteTempPath.GetString());
    SetSqliteTemporaryFolder(sqliteTempPath);
    logger_.SetLogDirectory((cacheDirectory + "logs").GetString());
}

void KelvorDiskManager::ApplyProxy(bool probeNow) {
    const CStr packed = config_->proxyServer.GetPackedString();
    KelvorOnlineCheck& check = OnlineCheck();
    check.SetProxyServer(packed.GetString());
    // The probe comes after the proxy is set, so it tests the new route; its answer is not used
    // here. Reconfigure asks for it, SetConfig does not.
    if (probeNow) (void)check.IsOnlineNow();
    PinwickClient::SetProxyServer(packed.GetString());
    requestSigner_.SetProxyServer(&config_->proxyServer);
}

CStr KelvorDiskManager::GetSettingsFileName() const {
    KAutoMutex guard(&lock_);
    return settingsFile_;
}

// Reads settingsFile_ without locking: the callers here already hold lock_.
CStr KelvorDiskManager::ResolvedSettingsPath() const {
    return KDConfiguration::ResolveConfigurationFilePath(settingsFile_.GetString());
}

void KelvorDiskManager::DeleteConfig() {
    KAutoMutex guard(&lock_);
    try {
        const CStr path = ResolvedSettingsPath();
        // A file that is already gone counts as deleted. Other failures end in the handler below,
        // so the caller is not told.
        if (unlink(path.GetString()) != 0 && errno != ENOENT)
            KD_THROW(xFileDeleteFailed, "Unable to delete %s (%s)", path.GetString(), strerror(errno));
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "Failed to delete configuration file");
    }
}

// Does nothing without a configuration. A KDException from saving is logged at most, so a normal
// return does not prove that the file was written.
void KelvorDiskManager::SaveConfig(ShouldAllowUserInteraction interaction) {
    KAutoMutex guard(&lock_);
    if (!config_) return;
    try {
        KelvorConfigFile::SaveConfigToFile(ResolvedSettingsPath().GetString(), config_.get(), interaction);
    } catch (KDException& e) {
        if (static_cast<int>(e.code) == kQuietSaveFailure) return;
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "Failed to save configuration file");
    }
}

void KelvorDiskManager::BackupConfig() {
    KAutoMutex guard(&lock_);
    if (settingsFile_.IsEmpty()) return;
    try {
        KelvorConfigFile::BackupConfigFile(ResolvedSettingsPath().GetString());
    } catch (KDException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "Unable to backup configurationfile");
    }
}

// The caller owns the result and can change it without touching the running settings. With nothing
// loaded it gets an empty configuration carrying the owner's default proxy, if there is an owner.
std::unique_ptr<GlobalConfig> KelvorDiskManager::GetActiveConfiguration() {
    KAutoMutex guard(&lock_);
    if (config_) return std::make_unique<GlobalConfig>(*config_, false);
    return GetEmptyConfiguration();
}

std::unique_ptr<GlobalConfig> KelvorDiskManager::GetEmptyConfiguration() {
    auto config = std::make_unique<GlobalConfig>();
    if (owner_) config->proxyServer.FromPackedString(owner_->GetDefaultProxyServer());
    return config;
}

void KelvorDiskManager::RetireConfig(std::unique_ptr<GlobalConfig> config) {
    if (config) retiredConfigs_.push_back(std::move(config));
    ReleaseRetiredConfigs();
}

// Compares addresses, not contents: a disk with equal settings in another configuration does not
// count as a match.
bool KelvorDiskManager::PointsInto(const GlobalConfig& config, const BucketManager& bucket) {
    const BucketConfig* settings = bucket.GetBucketConfig();
    if (settings == nullptr) return false;
    for (BucketConfig* disk : config.buckets.Walk())
        if (disk == settings) return true;
    return false;
}

void KelvorDiskManager::ReleaseRetiredConfigs() {
    // While a reconfiguration is unfinished, managers may still read replaced settings, so nothing
    // is released yet.
    if (retiredConfigs_.empty() || !settingsSettled_) return;
    // A drive job reads its disk's settings without the lock.
    for (BucketManager* bucket : bucketManagers_.Walk())
        if (driveMapper_->RunsFor(bucket)) return;
    for (const std::unique_ptr<BucketManager>& bucket : lingering_)
        if (driveMapper_->RunsFor(bucket.get())) return;
    // Each retired configuration is judged on its own: if a bucket points into the first and none
    // into the second, the first stays and the second is freed. erase already returns the next
    // position, so the iterator advances only when an entry is kept.
    for (auto it = retiredConfigs_.begin(); it != retiredConfigs_.end();) {
        bool used = false;
        for (BucketManager* bucket : bucketManagers_.Walk()) used = used || PointsInto(**it, *bucket);
        for (const std::unique_ptr<BucketManager>& bucket : lingering_) used = used || PointsInto(**it, *bucket);
        it = used ? it + 1 : retiredConfigs_.erase(it);
    }
}

#include "manager/KelvorDiskManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KDConfiguration.h"
#include "configuration/KelvorConfigFile.h"
#include "diskcore/BackupLog.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "manager/BackupJobOracle.h"
#include "manager/BackupSelectionController.h"
#include "xmlrpc/KXRMethodCall.h"

std::atomic<KelvorDiskManager*> globalManagerInstance{nullptr};

KelvorDiskManager* KelvorDiskManager::Create(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner) {
    return new KelvorDiskManager(events, owner);
}

std::unique_ptr<IKDManager> KelvorDiskManager::CreateManager(KelvorDiskManagerEvents* events,
                                                             KelvorDiskManagerDelegate* owner) {
    return std::unique_ptr<IKDManager>(Create(events, owner));
}

KelvorDiskManager::KelvorDiskManager(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner)
    : events_(events), owner_(owner), settingsFile_(KelvorConfigFile::kDefaultFileName) {
    globalManagerInstance = this;
}

KelvorDiskManager::~KelvorDiskManager() {
    KelvorDiskManager* self = this;
    globalManagerInstance.compare_exchange_strong(self, nullptr);
}

bool KelvorDiskManager::LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                   const char* settingsFile) {
    KAutoMutex guard(&lock_);
    settingsFile_ = (settingsFile && *settingsFile) ? settingsFile : KelvorConfigFile::kDefaultFileName;
    std::unique_ptr<GlobalConfig> config(KelvorConfigFile::LoadGlobalConfigFromFile(
        password ? password : "", forceLoadOnProtectedKeyFailure, settingsFile_.GetString()));
    if (!config) return false;
    SetConfig(std::move(config));
    return true;
}

void KelvorDiskManager::SetConfig(std::unique_ptr<GlobalConfig> config) {
    if (!config) KD_THROW_MSG(xAssertFailed, "newConfig != NULL");
    KAutoMutex guard(&lock_);
    Shutdown();
    state_ = msConfigured;
    KelvorConfigFile::CleanConfigurationOptions(config.get());
    config_ = std::move(config);
}

CStr KelvorDiskManager::GetSettingsFileName() const {
    KAutoMutex guard(&lock_);
    return settingsFile_;
}

void KelvorDiskManager::DeleteConfig() {
    KAutoMutex guard(&lock_);
    try {
        const CStr path = KDConfiguration::ResolveConfigurationFilePath(settingsFile_.GetString());
        if (unlink(path.GetString()) != 0 && errno != ENOENT)
            KD_THROW(xFileDeleteFailed, "Unable to delete %s (%s)", path.GetString(), strerror(errno));
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "Failed to delete configuration file");
    }
}

void KelvorDiskManager::Startup() {
    {
        KAutoMutex guard(&lock_);
        if (!config_) KD_THROW_MSG(xNotConfigured, "The disk manager has no configuration");
        state_ = msStarted;
    }
    if (events_) events_->OnConfigurationChanged();
}

// The manager runs no work of its own: shutting down leaves the started state
// and drops the configuration.
void KelvorDiskManager::Shutdown() {
    KAutoMutex guard(&lock_);
    if (state_ == msStarted) state_ = msConfigured;
    config_.reset();
}

void KelvorDiskManager::Think(time_t /*now*/) {}

bool KelvorDiskManager::IsConfigured() {
    KAutoMutex guard(&lock_);
    return config_ != nullptr;
}

bool KelvorDiskManager::IsActive() { return false; }

bool KelvorDiskManager::HasAnyConnectedBuckets() { return false; }

int KelvorDiskManager::GetPlatform() { return PlatformLinux; }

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

std::unique_ptr<OperationReport> KelvorDiskManager::GetActiveOperationReport(int /*bucketId*/) {
    return std::make_unique<OperationReport>();
}

std::unique_ptr<OperationReport> KelvorDiskManager::GetPendingOperationReport(int /*bucketId*/) {
    return std::make_unique<OperationReport>();
}

bool KelvorDiskManager::GetNextBackupJobInfo(int64_t* time, CStr& name) {
    if (time) *time = 0;
    name.Empty();
    return true;
}

// The manager keeps no backup log, so there is never a newer entry.
std::unique_ptr<_BackupLog> KelvorDiskManager::GetLastBackupLogEntry(int* /*modifiedTime*/) { return nullptr; }

void KelvorDiskManager::PostShowConfiguration(ShowableConfiguration configuration) {
    if (events_) events_->OnShowConfiguration(configuration);
}

std::unique_ptr<KXRCallable> KelvorDiskManager::CreateBackupSelectionController() {
    return std::make_unique<BackupSelectionController>();
}

std::unique_ptr<KXRCallable> KelvorDiskManager::CreateBackupJobOracle(std::unique_ptr<BackupJobConfig> job) {
    if (!job) KD_THROW_MSG(xAssertFailed, "job != NULL");
    return std::make_unique<BackupJobOracle>(std::move(job));
}

void KelvorDiskManager::HandleMethodCall(KXRDispatcher* /*dispatcher*/, KXRMethodCall* call,
                                         KXRMethodResponse* /*response*/) {
    KD_THROW(xMethodNotFound, "Method %s not recognized.", call ? call->GetMethodName().GetString() : "");
}

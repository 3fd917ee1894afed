/*
 * Holds a backup job together with the folders and network shares in its lists. Folders carry a
 * plain pointer back to their job, so copying, loading and adding each set that pointer again.
 * Folder ids come from one counter: adding a folder draws a new id, copying keeps the source's
 * ids, and loading does one or the other depending on its flags. Network shares have no id and are
 * found by their path.
 */
#include "configuration/BackupJobConfig.h"

#include "configuration/ConfigFromText.h"
#include "foundation/KRandom.h"

std::atomic<long> BackupJobConfig::currentBackupDirectoryID{0};

BackupJobConfig::BackupJobConfig() : ConfigAggregate("BackupJobConfig") {
    UpdateItems();
    // Room for 16 digits and the terminating null.
    char guid[17];
    GetRandomHexString(guid, 16);
    backupJobGUID.Set(guid);
}

BackupJobConfig::BackupJobConfig(const BackupJobConfig& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      jobName(source.jobName, keepModified),
      enabled(source.enabled, keepModified),
      backupJobID(source.backupJobID, keepModified),
      backupJobGUID(source.backupJobGUID, keepModified),
      schedule(source.schedule, keepModified),
      maxBackupMin(source.maxBackupMin, keepModified),
      runMissedAsap(source.runMissedAsap, keepModified),
      wakeFromSleep(source.wakeFromSleep, keepModified),
      autoCleanup(source.autoCleanup, keepModified),
      useSnapshots(source.useSnapshots, keepModified),
      ignoreTZChanges(source.ignoreTZChanges, keepModified),
      multipleUploads(source.multipleUploads, keepModified),
      customArchiveConfig(source.customArchiveConfig, keepModified),
      archiveConfig(source.archiveConfig, keepModified),
      archiveCleanupConfig(source.archiveCleanupConfig, keepModified),
      backupDirectories(source.backupDirectories, keepModified),
      reportSummaries(source.reportSummaries, keepModified),
      reportLogs(source.reportLogs, keepModified),
      networkShares(source.networkShares, keepModified),
      backupJobType(source.backupJobType, keepModified),
      scriptsEnabled(source.scriptsEnabled, keepModified),
      preBackupScript(source.preBackupScript, keepModified),
      postBackupScript(source.postBackupScript, keepModified),
      failureBackupScript(source.failureBackupScript, keepModified) {
    UpdateItems();
    // The copied folders start with a null owner, because the folder's copy constructor does not
    // take it over. Passing false leaves their ids equal to the source's.
    FixBackpointers(false);
}

void BackupJobConfig::UpdateItems() {
    ConfigItem* list[] = {
        &jobName,           &enabled,         &backupJobID,         &backupJobGUID,       &schedule,
        &maxBackupMin,      &runMissedAsap,   &wakeFromSleep,       &autoCleanup,         &useSnapshots,
        &ignoreTZChanges,   &multipleUploads, &customArchiveConfig, &archiveConfig,       &archiveCleanupConfig,
        &backupDirectories, &reportSummaries, &reportLogs,          &networkShares,       &backupJobType,
        &scriptsEnabled,    &preBackupScript, &postBackupScript,    &failureBackupScript, nullptr};
    SetItems(list);
}

// fetch_add returns the value before the addition, hence the extra 1: a counter at 0 yields id 1
// and now stands at 1. The addition is atomic, so two threads drawing at once get different ids.
int BackupJobConfig::NextBackupDirectoryID() { return static_cast<int>(currentBackupDirectoryID.fetch_add(1) + 1); }

void BackupJobConfig::LoadFromXML(KXMLElement* parent, const char* key, int flags) {
    ConfigAggregate::LoadFromXML(parent, key, flags);
    // Walks the loaded folders, so it must follow the base load. Without the fresh-id bit the ids
    // from the loaded element stay as they are.
    FixBackpointers((flags & kConfigLoadFreshIds) != 0);
}

void BackupJobConfig::FixBackpointers(bool freshIds) {
    for (BackupDirectoryConfig* directory : backupDirectories.Walk()) {
        directory->owner = this;
        if (freshIds) directory->backupDirectoryID.Set(NextBackupDirectoryID());
    }
}

void BackupJobConfig::AddBackupDirectoryConfig(BackupDirectoryConfig* directory) {
    directory->owner = this;
    // Replaces whatever id the folder arrived with, such as one it shares with the folder it was
    // copied from.
    directory->backupDirectoryID.Set(NextBackupDirectoryID());
    backupDirectories.PutRear(directory);
}

NetworkShareConfig* BackupJobConfig::GetNetworkShareByPath(const char* path) {
    if (path == nullptr) return nullptr;
    for (NetworkShareConfig* share : networkShares.Walk()) {
        // Paths that differ only in letter case or a trailing separator count as different shares.
        if (share->uncPath.value == path) return share;
    }
    return nullptr;
}

bool BackupJobConfig::AddOrUpdateNetworkShare(const char* path, const char* user, const char* password) {
    NetworkShareConfig* share = GetNetworkShareByPath(path);
    // Only an unknown path gets a new entry, so repeated calls with one path change the
    // credentials in place and do not pile up duplicates. The list takes over the new share.
    if (share == nullptr) {
        share = new NetworkShareConfig();
        share->uncPath.Set(path);
        networkShares.PutRear(share);
    }
    share->username.Set(user);
    share->password.Set(password);
    return true;
}

BackupJobConfig* BackupJobConfig::CreateFromXML(const char* text, const char* key, int flags) {
    return CreateConfigFromText<BackupJobConfig>(text, key, flags, "backup config");
}

NetworkShareConfig::NetworkShareConfig() : ConfigAggregate("NetworkShareConfig") { UpdateItems(); }

NetworkShareConfig::NetworkShareConfig(const NetworkShareConfig& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      uncPath(source.uncPath, keepModified),
      username(source.username, keepModified),
      password(source.password, keepModified) {
    UpdateItems();
}

void NetworkShareConfig::UpdateItems() {
    ConfigItem* list[] = {&uncPath, &username, &password, nullptr};
    SetItems(list);
}

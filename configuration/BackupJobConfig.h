#pragma once

#include <atomic>

#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupEnums.h"
#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigArchiveCleanup.h"
#include "configuration/ConfigArchiveSettings.h"
#include "configuration/ConfigBackupSchedule.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigEnum.h"
#include "configuration/ConfigInt.h"
#include "configuration/ConfigList.h"
#include "configuration/ConfigString.h"
#include "configuration/NetworkShareConfig.h"
#include "foundation/KelvorListLinks.h"

class BucketConfig;

// One backup job of an online disk: schedule, folders, archive rules, reports,
// scripts and network-share credentials. Element "BackupJobConfig".
// Thread safety: none, except the process-wide folder id counter (atomic).
class BackupJobConfig : public ConfigAggregate, public KelvorListLinks<BackupJobConfig> {
public:
    // Defaults, then a new random 16-digit "backupJobGUID" through Set (so a new
    // job reports that item modified) and a random schedule time.
    BackupJobConfig();
    // Deep copy with the same folder ids; owner null; folders point at the copy.
    BackupJobConfig(const BackupJobConfig& source, bool keepModified);

    // The aggregate load, then FixBackpointers(flags bit 0).
    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;

    // Points every folder at this job; with freshIds each gets a new id.
    void FixBackpointers(bool freshIds);
    // Takes ownership: owner, a fresh id, appended (marks the list modified).
    void AddBackupDirectoryConfig(BackupDirectoryConfig* directory);
    // Updates the share of that path, or appends a new one. Always true.
    bool AddOrUpdateNetworkShare(const char* path, const char* user, const char* password);
    // The first share whose "uncPath" equals path byte for byte, or null.
    NetworkShareConfig* GetNetworkShareByPath(const char* path);

    // A new job (caller owns it) from a text whose root holds a
    // "BackupJobConfig" element; text that does not parse throws code 10.
    static BackupJobConfig* CreateFromXML(const char* text, const char* key, int flags);

    // The next folder id of the process (the first is 1).
    static int NextBackupDirectoryID();

    ConfigString jobName{"jobName", "My Backup"};
    ConfigBool enabled{"enabled", true};
    ConfigInt backupJobID{"backupJobID", 0};
    ConfigString backupJobGUID{"backupJobGUID", ""};
    ConfigBackupSchedule schedule{"schedule"};
    ConfigInt maxBackupMin{"maxBackupMin", 0};
    ConfigBool runMissedAsap{"runMissedAsap", true};
    ConfigBool wakeFromSleep{"wakeFromSleep", true};
    ConfigBool autoCleanup{"autoCleanup", false};
    ConfigBool useSnapshots{"useSnapshots", true};
    ConfigBool ignoreTZChanges{"ignoreTZChanges", false};
    ConfigInt multipleUploads{"multipleUploads", 1};
    ConfigBool customArchiveConfig{"customArchiveConfig", false};
    ConfigArchiveSettings archiveConfig{"archiveConfig"};
    ConfigArchiveCleanup archiveCleanupConfig{"archiveCleanupConfig"};
    ConfigList<BackupDirectoryConfig> backupDirectories{"backupDirectories"};
    ConfigBool reportSummaries{"reportSummaries", true};
    ConfigBool reportLogs{"reportLogs", true};
    ConfigList<NetworkShareConfig> networkShares{"networkShares"};
    ConfigEnum<BackupJobType> backupJobType{"backupJobType", bjtFileByFile};
    ConfigBool scriptsEnabled{"scriptsEnabled", false};
    ConfigString preBackupScript{"preBackupScript", ""};
    ConfigString postBackupScript{"postBackupScript", ""};
    ConfigString failureBackupScript{"failureBackupScript", ""};

    BucketConfig* owner = nullptr;  // the online disk holding the job; not owned

    static std::atomic<long> currentBackupDirectoryID;  // process-wide, first id 1

private:
    void UpdateItems();
};

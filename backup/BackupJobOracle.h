#pragma once
// BackupJobOracle: the job-level half of the backup selection editor. For one
// backup job's settings it answers which directory setting covers a local
// folder, the check state a folder shows, whether a folder or file is
// excluded and which remote folder a new backup directory gets; it makes
// every edit of the job's directory settings a click causes; and it counts
// the files of one directory setting on a background thread. A front end can
// also drive it alone through the "bjo." methods.
//
// Paths are local folder paths compared as exact text ('/'-separated). A
// setting covers a folder when its "directoryName" equals it (exact match) or,
// with "includeSubdirs", is a parent of it; the longest covering parent wins.
//
// Ownership: owns the job and the one running AsyncBackupEnumerator; both go
// with the oracle (the enumerator's thread is stopped and joined first).
// Returned setting pointers point into the job and stay valid until the
// setting is removed. Thread safety: one management call at a time; only the
// enumerator's counters and records are read across threads.
// Failures (KDException): 90 "xAssertFailed" "NULL != backupDir" for the
// advanced options of a folder without its own setting, "NULL != dirConfig"
// for a list edit without a setting; the "bjo." methods add the settings
// layer's 10 for XML that does not parse.

#include <cstdint>
#include <memory>

#include "backup/AsyncBackupEnumerator.h"
#include "backup/BackupSelectionTypes.h"
#include "backup/IBackupJobOracle.h"
#include "configuration/BackupEnums.h"
#include "foundation/CStr.h"
#include "xmlrpc/KXRCallable.h"

class BackupDirectoryConfig;
class BackupJobConfig;
class BackupSearchFileFinder;
class KelvorStringArray;
class NetworkShareConfig;

// What CheckExcludeStatus finds.
enum BackupExcludeStatus : int {
    besNotExcluded = 0,
    besExcluded = 1,        // the entry is in a plain exclusion list
    besParentExcluded = 2,  // an ancestor below the setting's folder is
    besWildcard = 3,        // the entry or such an ancestor matches a wildcard list
};

class BackupJobOracle : public IBackupJobOracle, public KXRCallable {
public:
    explicit BackupJobOracle(std::unique_ptr<BackupJobConfig> job);
    ~BackupJobOracle() override;
    BackupJobOracle(const BackupJobOracle&) = delete;
    BackupJobOracle& operator=(const BackupJobOracle&) = delete;

    const BackupJobConfig* GetJob() const { return job_.get(); }

    // Look-ups (null when none).
    BackupDirectoryConfig* GetExactBackupDirForDirectory(const char* path) const;
    BackupDirectoryConfig* GetBackupDirForDirectory(const char* path, BackupDirMatch& match) const;
    BackupDirectoryConfig* GetParentBackupDirForDirectory(const char* path) const;
    bool HasChildBackupDirs(const char* path) const;

    // Edits of the job's directory settings.
    BackupDirectoryConfig* AddBackupDirectory(const char* path, IncludeTypeSetting type, bool includeSubdirs);
    void RemoveBackupDirectory(const char* path);
    CStr GetBasePathForDirectory(const char* path) const;
    // Type 4 removes the folder's own setting (null); any other type sets or
    // makes it. Moving between a type-list type (0, 1) and any other empties
    // "fileList".
    BackupDirectoryConfig* SetBackupOptions(const char* path, IncludeTypeSetting type, bool includeSubdirs);
    BackupDirectoryConfig* SetBackupAdvancedOptions(const char* path, const char* basePath,
                                                    const KelvorStringArray& folderWildcards,
                                                    const KelvorStringArray& fileWildcards, bool backupUnchanged);
    void GetBackupAdvancedOptions(const char* path, CStr& basePath, KelvorStringArray& folderWildcards,
                                  KelvorStringArray& fileWildcards, bool& backupUnchanged) const;
    void ExcludeDirectoryFromBackup(const char* path);
    void UnexcludeDirectoryFromBackup(const char* path);
    void AddFileToListOfFiles(const char* name, BackupDirectoryConfig* setting);
    void RemoveFileFromListOfFiles(const char* name, BackupDirectoryConfig* setting);
    void ExcludeFileFromBackup(const char* fullPath, BackupDirectoryConfig* setting);
    void UnexcludeFileFromBackup(const char* fullPath, BackupDirectoryConfig* setting);

    // setting null: the folder's parent setting.
    BackupExcludeStatus CheckExcludeStatus(const char* path, bool isDirectory,
                                           BackupDirectoryConfig* setting = nullptr) const;
    BackupNodeCheckState GetCheckStateForDirectory(const char* path) const;
    // Reports the files of one folder (one level) to receiver with their
    // states; setting is the folder's covering setting or null.
    void StartDirectoryEnumeration(BackupSearchFileFinder* receiver, const char* path,
                                   BackupDirectoryConfig* setting) const;

    // IBackupJobOracle.
    void StartBackupEnumeration(BackupDirectoryConfig* config, bool countTypes) override;
    void CancelBackupEnumeration() override;
    void GetEnumerationCounts(int& count, int64_t& size) override;
    bool BackupEnumerationActive() override;
    // Files seen by the running enumerator; 0 without one.
    int64_t GetFileCountUpdateValue() const;
    void EnumerateFileTypes(AsyncBackupEnumerator::TypeCallback callback, void* context) const;

    // A deep copy of the job; the caller owns it.
    std::unique_ptr<BackupJobConfig> CreateBackupJobConfig() const;
    bool AddOrUpdateNetworkShare(const char* path, const char* userName, const char* password);
    NetworkShareConfig* GetNetworkShareByPath(const char* path) const;

    // The "bjo." methods.
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) override;

private:
    std::unique_ptr<BackupJobConfig> job_;               // the edited settings
    std::unique_ptr<AsyncBackupEnumerator> enumerator_;  // the running or finished count, or null
};

/*
 * Takes the manager's place behind a method table, so a test can see which arguments reached an
 * operation and how its answer travelled back. Target() ties this object and the backup callback
 * together; a call through it builds its text from the arguments as they arrive, appends it to
 * calls, and only then changes in-out parameters or moves owned objects away. Answers come from
 * constants or from active, listSize and noNextJob, which a test sets before the call. Settings
 * and restore lists handed over are kept in lastConfig, lastBucket and lastRestore for inspection.
 * The vector has no lock, so calls have to come from one thread at a time.
 */
#pragma once
// A recording fake of the manager's operations for the method-table tests:
// each operation appends one line "Name arg arg ..." (texts as sent, booleans
// 1/0, absent texts "(null)", settings objects by a name they carry, lists by
// their size) and answers a fixed value the tests know. backupConfig records
// "BackupConfig".

#include <memory>
#include <string>
#include <vector>

#include "backup/DeletedFileList.h"
#include "backup/RestoreFileList.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupStats.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/BackupLog.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "foundation/KelvorStringArray.h"
#include "manager/IKDManagerOperations.h"
#include "manager/ManagerMethodTable.h"

// No operation looks at what earlier ones recorded, so calls may come in any order. The
// identifying numbers differ: 41 for a bucket, 42 for a job, 43 for an opened vault and 44 for a
// cancelled connection, so an answer taken from the wrong operation shows in the test.
class RecordingManagerOperations : public IKDManagerOperations {
public:
    // Lines stand in call order, and nothing here clears them. A test that reuses the recorder has
    // to clear the vector itself or count from a remembered size.
    std::vector<std::string> calls;
    // What GetActiveConfiguration copies (defaults when null).
    std::unique_ptr<GlobalConfig> active;
    // What the list operations answer: this many records.
    int listSize = 1;
    // GetNextBackupJobInfo's answer (true: no job, outputs untouched).
    bool noNextJob = false;

    // The lambda keeps a raw this, so the recorder must outlive the target and stay at its
    // address. The backup callback writes into the same vector as the operations, which keeps its
    // place in the order visible.
    ManagerMethodTarget Target() {
        return ManagerMethodTarget{*this, [this] { calls.push_back("BackupConfig"); }};
    }

    // A null pointer and the literal text "(null)" record alike, while an empty text adds nothing
    // between its separators. LoadConfig(nullptr, true, "") therefore records "LoadConfig (null) 1
    // " with a trailing space, which an expected line must include.
    static std::string S(const char* text) { return text ? text : "(null)"; }
    static std::string B(bool value) { return value ? "1" : "0"; }
    void Note(std::string line) { calls.push_back(std::move(line)); }

    bool LoadConfig(const char* password, bool force, const char* file) override {
        Note("LoadConfig " + S(password) + " " + B(force) + " " + S(file));
        return true;
    }
    // Ownership arrives here and stays in lastConfig, where a later SetConfig or Reconfigure
    // destroys it by replacing it. The pointer is dereferenced for the user name, so it must not
    // be null.
    void SetConfig(std::unique_ptr<GlobalConfig> config) override {
        // The name has to be read before the move below, because config is null afterwards.
        Note("SetConfig " + std::string(config->loginAccount.userName.value.GetString()));
        lastConfig = std::move(config);
    }
    void Reconfigure(std::unique_ptr<GlobalConfig> config) override {
        Note("Reconfigure " + std::string(config->loginAccount.userName.value.GetString()));
        lastConfig = std::move(config);
    }
    // Enum arguments are recorded as their numeric value, here and for the cache, bucket and
    // account types, so renumbering an enum changes the expected lines.
    void SaveConfig(ShouldAllowUserInteraction interaction) override {
        Note("SaveConfig " + std::to_string(static_cast<int>(interaction)));
    }
    void DeleteConfig() override { Note("DeleteConfig"); }
    // The state is fixed and does not follow Startup, Shutdown or DeleteConfig; a test cannot use
    // it to tell which of them ran.
    ManagerState GetManagerState() override {
        Note("GetManagerState");
        return msStarted;
    }
    // The answer 41 is not written into the configuration, so lastBucket still shows the bucket ID
    // exactly as the caller sent it.
    int AddBucket(std::unique_ptr<BucketConfig> config) override {
        Note("AddBucket " + std::string(config->bucketName.value.GetString()));
        lastBucket = std::move(config);
        return 41;
    }
    // Unlike a bucket, the job configuration is not kept: it is destroyed when the call ends, and
    // the bucket ID and job name in the line are all a test can check.
    int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> config) override {
        Note("AddBackupJob " + std::to_string(bucketID) + " " + config->jobName.value.GetString());
        return 42;
    }
    void RemoveBackupJob(int bucketID, int jobID) override {
        Note("RemoveBackupJob " + std::to_string(bucketID) + " " + std::to_string(jobID));
    }
    void RemoveBucket(int bucketID) override { Note("RemoveBucket " + std::to_string(bucketID)); }
    void Login(bool firstLogin) override { Note("Login " + B(firstLogin)); }
    void Startup() override { Note("Startup"); }
    void Shutdown() override { Note("Shutdown"); }
    // The time is left out of the line, so the entry reads the same whatever clock the caller
    // uses.
    void Think(time_t) override { Note("Think"); }
    std::unique_ptr<KDException> CopyLastOnlineException() override {
        Note("CopyLastOnlineException");
        // The exception is returned as an object, not thrown, so this is a successful call whose
        // answer describes a failure. A new one is built for each call and belongs to the caller.
        return std::make_unique<KDException>(
            CreateKDException(xConnectFailed, "offline", "xConnectFailed", __FILE__, __LINE__, ""));
    }
    std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
        Note("GetActiveConfiguration");
        // The caller gets an object of its own either way, so active stays with the recorder and
        // can serve the next call as well.
        return active ? std::make_unique<GlobalConfig>(*active, false) : std::make_unique<GlobalConfig>();
    }
    std::unique_ptr<GlobalConfig> GetEmptyConfiguration() override {
        Note("GetEmptyConfiguration");
        return std::make_unique<GlobalConfig>();
    }
    void FlushLogs() override { Note("FlushLogs"); }
    std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int* time) override {
        // The time is recorded as it came in, before the increment below. A caller passing 7
        // leaves "GetLastBackupLogEntry 7" in calls and finds 8 in its variable, which shows that
        // the value travels in both directions. The pointer must not be null.
        Note("GetLastBackupLogEntry " + std::to_string(*time));
        *time += 1;
        auto entry = std::make_unique<_BackupLog>();
        entry->backupID = 9;
        return entry;
    }
    std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID) override {
        Note("GetActiveOperationReport " + std::to_string(bucketID));
        return std::make_unique<OperationReport>();
    }
    std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID) override {
        Note("GetPendingOperationReport " + std::to_string(bucketID));
        return std::make_unique<OperationReport>();
    }
    void CancelActiveOperation(int bucketID, int operationID) override {
        Note("CancelActiveOperation " + std::to_string(bucketID) + " " + std::to_string(operationID));
    }
    void CancelQueuedOperations(int bucketID) override { Note("CancelQueuedOperations " + std::to_string(bucketID)); }
    void ExpireClearCache(int bucketID, CacheType type, bool clear) override {
        Note("ExpireClearCache " + std::to_string(bucketID) + " " + std::to_string(static_cast<int>(type)) + " " +
             B(clear));
    }
    void RunBackup(int bucketID, int jobID) override {
        Note("RunBackup " + std::to_string(bucketID) + " " + std::to_string(jobID));
    }
    void CancelBackupRestore(int bucketID, int jobID) override {
        Note("CancelBackupRestore " + std::to_string(bucketID) + " " + std::to_string(jobID));
    }
    void RunConsistencyCheck(int bucketID) override { Note("RunConsistencyCheck " + std::to_string(bucketID)); }
    std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path) override {
        Note("GetDirectoryListing " + std::to_string(bucketID) + " " + S(path));
        return std::make_unique<DirectoryList>();
    }
    BackupVaultListPtr GetBackupVaultList(int bucketID) override {
        Note("GetBackupVaultList " + std::to_string(bucketID));
        BackupVaultListPtr list(new BackupVaultList);
        // A listSize of zero or less skips the loop and yields an empty list, not a null one. The
        // records are default-constructed, so tests can rely on their number but not on distinct
        // contents.
        for (int i = 0; i < listSize; ++i) list->PutRear(new BackupVaultInfo);
        return list;
    }
    std::unique_ptr<BackupInfoList> GetBackupList(int bucketID, const char* guid) override {
        Note("GetBackupList " + std::to_string(bucketID) + " " + S(guid));
        auto list = std::make_unique<BackupInfoList>();
        for (int i = 0; i < listSize; ++i) list->PutRear(new BackupInfo);
        return list;
    }
    int OpenBackupVaultForRestore(int bucketID, const char* guid, bool open) override {
        Note("OpenBackupVaultForRestore " + std::to_string(bucketID) + " " + S(guid) + " " + B(open));
        return 43;
    }
    std::unique_ptr<DirectoryList> GetBackupDirectoryListing(int bucketID, const char* guid, int backupID,
                                                             const char* path, bool dirs, bool files) override {
        Note("GetBackupDirectoryListing " + std::to_string(bucketID) + " " + S(guid) + " " + std::to_string(backupID) +
             " " + S(path) + " " + B(dirs) + " " + B(files));
        return std::make_unique<DirectoryList>();
    }
    void GetBackupDirectorySize(int bucketID, const char* guid, int backupID, const char* path, bool subdirs,
                                int& fileCount, int64_t& totalSize) override {
        // Both outputs are recorded with their incoming values before they are overwritten, so the
        // line shows what the caller had put there.
        Note("GetBackupDirectorySize " + std::to_string(bucketID) + " " + S(guid) + " " + std::to_string(backupID) +
             " " + S(path) + " " + B(subdirs) + " " + std::to_string(fileCount) + " " + std::to_string(totalSize));
        fileCount = 12;
        // This is above the 32-bit range: cut to 32 bits it would become 5000000000 - 4294967296 =
        // 705032704, so a narrowing on the way back to the caller is visible.
        totalSize = 5000000000;
    }
    std::unique_ptr<DirectoryList> GetSnapshotDirectoryListing(int bucketID, const char* path, int64_t time) override {
        Note("GetSnapshotDirectoryListing " + std::to_string(bucketID) + " " + S(path) + " " + std::to_string(time));
        return std::make_unique<DirectoryList>();
    }
    void StartBlockBackupRestore(int bucketID, const char* guid, std::unique_ptr<RestoreFileList> list) override {
        // The count must be taken before the list moves into lastRestore. Both restore operations
        // share that member, so the later call replaces the list of the earlier one, and the line
        // in calls tells which of them supplied it.
        Note("StartBlockBackupRestore " + std::to_string(bucketID) + " " + S(guid) + " " +
             std::to_string(list->Count()));
        lastRestore = std::move(list);
    }
    void StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> list) override {
        Note("StartLegacyRestore " + std::to_string(bucketID) + " " + std::to_string(list->Count()));
        lastRestore = std::move(list);
    }
    bool StartBackupSearch(int bucketID, int jobID, int notify) override {
        Note("StartBackupSearch " + std::to_string(bucketID) + " " + std::to_string(jobID) + " " +
             std::to_string(notify));
        return true;
    }
    bool StartBackupCleanup(std::unique_ptr<DeletedFileList> list) override {
        // The IDs come from the list itself, not from separate arguments. The list is destroyed
        // when the call ends, so these three numbers are what remains of it.
        Note("StartBackupCleanup " + std::to_string(list->bucketID) + " " + std::to_string(list->backupJobID) + " " +
             std::to_string(list->Count()));
        return true;
    }
    bool StartBackupGarbageCollection(int bucketID) override {
        Note("StartBackupGarbageCollection " + std::to_string(bucketID));
        return true;
    }
    bool StartBackupOptimization(int bucketID) override {
        Note("StartBackupOptimization " + std::to_string(bucketID));
        return true;
    }
    bool GetNextBackupJobInfo(int64_t* time, CStr& name) override {
        // Quotes keep an empty name visible: a time of 0 and an empty name record
        // "GetNextBackupJobInfo 0 ''". Recording first means the call also appears when noNextJob
        // makes it return early.
        Note("GetNextBackupJobInfo " + std::to_string(*time) + " '" + name.GetString() + "'");
        if (noNextJob) return true;
        *time = 1700000000;
        name = "Nightly";
        return false;
    }
    void RestartKeyManagerForBucketByID(int bucketID) override {
        Note("RestartKeyManagerForBucketByID " + std::to_string(bucketID));
    }
    void StartDrives() override { Note("StartDrives"); }
    void ShutdownDrives() override { Note("ShutdownDrives"); }
    void RemapDrive(int bucketID) override { Note("RemapDrive " + std::to_string(bucketID)); }
    void EnableAllBackups(bool enable) override { Note("EnableAllBackups " + B(enable)); }
    // The answer stays true even after EnableAllBackups(false); the same holds for IsSyncEnabled
    // and EnableSync. Switching is checked through the recorded lines, not through these queries.
    bool IsAllBackupsEnabled() override {
        Note("IsAllBackupsEnabled");
        return true;
    }
    void EnableSync(bool enable) override { Note("EnableSync " + B(enable)); }
    bool IsSyncEnabled() override {
        Note("IsSyncEnabled");
        return true;
    }
    bool IsActive() override {
        Note("IsActive");
        return true;
    }
    bool IsConfigured() override {
        Note("IsConfigured");
        return true;
    }
    void UpgradeBucket(int bucketID, const char* name, bool high, const char* password, bool encrypt,
                       bool deleteOld) override {
        Note("UpgradeBucket " + std::to_string(bucketID) + " " + S(name) + " " + B(high) + " " + S(password) + " " +
             B(encrypt) + " " + B(deleteOld));
    }
    int GetPlatform() override {
        Note("GetPlatform");
        return 2;
    }
    int GetWindowsVersion() override {
        Note("GetWindowsVersion");
        return 0;
    }
    int GetMacVersion() override {
        Note("GetMacVersion");
        return 0;
    }
    int GetAvailableDrives() override {
        Note("GetAvailableDrives");
        return 0;
    }
    bool NetAddConnection(const char* path, const char* user, const char* password) override {
        Note("NetAddConnection " + S(path) + " " + S(user) + " " + S(password));
        return true;
    }
    int NetCancelConnection(const char* path) override {
        Note("NetCancelConnection " + S(path));
        return 44;
    }
    bool ImpersonateNetworkUser(const char* user, const char* password) override {
        Note("ImpersonateNetworkUser " + S(user) + " " + S(password));
        return true;
    }
    void RevertNetworkUserToSelf() override { Note("RevertNetworkUserToSelf"); }
    bool DirectoryExistsUTF8(const char* path) override {
        Note("DirectoryExistsUTF8 " + S(path));
        return true;
    }
    bool IsDirectoryWriteableUTF8(const char* path) override {
        Note("IsDirectoryWriteableUTF8 " + S(path));
        return true;
    }
    bool HasBackupPrivilege() override {
        Note("HasBackupPrivilege");
        return true;
    }
    bool TestInterlaneConnection() override {
        Note("TestInterlaneConnection");
        return true;
    }
    std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool files) override {
        Note("GetLocalDirectoryListing " + S(path) + " " + B(files));
        return std::make_unique<DirectoryList>();
    }
    bool CreateLocalDirectory(const char* path) override {
        Note("CreateLocalDirectory " + S(path));
        return true;
    }
    CStr GetWebAccessURLByBucketID(int bucketID) override {
        Note("GetWebAccessURLByBucketID " + std::to_string(bucketID));
        return "https://example.test/";
    }
    bool RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* failure) override {
        Note("RunSingleOnlineCheck " + S(configuration));
        // Resetting drops an exception the caller may have left in the pointer, so a true answer
        // comes with an empty failure, as in IsOnline. The outer pointer must not be null.
        failure->reset();
        return true;
    }
    bool IsOnline(bool useCache, std::unique_ptr<KDException>* failure) override {
        Note("IsOnline " + B(useCache));
        failure->reset();
        return true;
    }
    void UpdateNetworkDrives() override { Note("UpdateNetworkDrives"); }
    bool CheckAmazonS3Credentials(const char* access, const char* secret) override {
        Note("CheckAmazonS3Credentials " + S(access) + " " + S(secret));
        return true;
    }
    bool CheckBucketPassword(BucketConfig& config, const char* password) override {
        // The configuration is borrowed for the call, so its name and ID are written out here and
        // no reference to it is kept.
        Note("CheckBucketPassword " + std::string(config.bucketName.value.GetString()) + " " +
             std::to_string(config.bucketID.value) + " " + S(password));
        return true;
    }
    std::unique_ptr<BucketConfig> CreateBucket(BucketType type, BucketAccountType account, const char* name,
                                               int location, const char* access) override {
        Note("CreateBucket " + std::to_string(static_cast<int>(type)) + " " +
             std::to_string(static_cast<int>(account)) + " " + S(name) + " " + std::to_string(location) + " " +
             S(access));
        // The returned configuration carries the name and access key alone. Type, account and
        // location appear in the recorded line, and the matching members keep their defaults.
        auto config = std::make_unique<BucketConfig>();
        config->bucketName.value = name;
        config->accessKey.value = access;
        return config;
    }
    bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encrypt,
                              const KelvorStringArray* keys) override {
        // A missing list and an empty one stay distinguishable: null gives "(none)" and an empty
        // list gives "0". Two keys x and y give "2 x y", count first and then the texts in list
        // order.
        std::string keyText = keys ? std::to_string(keys->Count()) : "(none)";
        if (keys)
            for (int i = 0; i < keys->Count(); ++i) keyText += std::string(" ") + keys->GetAt(i)->GetString();
        Note("ChangeBucketPassword " + std::to_string(bucketID) + " " + S(oldPassword) + " " + S(password) + " " +
             B(encrypt) + " " + keyText);
        return true;
    }
    FoundBucketListPtr GetBucketList() override {
        Note("GetBucketList");
        FoundBucketListPtr list(new FoundBucketList);
        for (int i = 0; i < listSize; ++i) list->PutRear(new FoundBucketInfo);
        return list;
    }
    void DeleteBucket(BucketAccountType account, const char* name, const char* access) override {
        Note("DeleteBucket " + std::to_string(static_cast<int>(account)) + " " + S(name) + " " + S(access));
    }
    void DeleteBackupVault(int bucketID, const char* guid) override {
        Note("DeleteBackupVault " + std::to_string(bucketID) + " " + S(guid));
    }
    void CreateBackupVault(int bucketID) override { Note("CreateBackupVault " + std::to_string(bucketID)); }
    bool AsyncQueryBackupStats(int bucketID, const char* guid, bool start, BackupStats& stats) override {
        // The incoming size is recorded before it is replaced, as with the directory size. The
        // answer 6000000000 again needs 64 bits; cut to 32 it would read 1705032704. Other members
        // of stats are left as the caller passed them.
        Note("AsyncQueryBackupStats " + std::to_string(bucketID) + " " + S(guid) + " " + B(start) + " " +
             std::to_string(stats.currentBackupTotalSize));
        stats.currentBackupTotalSize = 6000000000;
        return true;
    }
    bool UpdateSubAccount(const char* password) override {
        Note("UpdateSubAccount " + S(password));
        return true;
    }
    bool IsSubAccountPasswordUpdatable() override {
        Note("IsSubAccountPasswordUpdatable");
        return true;
    }

    // Null until the first such call. Keeping the object lets a test examine members that the
    // recorded line leaves out, and a test may also move it out, since the recorder never reads it
    // back.
    std::unique_ptr<GlobalConfig> lastConfig;      // the last SetConfig or Reconfigure
    std::unique_ptr<BucketConfig> lastBucket;      // the last AddBucket
    std::unique_ptr<RestoreFileList> lastRestore;  // the last restore list
};

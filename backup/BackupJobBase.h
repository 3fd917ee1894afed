#pragma once
// BackupJobBase: one configured backup job of an online disk, as its bucket
// manager holds it (TaskList<BackupJobBase>), and the job's schedule. The
// job points at its BackupJobConfig inside the manager's configuration and at
// the format disk it backs up to; both outlive it. The derived job (file by
// file, block) starts its runs; the base decides when.
//
// Schedule: Startup computes the next start and makes up a run missed while
// the service was down (the record "backupJob[<guid>].lastStart" in the
// disk's cache database, written by StoreLastBackupTime when a run starts).
// Think starts a due run when it is at most kMaxLateSeconds late or
// "runMissedAsap" is on, and only while the online check's probe answers
// online; offline, it tries again kOfflineRetrySeconds later (wall clock), so
// a run waiting for the network is never skipped as late.
//
// Thread safety: Startup, Think, Reconfigure and Enable run on the manager's
// tick under the manager lock; the derived classes lock around Enable
// against their workers. globalNextBackupTime is touched only on that thread.
// Failures: Startup and Reconfigure pass KDException on (90 for a missing
// setting); failures of the last-start record are printed and ignored.

#include <atomic>
#include <cstdint>
#include <memory>

#include "backup/ManagerTask.h"
#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"

class BackupJobConfig;
class BackupJobEvents;
class DeletedFileList;
class KDClock;
class KelvorDiskAPI;
class KelvorDiskBase;
class KelvorOnlineCheck;

// What a job needs of the world besides its disk and settings.
struct BackupJobEnvironment {
    std::shared_ptr<KDClock> clock;            // null: the system clock
    KelvorOnlineCheck* onlineCheck = nullptr;  // null: the process's online check
    KelvorDiskAPI* files = nullptr;            // where a file-by-file job's files go; null: the format disk
};

class BackupJobBase : public ManagerTask, public KelvorListLinks<BackupJobBase> {
public:
    using KelvorListLinks<BackupJobBase>::next;
    using KelvorListLinks<BackupJobBase>::prev;

    static constexpr int64_t kMaxLateSeconds = 299;      // a run later than this is skipped (unless runMissedAsap)
    static constexpr int64_t kOfflineRetrySeconds = 15;  // next try of a due run while offline
    static constexpr int64_t kMissedRunDelay = 60;       // a missed run starts this long after Startup

    // The earliest next start among the jobs that wake the machine (0: none).
    static std::atomic<int64_t> globalNextBackupTime;

    // disk and config: not owned.
    BackupJobBase(KelvorDiskBase* disk, BackupJobConfig* config, BackupJobEnvironment environment = {});
    ~BackupJobBase() override = default;
    BackupJobBase(const BackupJobBase&) = delete;
    BackupJobBase& operator=(const BackupJobBase&) = delete;

    // ManagerTask. The base answers as an idle job.
    void CancelCurrentOperation() override {}
    bool IsActive() override { return false; }
    void GetActiveOperation(OperationReport* report) override { (void)report; }
    int GetActivityOperationID() override { return 0; }
    void Shutdown() override {}
    // The schedule tick; now is the tick's time.
    void Think(long now) override;
    int GetTaskType() override { return mttBackup; }

    // Takes the job's changed settings (the previous ones stay readable);
    // recomputes the next start when "schedule" or "enabled" is marked modified.
    virtual void Reconfigure(BackupJobConfig* config);
    // The three runs a job can start; false when refused. The base refuses;
    // the cleanup list is the job's either way (deleted when refused).
    virtual bool StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam);
    virtual bool StartThreadedBackup();
    virtual bool StartThreadedCleanup(std::unique_ptr<DeletedFileList> list);
    // Computes the first start and makes up a missed run; once, when the
    // bucket starts its jobs.
    virtual void Startup();
    // Switches the job on or off in memory (not marked modified); off cancels
    // a running operation.
    virtual void Enable(bool on);

    // Seconds since 1970 of the next scheduled start; 0: none.
    virtual int64_t GetNextBackupTime() const { return nextBackupTime_; }
    bool IsEnabled() const;
    CStr GetBackupJobName() const;
    // The settings' "backupJobID".
    int GetBackupJobID() const;
    BackupJobConfig* GetBackupJobConfig() const { return config_; }
    KelvorDiskBase* GetDisk() const { return disk_; }

    // The first scheduled start after t; 0 when the schedule is not valid.
    int64_t CalculateNextBackupTime(int64_t t) const;
    void UpdateNextBackupTime();
    // Writes the last-start record; a failure is printed and ignored.
    void StoreLastBackupTime(int64_t t);
    void CheckForMissed();
    // Network shares are not connected on this platform: connected = false.
    static void ConnectIfNetworkShare(const CStr& path, bool& connected);

    // The record's key: "backupJob[<backupJobGUID>].lastStart".
    CStr LastStartKey() const;

protected:
    KDClock& Clock() const { return *clock_; }
    std::shared_ptr<KDClock> ClockPtr() const { return clock_; }
    KelvorOnlineCheck& OnlineCheck() const { return *onlineCheck_; }
    // The disk the files of a run go to (the format disk unless told otherwise).
    KelvorDiskAPI* Files() const { return files_; }

private:
    KelvorDiskBase* const disk_;              // the format disk backed up to; not owned
    BackupJobConfig* config_;                 // the job's settings; not owned
    std::shared_ptr<KDClock> clock_;          // wall time of the schedule and the runs
    KelvorOnlineCheck* const onlineCheck_;    // the probe before a start; not owned
    KelvorDiskAPI* const files_;              // where the files of a run go; not owned
    std::atomic<int64_t> nextBackupTime_{0};  // next scheduled start; 0: none
};

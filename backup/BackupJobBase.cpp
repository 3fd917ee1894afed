/*
 * Keeps one job's next start time and decides on each tick whether a due start is run, put off or
 * skipped. Startup fills nextBackupTime_ from the schedule or with a make-up run; until then it is
 * 0 and Think starts nothing. Think moves the time on before it calls the derived job's
 * StartThreadedBackup, then offers it to globalNextBackupTime, the static that the jobs share to
 * program one machine wake-up. Reconfigure and Enable change the same field when the settings
 * change.
 */
#include "backup/BackupJobBase.h"

#include <cerrno>
#include <cstdlib>

#include "backup/DeletedFileList.h"
#include "configuration/BackupJobConfig.h"
#include "diskcore/CacheDB.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortStubs.h"
#include "network/BackupUtil.h"
#include "network/KelvorOnlineCheck.h"

std::atomic<int64_t> BackupJobBase::globalNextBackupTime{0};

namespace {

// A decimal record as the job writes it; anything else is no record.
bool ParseLastStart(const CStr& text, int64_t& value) {
    const char* begin = text.GetString();
    if (begin == nullptr || *begin == '\0') return false;
    char* end = nullptr;
    // strtoll reports an overflow through errno but does not clear it on success, so a value left
    // by an earlier call would reject a good record.
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (errno != 0 || end == begin || *end != '\0' || parsed < 0) return false;
    value = parsed;
    return true;
}

}  // namespace

// A null config is accepted here and refused by Startup; until then the getters answer off, an
// empty name and ID 0.
BackupJobBase::BackupJobBase(KelvorDiskBase* disk, BackupJobConfig* config, BackupJobEnvironment environment)
    : disk_(disk),
      config_(config),
      clock_(environment.clock ? std::move(environment.clock) : KDClock::System()),
      onlineCheck_(environment.onlineCheck ? environment.onlineCheck : &KelvorOnlineCheck::Instance()),
      files_(environment.files ? environment.files : disk) {}

void BackupJobBase::Startup() {
    if (config_ == nullptr) KD_THROW_MSG(xAssertFailed, "jobConfig != NULL");
    UpdateNextBackupTime();
    // Must come second: it may replace the regular start with a make-up run, which
    // UpdateNextBackupTime would overwrite.
    CheckForMissed();
}

void BackupJobBase::Reconfigure(BackupJobConfig* config) {
    if (config == nullptr) KD_THROW_MSG(xAssertFailed, "jobConfig != NULL");
    config_ = config;
    // Other changes leave the pending time alone, so an offline retry or a make-up run already set
    // is not lost.
    if (config->schedule.Modified() || config->enabled.Modified()) UpdateNextBackupTime();
}

bool BackupJobBase::StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam) {
    (void)events;
    (void)notifyParam;
    return false;
}

bool BackupJobBase::StartThreadedBackup() { return false; }

bool BackupJobBase::StartThreadedCleanup(std::unique_ptr<DeletedFileList> list) {
    (void)list;
    return false;
}

void BackupJobBase::Think(long now) {
    const int64_t next = nextBackupTime_.load();
    if (next != 0 && now >= next) {
        // With next = 1000, a tick at 1299 still starts the run, while one at 1300 skips it unless
        // runMissedAsap is on.
        if (now - next <= kMaxLateSeconds || config_->runMissedAsap.Get()) {
            if (onlineCheck_->IsOnlineNow()) {
                UpdateNextBackupTime();
                // A refusal (a run still active) loses this start.
                StartThreadedBackup();
            } else {
                nextBackupTime_ = static_cast<int64_t>(clock_->WallTime()) + kOfflineRetrySeconds;
            }
        } else {
            if (kelvorDebugLevel > 2)
                ExternDebugPrint("Backup job %s: the scheduled run is too late and is skipped",
                                 config_->jobName.Get().GetString());
            UpdateNextBackupTime();
        }
    }
    // Read again, because the branch above may have moved the start.
    const int64_t scheduled = nextBackupTime_.load();
    const int64_t global = globalNextBackupTime.load();
    // Only an earlier start replaces the shared time, and a job without a start (0) makes no
    // claim. With a global time of 5000, a job due at 4000 takes over and sets the wake-up for
    // 3940, a minute ahead; a job due at 6000 changes nothing.
    if (scheduled >= 1 && config_->wakeFromSleep.Get() && (global == 0 || global > scheduled)) {
        globalNextBackupTime = scheduled;
        SetWakeupTime(static_cast<time_t>(scheduled - 60));
    }
}

void BackupJobBase::Enable(bool on) {
    // Without this return, switching on a job that is already on would overwrite a pending retry
    // or make-up run.
    if (config_->enabled.Get() == on) return;
    config_->enabled.value = on;
    if (on) {
        nextBackupTime_ = CalculateNextBackupTime(clock_->WallTime());
    } else {
        nextBackupTime_ = 0;
        if (IsActive()) CancelCurrentOperation();
    }
}

bool BackupJobBase::IsEnabled() const { return config_ != nullptr && config_->enabled.Get(); }

CStr BackupJobBase::GetBackupJobName() const { return config_ ? config_->jobName.Get() : CStr(); }

int BackupJobBase::GetBackupJobID() const { return config_ ? config_->backupJobID.value : 0; }

int64_t BackupJobBase::CalculateNextBackupTime(int64_t t) const {
    return BackupUtil::CalculateNextBackupTime(config_, t);
}

void BackupJobBase::UpdateNextBackupTime() {
    // Drops this job's claim on the shared wake-up, so that the next Think calls can make a new
    // one. A past time left there would stay the smallest and block later starts.
    if (nextBackupTime_.load() == globalNextBackupTime.load()) globalNextBackupTime = 0;
    nextBackupTime_ = IsEnabled() ? CalculateNextBackupTime(clock_->WallTime()) : 0;
}

CStr BackupJobBase::LastStartKey() const {
    return CStr::FormatStatic("backupJob[%s].lastStart", config_->backupJobGUID.Get().GetString());
}

void BackupJobBase::StoreLastBackupTime(int64_t t) {
    try {
        // Thrown into the handler below, so a job without a disk is treated like a failed write.
        if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != disk");
        disk_->GetCacheDB()->AddUpdateKeyValue(LastStartKey().GetString(),
                                               CStr::FormatStatic("%lld", static_cast<long long>(t)).GetString());
    } catch (const KDException&) {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Failed to store last start time.");
    }
}

void BackupJobBase::CheckForMissed() {
    if (!config_->runMissedAsap.Get() || !IsEnabled()) return;
    CStr text;
    try {
        if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != disk");
        if (!disk_->GetCacheDB()->GetKeyValue(LastStartKey().GetString(), text)) return;
    } catch (const KDException&) {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Failed to load backup job last start.");
        return;
    }
    int64_t lastStart = 0;
    if (!ParseLastStart(text, lastStart)) {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Backup job last start is not a number: %s", text.GetString());
        return;
    }
    const int64_t now = clock_->WallTime();
    // The first start due after the recorded one; if that has passed, it was missed. For a daily
    // 02:00 job last started on Monday, a service coming up on Wednesday at 09:00 gets Tuesday
    // 02:00 here and starts one run at 09:01, however many were missed.
    const int64_t missed = CalculateNextBackupTime(lastStart);
    if (missed != 0 && missed < now) nextBackupTime_ = now + kMissedRunDelay;
}

void BackupJobBase::ConnectIfNetworkShare(const CStr& path, bool& connected) {
    BackupUtil::ConnectIfNetworkShare(path, static_cast<BackupJobConfig*>(nullptr), connected);
}

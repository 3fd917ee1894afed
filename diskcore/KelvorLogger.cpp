/*
 * Appends operations and backup runs as CSV lines to a log folder, deletes what is older than the
 * set number of days, and reads the logs back for callers and for XML-RPC requests. A line with
 * log id 0 goes to the file of the current local day, others to the log of the backup run that
 * StartBackupJob opened; FinishBackupJob closes that log and adds one line to the summary. The
 * folder, duration and open files are shared under lock_, which is taken again in nested calls.
 * Lines wait in memory, so a reader has to flush first.
 */
#include "diskcore/KelvorLogger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diskcore/LogLineReader.h"
#include "foundation/AtomicFile.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFileFinder.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortFiles.h"
#include "foundation/KelvorScopedLock.h"
#include "foundation/UniqueFd.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace {

constexpr size_t kFlushAt = 64 * 1024;  // buffered bytes that trigger a write
constexpr mode_t kLogMode = 0600;       // the logs name the user's files

// Accepts a name such as "backup-12.csv" and refuses null, an empty name, "." and "..", and
// whatever contains a slash, so that folder plus name stays directly inside the log folder.
bool IsPlainFileName(const char* name) {
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Gives each date its own number, as month and day fit into one byte each. 5 March 2024 gives 124
// * 65536 + 2 * 256 + 5 = 8126981. The value is only compared for equality.
int DayOf(const struct tm& local) { return local.tm_year * 65536 + local.tm_mon * 256 + local.tm_mday; }

struct tm LocalTime(time_t when) {
    struct tm local = {};
    localtime_r(&when, &local);
    return local;
}

}  // namespace

// An open log: lines gather in a buffer and go out in large writes. A failed
// write drops what was buffered rather than failing the operation logged.
class KelvorLogger::LogFile {
public:
    explicit LogFile(UniqueFd fd) : fd_(std::move(fd)) {}
    // Runs before fd_ is destroyed, so the remaining lines are written while the file is still
    // open.
    ~LogFile() { Flush(); }

    static std::unique_ptr<LogFile> OpenForAppend(const CStr& path) {
        // Appending keeps earlier lines when a file is opened again, for example after a restart
        // on the same day. O_NOFOLLOW makes the open fail if the name itself is a symbolic link.
        int fd =
            FileSystemCalls::Current().Open(path.GetString(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, kLogMode);
        if (fd < 0) return nullptr;
        return std::make_unique<LogFile>(UniqueFd(fd));
    }

    void Append(const CStr& line) {
        buffer_.append(line.GetString(), line.GetLength());
        if (buffer_.size() >= kFlushAt) Flush();
    }

    void Flush() {
        if (buffer_.empty()) return;
        WriteAll(fd_.Get(), buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    UniqueFd fd_;         // opened for appending
    std::string buffer_;  // lines not yet written
};

KelvorLogger::KelvorLogger(int durationDays, std::shared_ptr<KDClock> clock)
    : duration_(durationDays), clock_(std::move(clock)) {}

KelvorLogger::~KelvorLogger() {
    // Destroying the logs writes their buffers, so this happens under the lock like other writes.
    KelvorScopedLock guard(lock_);
    CloseLogs();
}

// Null or an empty folder turns new logs off. Paths are later built by plain joining, so the
// folder is kept with forward slashes and one at the end: "logs\disk" becomes "logs/disk/".
void KelvorLogger::SetLogDirectory(const char* folder) {
    CStr path(folder ? folder : "");
    for (unsigned i = 0; i < path.GetLength(); ++i)
        if (path[i] == '\\') path.SetAt(i, '/');
    if (path.NotEmpty() && path[path.GetLength() - 1] != '/') path += '/';
    KelvorScopedLock guard(lock_);
    folder_ = path;
    // On an unmounted volume the folder is not made, so nothing lands on the
    // mount point underneath.
    if (folder_.NotEmpty() && IsParentVolumeMounted(folder_)) ForceDirectoryForFile(folder_.GetString());
    // Buffered lines still go to the old folder's files. The daily log reopens in the new folder
    // with its next line, while lines for a run that was open are dropped from now on.
    CloseLogs();
}

CStr KelvorLogger::GetLogDirectory() const {
    KelvorScopedLock guard(lock_);
    return folder_;
}

// Deletes nothing by itself; the new duration is applied at the next expiry pass, which a new
// day's log or a new backup run starts.
void KelvorLogger::SetLogDuration(int days) {
    KelvorScopedLock guard(lock_);
    duration_ = days;
}

void KelvorLogger::CloseLogs() {
    daily_.reset();
    runLogs_.clear();
}

// Called with lock_ held; the pointer stays valid only as long as the lock is kept, since a change
// of day or folder destroys the file.
KelvorLogger::LogFile* KelvorLogger::OpenOperationLogFile() {
    if (duration_ == 0 || folder_.IsEmpty()) return nullptr;
    struct tm local = LocalTime(clock_->WallTime());
    int day = DayOf(local);
    // Compares the day for every line, so the first line after local midnight closes the old file
    // and opens the next one.
    if (daily_ && day == day_) return daily_.get();
    day_ = day;
    daily_.reset();
    CStr path;
    path.Format("%sdaily-%04d%02d%02d.csv", folder_, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    daily_ = LogFile::OpenForAppend(path);
    // Expiry belongs to a new day; a file that failed to open is tried again
    // with the next line, without another pass.
    if (daily_) CheckLogExpiration();
    return daily_.get();
}

void KelvorLogger::LogOperation(int logId, OperationType type, const char* bucket, const char* path, int64_t fileSize,
                                int64_t transferred, int64_t startTime, int32_t duration, const char* result,
                                const char* details) {
    // The line is built before the lock is taken, so formatting does not hold up other threads.
    CStr line;
    AppendOperationLine(line, type, bucket, path, fileSize, transferred, startTime, duration, result, details);
    KelvorScopedLock guard(lock_);
    LogFile* file = nullptr;
    if (logId == 0) {
        file = OpenOperationLogFile();
    } else {
        // An id without an open log, such as that of a finished run, is not an error: the line is
        // dropped.
        auto found = runLogs_.find(logId);
        if (found != runLogs_.end()) file = found->second.get();
    }
    if (file) file->Append(line);
}

int KelvorLogger::StartBackupJob() {
    KelvorScopedLock guard(lock_);
    if (duration_ == 0 || folder_.IsEmpty()) return -1;
    int64_t now = clock_->WallTime();
    // The id is the start time in seconds, which ExpireFiles later reads back from the file name.
    // A second run within the same second, or after the clock went back, gets the last id plus
    // one: 1700000000 is followed by 1700000001.
    int runId = now > lastRunId_ && now <= INT32_MAX ? static_cast<int>(now) : lastRunId_ + 1;
    // Stored before the file is opened, so an id whose open failed is not handed out again.
    lastRunId_ = runId;
    CheckLogExpiration();
    CStr path;
    path.Format("%sbackup-%d.csv", folder_, runId);
    auto file = LogFile::OpenForAppend(path);
    if (!file) return -1;
    runLogs_[runId] = std::move(file);
    return runId;
}

void KelvorLogger::FinishBackupJob(int runId, int64_t startTime, int32_t duration, const char* bucket,
                                   int32_t totalFileCount, int64_t totalBackupSize, int32_t backupFileCount,
                                   int64_t backupFileSize, int32_t errorCount, const char* result,
                                   const char* jobName) {
    CStr line;
    AppendBackupLogLine(line, runId, startTime, duration, bucket, totalFileCount, totalBackupSize, backupFileCount,
                        backupFileSize, errorCount, result, jobName);
    KelvorScopedLock guard(lock_);
    if (duration_ == 0 || folder_.IsEmpty()) return;
    // Erasing the log writes its last lines and closes it before the run appears in the summary.
    runLogs_.erase(runId);
    // Opened for this one line and written when summary goes out of scope. That happens before
    // guard releases the lock, so an expiry pass cannot replace the file in between.
    auto summary = LogFile::OpenForAppend(SummaryPath());
    if (summary) summary->Append(line);
}

void KelvorLogger::FlushLogs() {
    KelvorScopedLock guard(lock_);
    for (auto& run : runLogs_) run.second->Flush();
    if (daily_) daily_->Flush();
}

CStr KelvorLogger::SummaryPath() const { return folder_ + "backuplog.csv"; }

// Takes lock_ although OpenOperationLogFile and StartBackupJob already hold it, so the lock has to
// stay recursive.
void KelvorLogger::CheckLogExpiration() {
    KelvorScopedLock guard(lock_);
    if (duration_ <= 0 || duration_ == kNeverExpire || folder_.IsEmpty()) return;
    int64_t now = clock_->WallTime();
    // Multiplied in 64 bits, as more than 24855 days in seconds would overflow a 32-bit int.
    // Thirty days give 2592000.
    int64_t limit = int64_t{duration_} * 86400;
    ExpireFiles(now, limit);
    ExpireSummaries(now, limit);
}

void KelvorLogger::ExpireFiles(int64_t now, int64_t limit) {
    // The names are collected first, so no file is deleted while the folder is still being walked.
    std::vector<std::string> names;
    KFileFinder finder;
    for (KFoundFile* found = finder.FindFirst(folder_.GetString(), "*.csv", false, false, false); found;
         found = finder.FindNext())
        names.emplace_back(found->fileName);
    struct tm today = LocalTime(now);
    for (const std::string& name : names) {
        int64_t time = 0;
        int year = 0, month = 0, day = 0;
        char end = 0;
        // The hyphen matters: "backuplog.csv" also matches the search pattern but not this prefix,
        // so the summary is not deleted here. From "backup-1700000000.csv" the time 1700000000 is
        // read.
        if (name.compare(0, 7, "backup-") == 0) {
            time = strtoll(name.c_str() + 7, nullptr, 10);
        } else if (name.compare(0, 6, "daily-") == 0 &&
                   sscanf(name.c_str(), "daily-%4d%2d%2d.cs%c", &year, &month, &day, &end) == 4 && end == 'v') {
            // A daily log's age counts from the start of its day, not from its last line.
            struct tm midnight = today;
            midnight.tm_year = year - 1900;
            midnight.tm_mon = month - 1;
            midnight.tm_mday = day;
            midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
            time = mktime(&midnight);
            if (time == -1) time = 0;
        }
        // A time of 0 means that the name gave no usable date, and such a file is kept. A failed
        // delete is ignored; the file is found again in the next pass.
        if (time != 0 && now - time > limit) FileSystemCalls::Current().Unlink((folder_ + name.c_str()).GetString());
    }
}

// The summaries are rewritten atomically: a crash or a full disk leaves the
// old file or the new one, never neither. A ".bak" left by an older pass
// that stopped half-way is the only copy when no summary log exists.
void KelvorLogger::ExpireSummaries(int64_t now, int64_t limit) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    CStr path = SummaryPath();
    CStr backup = path + ".bak";
    struct stat info;
    bool haveSummary = fs.Stat(path.GetString(), &info) == 0;
    if (fs.Stat(backup.GetString(), &info) == 0) {
        if (!haveSummary) {
            // If the rename fails the pass ends, leaving the backup in place for the next one.
            if (fs.Rename(backup.GetString(), path.GetString()) != 0) return;
        } else {
            fs.Unlink(backup.GetString());
        }
    }
    UniqueFd fd(fs.Open(path.GetString(), O_RDONLY | O_NOFOLLOW, 0));
    if (!fd) {
        // No summary is the normal state before the first finished backup, so only other errors
        // are reported.
        if (errno != ENOENT && kelvorDebugLevel > 2)
            ExternDebugPrint("CheckLogExpiration failed to open backup log file: %s", path);
        return;
    }
    CStr kept;
    bool dropped = false;
    LogLineReader reader(fd.Get());
    while (const char* line = reader.Next()) {
        int runId = 0;
        long start = 0;
        // A line whose start time cannot be read is kept: it is not known to be old.
        if (sscanf(line, "%d,%ld,", &runId, &start) == 2 && now - start >= limit) {
            dropped = true;
            continue;
        }
        kept += line;
    }
    fd.Reset();
    // When no line was old enough the file is left untouched, so most of the cost of a pass is the
    // reading.
    if (!dropped) return;
    AtomicFile::Result written =
        AtomicFile::Replace(path.GetString(), kept.GetString(), kept.GetLength(), AtomicFile::kLikeTarget);
    if (!written.Succeeded() && kelvorDebugLevel > 2)
        ExternDebugPrint("CheckLogExpiration failed to open new log file: %s", path);
}

// Reads the folder under the lock only; the file is looked at without it.
time_t KelvorLogger::GetLastModifiedTime() {
    CStr folder = GetLogDirectory();
    if (folder.IsEmpty()) return 0;
    return GetModifiedTimeUTF8((folder + "backuplog.csv").GetString());
}

// Answers an empty list, not null, when no folder is set; the XML-RPC branch uses the result
// without a check.
std::unique_ptr<LogFileList> KelvorLogger::EnumerateOperationLogFiles() {
    auto list = std::make_unique<LogFileList>();
    KelvorScopedLock guard(lock_);
    if (folder_.IsEmpty()) return list;
    std::vector<KFoundFile*> files;
    KFileFinder finder;
    for (KFoundFile* found = finder.FindFirst(folder_.GetString(), "daily-*.csv", false, false, false); found;
         found = finder.FindNext())
        files.push_back(new KFoundFile(*found));
    // Sorting by name is sorting by date, because the names hold year, month and day with leading
    // zeros: daily-20240305.csv comes before daily-20241201.csv.
    std::sort(files.begin(), files.end(),
              [](const KFoundFile* a, const KFoundFile* b) { return strcmp(a->fileName, b->fileName) < 0; });
    for (KFoundFile* file : files) list->PutRear(file);
    return list;
}

// Answers an empty log, not null, for a refused name, no folder or a file that cannot be opened;
// the XML-RPC branches call SaveToXML on the result directly.
std::unique_ptr<OperationLog> KelvorLogger::LoadOperationLog(const char* name) {
    auto log = std::make_unique<OperationLog>();
    if (!IsPlainFileName(name)) return log;
    // Brings buffered lines into the files first, or the newest ones would be absent. The file is
    // then read without the lock, so logging goes on meanwhile.
    FlushLogs();
    CStr path = GetLogDirectory();
    if (path.IsEmpty()) return log;
    path += name;
    UniqueFd fd(FileSystemCalls::Current().Open(path.GetString(), O_RDONLY | O_NOFOLLOW, 0));
    if (!fd) return log;
    LogLineReader reader(fd.Get());
    while (const char* line = reader.Next()) log->AddLine(line);
    return log;
}

std::unique_ptr<OperationLog> KelvorLogger::LoadBackupOperationLog(int runId) {
    // The longest name, with the id -2147483648, has 22 characters and fits.
    char name[40];
    snprintf(name, sizeof name, "backup-%d.csv", runId);
    return LoadOperationLog(name);
}

// Null means no folder or no readable summary, while an empty list means a file without valid
// lines. The lock is held throughout, so the summary is not rewritten during the reading.
std::unique_ptr<BackupLogList> KelvorLogger::LoadBackupLog() {
    KelvorScopedLock guard(lock_);
    if (folder_.IsEmpty()) return nullptr;
    UniqueFd fd(FileSystemCalls::Current().Open(SummaryPath().GetString(), O_RDONLY | O_NOFOLLOW, 0));
    if (!fd) return nullptr;
    auto list = std::make_unique<BackupLogList>();
    LogLineReader reader(fd.Get());
    while (const char* line = reader.Next()) {
        // Lines that do not parse are skipped. The rest go to the front, and as the file grows at
        // its end, the run finished last comes first.
        std::unique_ptr<_BackupLog> entry = ParseBackupLogLine(line);
        if (entry)
            list->PutFront(entry.release());
        else if (kelvorDebugLevel > 3)
            ExternDebugPrint("Rejected line: %s", line);
    }
    return list;
}

CStr KelvorLogger::BackupLogXML() {
    CStr out("<backupLog>");
    std::unique_ptr<BackupLogList> list = LoadBackupLog();
    // Without a summary the answer is still well formed: an empty backupLog element.
    if (list)
        for (const _BackupLog* entry = list->GetFirst(); entry; entry = entry->next[0]) AppendBackupLogXML(out, *entry);
    out += "</backupLog>";
    return out;
}

void KelvorLogger::HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) {
    const CStr& method = call->GetMethodName();
    CStr answer;
    if (method == "logger.Delete") {
        // Unregistered first so that no new call is directed here. The object is then queued for
        // deletion and not deleted at once, because its own method is still running.
        dispatcher->UnregisterCallable(this, false);
        dispatcher->pendingDeletions.Append(this);
        return;
    }
    if (method == "logger.GetLastModifiedTime") {
        response->AddParam("return", static_cast<int>(GetLastModifiedTime()));
        return;
    }
    if (method == "logger.EnumerateOperationLogFiles") {
        answer = "<foundFiles>";
        std::unique_ptr<LogFileList> files = EnumerateOperationLogFiles();
        for (const KFoundFile* file = files->GetFirst(); file; file = file->next[0]) file->SaveToXML(answer);
        answer += "</foundFiles>";
    } else if (method == "logger.LoadBackupLog") {
        answer = BackupLogXML();
    } else if (method == "logger.LoadBackupOperationLog") {
        LoadBackupOperationLog(call->GetIntParam("backupJobID"))->SaveToXML(answer);
    } else if (method == "logger.LoadOperationLog") {
        LoadOperationLog(call->GetStringParam("filename").GetString())->SaveToXML(answer);
    } else {
        KD_THROW(xMethodNotFound, "Method %s not recognized.", method);
    }
    response->AddParam("return", answer);
}

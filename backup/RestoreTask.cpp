/*
 * Brings back the entries of a RestoreFileList, by downloading them from the online disk into
 * local files or by copying them within the online disk. StartThreadedRestore works on its own
 * thread and RunRestore on the caller's; both hand the list to Run, which drops duplicate
 * destinations, refreshes sizes and times from online listings and then takes the entries in
 * order. A download passes through OnData into a temporary beside its destination and waits in
 * pending_ for a batch commit, while an online copy is finished at once. Cancelling only sets
 * abortFlag_, which the work polls, and pending entries point into list_, so the list must outlive
 * them.
 */
#include "backup/RestoreTask.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backup/LocalEntryFiles.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskAPI.h"
#include "diskcore/KelvorLogger.h"
#include "diskcore/OperationReport.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "foundation/UniqueFd.h"
#include "network/HTTPCallbacks.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Equals (uid_t)-1 and (gid_t)-1, which fchown takes as "leave this id unchanged".
constexpr unsigned kKeep = 0xFFFFFFFFu;
constexpr const char* kTempSuffix = ".$$$restoring$$$";
// Downloaded files waiting for one data sync: a sync of the file system
// costs tens of milliseconds whatever it writes, so it serves many files,
// yet at most this many or this many bytes, so a crash costs little download.
constexpr size_t kCommitFiles = 128;
constexpr int64_t kCommitBytes = int64_t(64) << 20;

// Takes off one separator: "/photos/" becomes "/photos", "/photos" stays as it is, and the root
// "/" becomes the empty string.
std::string WithoutTrailingSeparator(const std::string& dir) {
    if (dir.size() > 1 && dir.back() == '/') return dir.substr(0, dir.size() - 1);
    return dir == "/" ? std::string() : dir;
}

// A folder and a name; a folder given without its trailing separator gets one.
std::string JoinPath(const std::string& dir, const std::string& name) {
    // An empty folder gives the bare name, with no leading separator, so the result stays
    // relative.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string ForkName(const std::string& name) { return "._" + name; }

// A decimal id of the default owner; -1 keeps it unchanged.
bool ParseOwnerId(const std::string& text, unsigned& id) {
    if (text == "-1") {
        id = kKeep;
        return true;
    }
    // Digits alone are accepted because strtoul would also take leading blanks and a sign.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    // 4294967295 is refused since it would read as kKeep, so the largest id accepted is
    // 4294967294. Keeping an id has to be written as "-1".
    if (value >= kKeep) return false;
    id = static_cast<unsigned>(value);
    return true;
}

// A size of the list counts in the progress; a negative one is unknown.
int64_t CountedSize(int64_t size) { return size > 0 ? size : 0; }

// Whether anything stands at path; a failure to tell throws rather than
// reading as absent, which would overwrite what the caller protects.
bool LocalEntryExists(const std::string& path) {
    // Lstat looks at the entry itself, so a symbolic link counts as present even when its target
    // is gone.
    struct stat st {};
    if (FileSystemCalls::Current().Lstat(path.c_str(), &st) == 0) return true;
    const int error = errno;
    // ENOTDIR means a parent in the path is not a directory, so nothing can stand at path.
    if (error == ENOENT || error == ENOTDIR) return false;
    KD_THROW(xFileReadFailed, "Could not tell whether %s exists: %s (%d)", path.c_str(), std::strerror(error), error);
}

// The name of a failure's code for messages and log lines.
const char* CodeName(const KDException& e) {
    const char* name = KDExceptionCodeName(e.code);
    return name != nullptr ? name : e.name.GetString();
}

// Runs step until it succeeds, up to retryCount further times; the last
// failure, or the first that no retry can mend (a cancel), leaves.
template <typename Step>
void WithRetries(int retryCount, Step step) {
    for (int attempt = 0;; ++attempt) {
        try {
            step();
            return;
        } catch (const KDException& e) {
            // The count starts at zero, so a retryCount of 2 allows three runs of step. Retries
            // follow at once, without a pause.
            if (attempt >= retryCount || e.IsNonRetriableException()) throw;
        }
    }
}

}  // namespace

// One attempt at downloading an entry into its temporary file.
struct RestoreTask::Attempt {
    // An Attempt lives on the stack of DownloadLocalFile for one pass of its loop and travels as
    // the user data of ReadFile, which is how OnData finds its task, file and counters.
    RestoreTask* task = nullptr;
    const std::string* remotePath = nullptr;
    // Borrowed from the UniqueFd in DownloadLocalFile, which closes it.
    int fd = -1;
    bool countIt = false;
    int64_t bytes = 0;    // counted in the progress
    int64_t written = 0;  // in the temporary
};

// The clock is read from the member because the parameter has been moved from by then; this needs
// settings_ to be declared before clock_ in the class. Without a clock in the settings the system
// clock serves.
RestoreTask::RestoreTask(RestoreTaskSettings settings)
    : settings_(std::move(settings)), clock_(settings_.clock ? settings_.clock : KDClock::System()) {}

// The thread's functions use this object, so it has to end before the members go. Setting the flag
// first keeps the join from waiting for the whole list.
RestoreTask::~RestoreTask() {
    abortFlag_ = 1;
    thread_.Join();
}

bool RestoreTask::StartThreadedRestore(std::unique_ptr<RestoreFileList>& list) {
    // SetActivity comes last because it claims the task: a refusal by an earlier test must not
    // leave the task marked active. The list is moved only after the claim, so a refused caller
    // still holds it.
    if (settings_.disk == nullptr || !list || thread_.Joinable() || !SetActivity(Restore)) return false;
    list_ = std::move(list);
    syncOperation_ = nullptr;
    // Cleared here, not on the thread, so a cancel right after the start is kept.
    abortFlag_ = 0;
    try {
        // A failure that escapes the run still ends it failed and idle.
        thread_ = KThread(
            "RestoreTask", [this] { Run(); },
            [this](const KDException&) {
                errors_ += 1;
                list_.reset();
                SetActivity(None);
            });
    } catch (const KDException&) {
        // The thread could not be started, so the caller gets its list back and the claim is
        // released.
        list = std::move(list_);
        SetActivity(None);
        return false;
    }
    return true;
}

void RestoreTask::RunRestore(std::unique_ptr<RestoreFileList> list, RestoreSyncOperation* op) {
    list_ = std::move(list);
    syncOperation_ = op;
    abortFlag_ = 0;
    Run();
}

// Returns without waiting. The flag is noticed between entries, at each block of downloaded data
// and while waiting for the network.
void RestoreTask::CancelCurrentOperation() { abortFlag_ = 1; }

bool RestoreTask::IsActive() { return activity_ != None; }

void RestoreTask::GetActiveOperation(OperationReport* report) {
    if (!IsActive() || report == nullptr) return;
    report->AddEntry(Restore, activityOperationID_, "", totalBytes_,
                     static_cast<int32_t>(clock_->WallTime() - startTime_), bytesDone_);
}

int RestoreTask::GetActivityOperationID() { return activityOperationID_; }

void RestoreTask::Shutdown() {
    CancelCurrentOperation();
    thread_.Join();
    // A run on a caller's own thread (RunRestore) has no thread to join.
    while (IsActive()) clock_->SleepMs(10);
}

// Claiming succeeds only from None, by one atomic exchange, so of two simultaneous starts one gets
// false. Going back to None is unconditional. Both directions take a new operation id.
bool RestoreTask::SetActivity(OperationType op) {
    if (op != None) {
        int expected = None;
        if (!activity_.compare_exchange_strong(expected, op)) return false;
    } else {
        activity_ = None;
    }
    activityOperationID_ = static_cast<int>(ActiveOperation::AllocateOperationID());
    return true;
}

// Tells whether this task or the sync run it serves has been cancelled. With wait set it also
// blocks while the network is offline, asking again every second; OnData passes false so that a
// block of data is never held up here.
bool RestoreTask::CheckAbortOperation(bool wait) {
    const auto aborted = [this] {
        return abortFlag_ != 0 ||
               (syncOperation_ != nullptr && (syncOperation_->abortFlag != 0 ||
                                              (syncOperation_->cancel != nullptr && syncOperation_->cancel->load())));
    };
    // Either cancel ends the wait for the network.
    if (wait && settings_.onlineCheck != nullptr) {
        while (!aborted() && !settings_.onlineCheck->IsOnline(true)) clock_->SleepMs(1000);
    }
    return aborted();
}

void RestoreTask::Run() {
    if (list_) {
        // A sync run gets log id 0 and opens no backup job of its own; Summarise likewise closes
        // one only outside a sync run.
        logId_ = settings_.logger != nullptr && syncOperation_ == nullptr ? settings_.logger->StartBackupJob() : 0;
        startTime_ = clock_->WallTime();
        totalBytes_ = 0;
        bytesDone_ = 0;
        count_ = 0;
        errors_ = 0;
        try {
            // No destination is written twice.
            list_->RemoveDupes();
            RefreshSizesAndTimes();
            RestoreEntries();
        } catch (const KDException& e) {
            errors_ += 1;
            ExternDebugPrintExceptionText(etError, e, "Restore: The restore ended early");
        } catch (const std::exception& e) {
            errors_ += 1;
            ExternDebugPrint("Restore: The restore ended early: %s", e.what());
        }
        // Pending entries hold raw pointers into the list, so they are dropped before it.
        pending_.clear();
        pendingBytes_ = 0;
        list_.reset();
        Summarise();
    }
    // Comes last because Shutdown takes None as the sign that the run, with its summary, is over.
    SetActivity(None);
}

// Replaces the time and size in each entry by those of the online listing and adds up totalBytes_
// for the progress. One listing serves consecutive entries of the same remote directory. An entry
// that is not found keeps the values it came with and adds nothing to the total.
void RestoreTask::RefreshSizesAndTimes() {
    const char* lastDir = nullptr;
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(nullptr, DeleteDirectoryList);
    for (int i = 0; i < list_->Count(); ++i) {
        _RestoreFileInfo& entry = *list_->GetAt(i);
        if (CheckAbortOperation(true)) return;
        if (lastDir == nullptr || std::strcmp(lastDir, entry.remoteDir) != 0) {
            // Set before the listing is fetched, so a directory whose listing failed is not asked
            // for again by the entries directly after it. The pointer stays valid because the list
            // is not changed during this loop.
            lastDir = entry.remoteDir;
            listing.reset();
            const std::string dir = WithoutTrailingSeparator(entry.remoteDir);
            // Ends at the first listing obtained; with a retryCount of 2 a failing directory is
            // asked three times. A null listing is retried just like an exception.
            for (int attempt = 0; attempt <= settings_.retryCount && !listing; ++attempt) {
                try {
                    bool found = false;
                    listing.reset(settings_.disk->GetDirectoryListing(dir.c_str(), &found));
                } catch (const KDException&) {
                    listing.reset();
                }
            }
            if (!listing && kelvorDebugLevel > 2) {
                ExternDebugPrint("Restore: Failed to get file information for %s/%s", dir.c_str(), entry.remoteName);
            }
        }
        const DirectoryEntry* found = listing ? listing->FindFilenameInList(entry.remoteName) : nullptr;
        if (found == nullptr) continue;
        totalBytes_ += found->size;
        entry.lastModified = found->GetLocalModifiedTime(found->modifiedTime);
        entry.fileSize = found->size;
    }
}

void RestoreTask::RestoreEntries() {
    bool anyLocal = false;
    for (int i = 0; i < list_->Count() && !anyLocal; ++i) anyLocal = list_->GetAt(i)->isLocalRestore;
    // Done before the first entry, so a malformed owner ends the restore in Run before anything
    // has been written. A list of online copies alone does not need an owner.
    if (anyLocal) ParseDefaultOwner();
    std::string lastMadeDir;
    bool madeAny = false;
    for (int i = 0; i < list_->Count(); ++i) {
        _RestoreFileInfo& entry = *list_->GetAt(i);
        if (CheckAbortOperation(true)) break;
        const long activityId = KDException::AllocateExceptionActivityID();
        if (entry.isLocalRestore) {
            RestoreLocalEntry(entry, activityId);
        } else {
            // The added line break makes the first comparison in RestoreRemoteEntry differ, so the
            // first folder is checked as well, even if its text is empty.
            if (!madeAny) lastMadeDir = std::string(entry.localDir) + "\n";  // differs from any folder
            madeAny = true;
            RestoreRemoteEntry(entry, lastMadeDir, activityId);
        }
    }
    // Files downloaded before a cancel are whole: they still go into place.
    CommitPending();
}

// Splits the default owner at its single colon: "501:20" gives user 501 and group 20, and "-1:20"
// changes the group alone. An empty owner keeps both ids; "501" or "1:2:3" throws.
void RestoreTask::ParseDefaultOwner() {
    ownerUid_ = kKeep;
    ownerGid_ = kKeep;
    const std::string owner = list_->defaultOwner.GetString();
    if (owner.empty()) return;
    const size_t colon = owner.find(':');
    if (colon == std::string::npos || owner.find(':', colon + 1) != std::string::npos) {
        KD_THROW_MSG(xAssertFailed, "ownerStrings->Count() == 2");
    }
    if (!ParseOwnerId(owner.substr(0, colon), ownerUid_) || !ParseOwnerId(owner.substr(colon + 1), ownerGid_)) {
        KD_THROW(xAssertFailed, "Invalid default owner: %s", owner.c_str());
    }
}

// Downloads one entry, and its resource fork if it has one, into temporaries and queues them for
// the next commit. Nothing at the destination is replaced in this method.
void RestoreTask::RestoreLocalEntry(_RestoreFileInfo& entry, long activityId) {
    (void)activityId;
    const std::string destination = JoinPath(entry.localDir, entry.localName);
    const std::string source = JoinPath(entry.remoteDir, entry.remoteName);
    if (list_->HasRestoreOption(bfoNoOverwrite)) {
        bool exists = false;
        try {
            exists = LocalEntryExists(destination);
        } catch (const KDException& e) {
            // If it cannot be told whether the destination exists, the entry fails rather than
            // risk overwriting it, and a sync run is told that the file was skipped.
            FailEntry(destination, Write, entry.fileSize, e);
            if (entry.syncJob != nullptr) entry.syncJob->UpdateForSkippedFile(destination.c_str());
            return;
        }
        if (exists) {
            totalBytes_ -= CountedSize(entry.fileSize);
            return;
        }
    }
    PendingEntry pending;
    // Points at the element inside list_, so no entry may be added or removed until the commit is
    // done.
    pending.entry = &entry;
    pending.source = source;
    pending.file = DownloadLocalFile(destination, source, entry, true);
    if (!pending.file) {
        errors_ += 1;
        if (entry.syncJob != nullptr) entry.syncJob->UpdateForSkippedFile(destination.c_str());
        return;
    }
    if (entry.hasResourceFork) {
        // The fork is fetched only after its main file succeeded. A failed fork does not drop the
        // main file; it is noted in forkFailed and travels on with the pending entry.
        pending.fork = DownloadLocalFile(JoinPath(entry.localDir, ForkName(entry.localName)),
                                         JoinPath(entry.remoteDir, ForkName(entry.remoteName)), entry, false);
        pending.forkFailed = !pending.fork;
    }
    pendingBytes_ += pending.file->size + (pending.fork ? pending.fork->size : 0);
    pending_.push_back(std::move(pending));
    // Tested after the file has been added, so the byte limit can be passed by the last file: a
    // single download of 200 MiB is committed straight away as a batch of one.
    if (pending_.size() >= kCommitFiles || pendingBytes_ >= kCommitBytes) CommitPending();
}

// Receives each block of a download from ReadFile. Throwing is its way to stop the transfer, for a
// cancel as well as for a failed write; DownloadLocalFile catches the exception and tells the two
// apart by its code.
void RestoreTask::OnData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* attempt = static_cast<Attempt*>(context.userData);
    RestoreTask* task = attempt->task;
    if (task->CheckAbortOperation(false)) KD_THROW_MSG(xOperationAborted, "The restore was cancelled");
    size_t written = 0;
    if (!WriteAll(attempt->fd, data, static_cast<size_t>(length), &written)) {
        KD_THROW(xFileWriteFailed, "Failed to write local restore file (%d/%d)", static_cast<int>(written), length);
    }
    attempt->written += length;
    if (!attempt->countIt) return;
    // Bytes are counted after they are written and noted per attempt, so a failed attempt can take
    // off exactly what it added. A resource fork stops above this line and leaves the progress
    // alone.
    attempt->bytes += length;
    task->bytesDone_ += length;
    if (task->syncOperation_ != nullptr) task->syncOperation_->downloadSize += length;
}

int64_t RestoreTask::OnlineModifiedTime(const std::string& remotePath) {
    // A failed lookup fails the attempt: the file would otherwise keep the
    // time of the restore, which a sync run would record as the file's own.
    std::unique_ptr<DirectoryEntry> online(settings_.disk->GetDirectoryEntry(remotePath.c_str()));
    return online ? online->GetLocalModifiedTime(online->modifiedTime) : 0;
}

// Records the failure of an entry whose existence check threw. A cancel inside the exception is
// not an error of the entry: it sets abortFlag_, so the loop over the entries stops, and nothing
// is counted or logged.
void RestoreTask::FailEntry(const std::string& destination, OperationType type, int64_t size,
                            const KDException& failure) {
    if (failure.HasNestedException(xOperationAborted)) {
        abortFlag_ = 1;
        return;
    }
    errors_ += 1;
    ExternDebugPrint("%s\"%s\": %s %s",
                     syncOperation_ != nullptr ? "Sync: Could not sync " : "Restore: Failed to restore ",
                     destination.c_str(), CodeName(failure), failure.message.GetString());
    if (settings_.logger == nullptr || !KelvorLogger::WantToLog(type)) return;
    settings_.logger->LogOperation(logId_, type, settings_.bucketName.c_str(), destination.c_str(), CountedSize(size),
                                   0, clock_->WallTime(), 0, CodeName(failure), failure.message.GetString());
}

// Downloads remotePath into a temporary in the destination's folder and returns it closed, with
// owner and time set, but not yet under its final name. Null means failure or cancel, and the
// temporary of a failed download has been removed. The main file passes countIt true; a fork
// passes false and so gets the owner but no timestamp.
std::unique_ptr<RestoreTask::FinishedFile> RestoreTask::DownloadLocalFile(const std::string& localPath,
                                                                          const std::string& remotePath,
                                                                          _RestoreFileInfo& entry, bool countIt) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    const bool isSync = entry.syncJob != nullptr;
    auto file = std::make_unique<FinishedFile>();
    file->localPath = localPath;
    // Also fills in file->name. The calls below work relative to this open folder, so they stay in
    // it even if its path is renamed meanwhile.
    file->folder = OpenFolderOfFile(localPath, ownerUid_, ownerGid_, file->name);
    if (!file->folder) {
        const int error = errno;
        ExternDebugPrint("Restore: Failed to open local folder for %s (%d)", localPath.c_str(), error);
        return nullptr;
    }
    const int folder = file->folder.Get();
    const std::string tempName = "." + file->name + kTempSuffix;
    for (int attempt = 0;; ++attempt) {
        // A temporary left by an interrupted run would make the exclusive create below fail. For
        // "report.txt" its name is ".report.txt.$$$restoring$$$".
        if (calls.Unlinkat(folder, tempName.c_str(), 0) == 0 && kelvorDebugLevel > 3) {
            ExternDebugPrint("Sync: Old temp file found: \"%s%s\"", entry.localDir, tempName.c_str());
        }
        const int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        UniqueFd temp(calls.Openat(folder, tempName.c_str(), createFlags, 0666));
        if (!temp) {
            // The create gets a second chance after another unlink; a sync run waits a second
            // first. If that fails too, the entry is given up without using the download retries.
            if (isSync) clock_->SleepMs(1000);
            calls.Unlinkat(folder, tempName.c_str(), 0);
            temp = UniqueFd(calls.Openat(folder, tempName.c_str(), createFlags, 0666));
        }
        if (!temp) {
            if (isSync) {
                ExternDebugPrint("Sync: Could not create temp file while syncing \"%s\"", remotePath.c_str());
            } else {
                ExternDebugPrint("Restore: Failed to open local file: %s", localPath.c_str());
            }
            return nullptr;
        }
        Attempt download;
        download.task = this;
        download.remotePath = &remotePath;
        download.fd = temp.Get();
        download.countIt = countIt;
        try {
            // A failed attempt of any kind leaves no temporary and takes its bytes off.
            KScopeGuard undo([&] {
                // Runs while the exception unwinds, before the catch blocks, so a retry starts
                // clean: if 3 MiB had arrived, bytesDone_ drops by 3 MiB and the next attempt
                // counts from zero.
                temp.Reset();
                calls.Unlinkat(folder, tempName.c_str(), 0);
                bytesDone_ -= download.bytes;
                if (syncOperation_ != nullptr) syncOperation_->downloadSize -= download.bytes;
            });
            settings_.disk->ReadFile(remotePath.c_str(), &RestoreTask::OnData, &download, false, true, logId_);
            // A refused change of owner does not fail the restore; the file then keeps the owner
            // it was created with.
            if (calls.Fchown(temp.Get(), ownerUid_, ownerGid_) != 0 && kelvorDebugLevel > 2) {
                ExternDebugPrint("Unable to change owner of %s to uid=%d gid=%d.  errno=%d", localPath.c_str(),
                                 static_cast<int>(ownerUid_), static_cast<int>(ownerGid_), errno);
            }
            if (countIt) {
                // A time below 1 counts as unknown, so the online disk is asked for it. The answer
                // is stored in the entry, where a later attempt finds it.
                if (entry.lastModified < 1) {
                    if (kelvorDebugLevel > 2) {
                        ExternDebugPrint("%s", "Sync/Restore: Invalid file timestamp to restore: {0}");
                    }
                    entry.lastModified = OnlineModifiedTime(remotePath);
                }
                if (entry.lastModified >= 1) {
                    // Set after the last write, since writing would move the modification time
                    // again. Access and modification time get the same whole second.
                    const struct timespec times[2] = {{entry.lastModified, 0}, {entry.lastModified, 0}};
                    if (calls.Futimens(temp.Get(), times) != 0) {
                        ExternDebugPrint("Sync/Restore: Could not restore local file timestamp");
                    }
                } else {
                    struct stat st {};
                    // With no time known online either, the entry takes the time of the new file,
                    // raised to at least 1 so that it no longer reads as unknown.
                    if (calls.Fstat(temp.Get(), &st) == 0) entry.lastModified = std::max<int64_t>(1, st.st_mtime);
                }
                // An unknown size (the list's -1, not refreshed) becomes the size restored.
                struct stat st {};
                if (entry.fileSize < 0 && calls.Fstat(temp.Get(), &st) == 0) entry.fileSize = st.st_size;
            }
            // Closed while it waits for its commit: a batch holds no descriptor per file.
            struct stat st {};
            // The device has to be read while the descriptor is open. The result of the close is
            // checked because some file systems report a failed write only then.
            if (calls.Fstat(temp.Get(), &st) != 0 || temp.Close() != 0) {
                const int error = errno;
                KD_THROW(xFileWriteFailed, "Failed to write local restore file: %s (%d)", std::strerror(error), error);
            }
            file->device = st.st_dev;
            file->temporaryName = tempName;
            // For a fork, counted is 0 while size holds its real bytes, so forks fill up the batch
            // without moving the progress.
            file->counted = download.bytes;
            file->size = download.written;
            // From here on the temporary has to survive, so this follows the last step that can
            // throw.
            undo.Dismiss();
            return file;
        } catch (const KDException& e) {
            // Tested first so that a cancel is never retried. It also turns a cancel of the sync
            // run into this task's own flag.
            if (e.HasNestedException(xOperationAborted)) {
                abortFlag_ = 1;
                return nullptr;
            }
            // Outside a sync run, a file missing online is given up at once, as another attempt
            // would not find it either.
            if (!isSync && e.HasNestedException(xFileNotFound)) {
                ExternDebugPrint("File to restore not found: \"%s\"", remotePath.c_str());
                return nullptr;
            }
            // A sync run gets a single attempt. Otherwise a retryCount of 3 allows four downloads,
            // a second apart, each from the first byte.
            if (!isSync && attempt < settings_.retryCount) {
                ExternDebugPrint("Restore: Retrying download for \"%s\"", localPath.c_str());
                clock_->SleepMs(1000);
                continue;
            }
            ExternDebugPrint("%s\"%s\"", isSync ? "Sync: Could not sync " : "Restore: Failed to restore ",
                             localPath.c_str());
            return nullptr;
        }
    }
}

void RestoreTask::RestoreRemoteEntry(_RestoreFileInfo& entry, std::string& lastMadeDir, long activityId) {
    const std::string destination = JoinPath(entry.localDir, entry.localName);
    const std::string source = JoinPath(entry.remoteDir, entry.remoteName);
    if (entry.localDir != lastMadeDir) {
        // Remembered before the folder is made, so a failure is not repeated for every file in it.
        // RemoveDupes has sorted the list by local directory, which puts the files of one folder
        // next to each other.
        lastMadeDir = entry.localDir;
        const std::string dir = WithoutTrailingSeparator(entry.localDir);
        const char* step = "looking it up";
        try {
            WithRetries(settings_.retryCount, [&] {
                // Set again on every retry, so the log line names the step that failed last.
                step = "looking it up";
                if (settings_.disk->PathExists(dir.c_str())) return;
                step = "creating it";
                settings_.disk->CreateDirectoryRecursive(dir.c_str(), logId_);
            });
        } catch (const KDException& e) {
            // The copy below still runs: it fails on its own if the folder is missing.
            ExternDebugPrint("Restore: Failed to get directory listing for: %s (%s failed: %s %s)", dir.c_str(), step,
                             CodeName(e), e.message.GetString());
        }
    }
    if (list_->HasRestoreOption(bfoNoOverwrite)) {
        bool exists = false;
        try {
            WithRetries(settings_.retryCount, [&] { exists = settings_.disk->PathExists(destination.c_str()); });
        } catch (const KDException& e) {
            // As with a local file, not knowing whether the destination exists fails the entry
            // instead of overwriting it.
            FailEntry(destination, CopyFile, entry.fileSize, e);
            return;
        }
        if (exists) {
            totalBytes_ -= CountedSize(entry.fileSize);
            return;
        }
    }
    if (!RestoreRemoteFile(destination, source, CountedSize(entry.fileSize), true, activityId)) {
        errors_ += 1;
        return;
    }
    // The fork is copied only once the main file is in place. Its failure adds an error, while the
    // main file stays restored and counted.
    if (entry.hasResourceFork &&
        !RestoreRemoteFile(JoinPath(entry.localDir, ForkName(entry.localName)),
                           JoinPath(entry.remoteDir, ForkName(entry.remoteName)), 0, false, activityId)) {
        errors_ += 1;
    }
}

bool RestoreTask::RestoreRemoteFile(const std::string& destination, const std::string& source, int64_t size,
                                    bool countIt, long activityId) {
    (void)activityId;
    for (int attempt = 0;; ++attempt) {
        try {
            settings_.disk->CopyMovePath(source.c_str(), destination.c_str(), true, false, true, logId_);
            if (countIt) {
                count_ += 1;
                // The data does not pass through OnData, so the progress moves by the whole size
                // at once, after the copy has succeeded.
                bytesDone_ += size;
            }
            return true;
        } catch (const KDException& e) {
            if (e.HasNestedException(xOperationAborted)) {
                abortFlag_ = 1;
                return false;
            }
            // Retries follow without a pause, and a cancel has already left above.
            if (attempt < settings_.retryCount) {
                ExternDebugPrint("Restore Retry: %s", source.c_str());
                continue;
            }
            ExternDebugPrint("Restore: Failed to restore file: %s", source.c_str());
            return false;
        }
    }
}

void RestoreTask::Summarise() {
    if (syncOperation_ == nullptr && settings_.logger != nullptr) {
        // The word depends on abortFlag_ alone; failed entries show up in the errors_ count passed
        // along with it.
        const char* word = abortFlag_ == 1   ? "RESTORE CANCELED"
                           : abortFlag_ == 2 ? "RESTORE INTERNET CONNECTION LOST"
                                             : "RESTORE COMPLETE";
        const int64_t now = clock_->WallTime();
        settings_.logger->FinishBackupJob(logId_, startTime_, static_cast<int32_t>(now - startTime_),
                                          settings_.bucketName.c_str(), count_, bytesDone_, 0, 0, errors_, word, "");
    }
    logId_ = 0;
}

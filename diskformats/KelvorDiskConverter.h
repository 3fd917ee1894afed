#pragma once
// KelvorDiskConverter: copies the whole tree of a legacy-layout disk into a
// new advanced-format disk. Directories are created with their attributes;
// every file is taken over by a server-side copy of its object (the
// destination's ImportFile), so no content passes through this machine.
//
// The upgrade task runs the old disk's consistency check, hands its file
// count to Convert (for progress only), and deletes the old disk only when
// GetFilesFailed() is 0 after Convert returned.
//
// Retries: a listing, a directory creation or a file import that fails is
// tried again up to 10 times, each time after the online check answers
// online again (an abort ends that wait). A listing or directory that still
// fails ends the conversion with its failure. A file still failing after 10
// retries (sleeping 1, 2, ..., 10 s of the clock between them), or whose
// object answers 404, is given up: counted in filesFailed and the walk goes on.
//
// Names that are not valid UTF-8 (the advanced format refuses them) are
// renamed: each byte that is not part of a valid UTF-8 sequence becomes '_'
// in the entry's own name; the source is read under the old name and the
// children follow the renamed directory. A renamed name that another entry
// of the same directory already has (or an earlier renamed one took) is not
// converted: a file counts as failed, a directory counts every file below it
// as failed, each with a warning naming both paths, so the old disk is kept.
//
// Ownership: source and destination are borrowed from Init until ClearDisks.
// Thread safety: Init, Convert and ClearDisks on one thread (the task's);
// Abort and the counters from any thread.
// Failures: KDException from Convert (a listing or directory failure after
// its retries, or the last failure when an abort ends a wait).

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/CStr.h"
#include "foundation/KDClock.h"

class DirectoryEntry;
class DirectoryList;
class IConverterDestination;
class IConverterSource;
class KDException;
class KelvorOnlineCheck;

class KelvorDiskConverter {
public:
    static constexpr int MaxRetries = 10;          // tries after the first, per listing, directory or file
    static constexpr int64_t OnlinePollMs = 1000;  // between looks at the online answer while offline

    // clock: the waits; onlineCheck (null: the process's instance) decides
    // each retry. No source, no destination.
    explicit KelvorDiskConverter(std::shared_ptr<KDClock> clock = KDClock::System(),
                                 KelvorOnlineCheck* onlineCheck = nullptr);
    KelvorDiskConverter(const KelvorDiskConverter&) = delete;
    KelvorDiskConverter& operator=(const KelvorDiskConverter&) = delete;

    // Sets both disks and clears the counters, the completed and aborted flags.
    void Init(IConverterSource* source, IConverterDestination* destination);
    // Copies the tree from the root; completed unless aborted.
    void Convert(int filesTotal);
    // Stops the walk before its next entry, ends every wait and cancels the
    // source's running operations.
    void Abort();
    // Forgets both disks.
    void ClearDisks();
    // True as soon as the online check answers online (a probe now when
    // immediate, else its cached answer); otherwise looks at the cached
    // answer every second. False when aborted.
    bool WaitForOnline(bool immediate);

    int GetFilesDone() const { return filesDone_; }
    int GetFilesFailed() const { return filesFailed_; }
    int GetFilesTotal() const { return filesTotal_; }
    bool IsCompleted() const { return completed_; }
    bool IsAborted() const { return aborted_; }

private:
    using ListPtr = std::unique_ptr<DirectoryList, void (*)(DirectoryList*)>;

    // Copies the children of sourcePath to destinationPath ("" is the root
    // on both sides). giveUp: nothing is written, every file counts as failed.
    void RecursiveDirectoryCopy(const CStr& sourcePath, const CStr& destinationPath, bool giveUp);
    ListPtr ListWithRetries(const CStr& path);
    void CreateDirectoryWithRetries(const CStr& path, const DirectoryEntry& entry);
    void ImportFileWithRetries(const CStr& sourcePath, DirectoryEntry& entry);
    // A file given up (counted done and failed).
    void GiveUpFile();
    // The destination name of entry's last path component (renamed when not
    // valid UTF-8, with a warning); empty when that name is taken in names.
    CStr DestinationName(const DirectoryEntry& entry, const CStr& destinationPath, std::set<std::string>& names);

    const std::shared_ptr<KDClock> clock_;          // the sleeps and polls
    KelvorOnlineCheck* const onlineCheck_;          // decides every retry; not owned
    std::atomic<int> filesDone_{0};                 // files handled, imported or given up
    std::atomic<int> filesFailed_{0};               // files given up
    std::atomic<int> filesTotal_{0};                // expected files (Convert's argument)
    std::atomic<bool> completed_{false};            // the tree was walked without an abort
    std::mutex disksLock_;                          // guards the two pointers against Abort's read
    IConverterSource* source_ = nullptr;            // the legacy disk; not owned
    IConverterDestination* destination_ = nullptr;  // the advanced disk; not owned
    std::atomic<bool> aborted_{false};              // Abort was called since Init
};

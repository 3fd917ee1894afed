// The remote side of a sync run: listings (retried, confined to their
// directory), case checks against a folder that ignores case, and the move of
// a remote file out of a local folder's way.
#include <algorithm>
#include <cstring>
#include <vector>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncJob.h"
#include "backup/SyncUtil.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorUnicode.h"

namespace {

// Gives planning its view of the remote side and clears one kind of obstacle there.
// GetRemoteDirectory hands out listings that hold only direct children, and throws once its
// retries are used up. The two case checks then work on such a listing: one compares remote names
// with each other, the other a local record with the remote names. RenameDestinationRemote changes
// the disk, moving a remote file to a free conflict name so that a local folder can take its
// place.
bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

// The entry lies directly in directory under a name that stays there.
bool IsConfined(const DirectoryEntry& entry, const CStr& directory) {
    const char* path = entry.path ? entry.path : "";
    const size_t length = directory.GetLength();
    // An equal prefix proves that path has at least length characters, so path[length] can be
    // read. For directory "/r/a", "/r/a/f" passes, while "/r/ab" lacks the slash, and "/r/a/b/c"
    // and "/r/a/.." fail on the name. This matters because local paths are made from the tail of
    // remote ones, and ".." would lead out of the folder.
    if (std::strncmp(path, directory.GetString(), length) != 0 || path[length] != '/') return false;
    const char* name = path + length + 1;
    return *name != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

const char* NameOf(const DirectoryEntry* entry) {
    const char* name = entry->GetFileNameFromPath();
    return name ? name : "";
}

}  // namespace

SyncJob::Listing SyncJob::GetRemoteDirectory(const CStr& path) {
    // Also given to the wait between attempts, so that an abort request can be noticed during the
    // pause.
    const auto aborted = [this] { return operation_ != nullptr && operation_->abortRequested.load(); };
    for (int attempt = 0;; ++attempt) {
        try {
            bool found = false;
            Listing listing(disk_->GetDirectoryListing(path.GetString(), &found), DeleteDirectoryList);
            // Removal happens before the listing leaves this method, so callers need not test the
            // names again.
            for (DirectoryEntry* entry : listing->RemovalWalk()) {
                if (IsConfined(*entry, path)) continue;
                if (Tracing(2)) ExternDebugPrint("Sync: Skipping remote name outside its folder: %s", entry->path);
                listing->RemoveAndDelete(entry);
            }
            return listing;
        } catch (KDException& e) {
            // With retryCount_ at 2, attempts 0, 1 and 2 are made and the third failure is passed
            // on. An abort passes on the current failure without a further wait.
            if (attempt >= retryCount_ || aborted()) KD_RETHROW(e);
            if (Tracing(2)) ExternDebugPrint("Sync: Listing %s failed, trying again", path.GetString());
            clock_->SleepMs(kListingRetryMs, aborted);
        }
    }
}

void SyncJob::AbortIfCaseSensitiveDuplicates(const DirectoryList& listing, const CStr& path) const {
    if (caseSensitive_) return;
    // Sorted without regard to case, so twins are neighbours whatever lies between them in byte order.
    std::vector<const DirectoryEntry*> entries;
    // A separate vector is sorted, so the order inside listing stays untouched.
    for (DirectoryEntry* entry : listing.Walk()) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(), [](const DirectoryEntry* x, const DirectoryEntry* y) {
        if (x->isDirectory != y->isDirectory) return !x->isDirectory;
        return KelvorUnicode::CanonicalCompareI(NameOf(x), NameOf(y)) < 0;
    });
    for (size_t i = 1; i < entries.size(); ++i) {
        const DirectoryEntry* x = entries[i - 1];
        const DirectoryEntry* y = entries[i];
        // A file and a folder do not count as twins here. "Read" and "read" as two files do, and
        // the first such pair ends the check with an exception.
        if (x->isDirectory != y->isDirectory || KelvorUnicode::CanonicalCompareI(NameOf(x), NameOf(y)) != 0) continue;
        KD_THROW(xLetterCaseConflict,
                 "Could not sync remote folder \"%s\" since \"%s\" and \"%s\" differ only by letter case.",
                 path.GetString(), NameOf(x), NameOf(y));
    }
}

bool SyncJob::GetDirectoryEntryWithCaseCheck(const DirectoryList& listing, const BackupFile* record,
                                             DirectoryEntry*& entry) const {
    entry = nullptr;
    DirectoryEntry* caseTwin = nullptr;
    for (DirectoryEntry* candidate : listing.Walk()) {
        // An exact match wins even when a twin was met earlier, which is why the loop goes on
        // after finding one. For record "Notes" and remote "notes", "Notes", the second is
        // returned.
        if (KelvorUnicode::CanonicalCompareS(NameOf(candidate), record->name) == 0) {
            entry = candidate;
            return true;
        }
        if (caseTwin == nullptr && KelvorUnicode::CanonicalCompareI(NameOf(candidate), record->name) == 0)
            caseTwin = candidate;
    }
    // True with a null entry means the name is free in either spelling; false means entry is the
    // twin, which callers can name in their message. The entry still belongs to listing.
    entry = caseTwin;
    return caseTwin == nullptr;
}

void SyncJob::RenameDestinationRemote(const CStr& remotePath) {
    for (int n = 1;; ++n) {
        // Numbers are tried upwards from 1 until a path is free, so an earlier conflict copy is
        // not overwritten.
        const CStr conflicted = SyncUtil::PathToConflictedPath(remotePath.GetString(), n);
        if (disk_->PathExists(conflicted.GetString())) continue;
        disk_->CopyMovePath(remotePath.GetString(), conflicted.GetString(), false, true, false, 0);
        return;
    }
}

// Entries, listings and reads as if every queued operation had run: the
// queue is walked from the newest operation back, the steps that matter are
// collected, the format disk answers the rest and the steps are replayed.
#include <memory>

#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/KelvorDiskAsync.h"
#include "foundation/KDException.h"

namespace {

bool Equals(const CStr& a, const char* b) { return a == b; }

}  // namespace

// The caller owns the entry. Its time is that of the look-up, not of the queued write, so two
// calls can give different times.
DirectoryEntry* KelvorDiskAsync::NewFileEntry(const QueuedOperation* op) {
    auto* entry = new DirectoryEntry(op->path.GetString(), false, op->filesize, clock_->WallTime(), 0);
    entry->attributes = op->attributes;
    return entry;
}

DirectoryEntry* KelvorDiskAsync::NewDirectoryEntry(const char* path) {
    return new DirectoryEntry(path, true, 0, clock_->WallTime(), 0);
}

DirectoryEntry* KelvorDiskAsync::GetDirectoryEntry(const char* path) {
    // An empty queue answers straight from the disk, without the lock.
    if (queue_.Count() == 0) return Disk().GetDirectoryEntry(path);
    // Held for the whole walk, including a question to the disk, because the walk follows the
    // links between operations and needs them unchanged.
    QueueLock lock(queue_);
    CStr source;
    return GetDirectoryEntryInternal(path, queue_.GetLast(), source);
}

DirectoryList* KelvorDiskAsync::GetDirectoryListing(const char* path, bool* found) {
    if (queue_.Count() == 0) return Disk().GetDirectoryListing(path, found);
    DirectoryList* list = nullptr;
    {
        QueueLock lock(queue_);
        list = GetDirectoryListingInternal(path, queue_.GetLast());
    }
    // A null list means that the directory does not exist. The caller still gets an empty list to
    // own, so only found tells a missing directory from an empty one.
    if (found) *found = list != nullptr;
    return list ? list : new DirectoryList();
}

// The caller holds the queue lock. For MoveFile /a to /b followed by SetAttr /b, a question for /b
// collects the attributes, then the rename, goes on as /a and asks the disk for /a; the replay
// turns that answer into /b. On return, source names where the content lies: a cache key or a path
// on the disk.
DirectoryEntry* KelvorDiskAsync::GetDirectoryEntryInternal(const char* path, QueuedOperation* from, CStr& source) {
    OperationStack stack(stackPool_);
    CStr p(path);
    DirectoryEntry* result = nullptr;
    bool stopped = false;
    for (QueuedOperation* op = from; op && !result && !stopped; op = op->prev[0]) {
        // Taken anew in each round, since a move or copy below replaces p and with it the text
        // this pointer refers to.
        const char* P = p.GetString();
        switch (op->type) {
            case Write:
                if (Equals(op->path, P)) {
                    DirectoryEntry* entry = NewFileEntry(op);
                    // An uploaded write's key is about to become the path's copy on the disk.
                    if (source.IsEmpty()) source = op->uploaded ? op->path : op->srcpath;
                    // With its own attributes the write answers everything and the walk ends.
                    // Without them the size is known but the attributes must come from an older
                    // state, so the walk goes on with this entry set aside.
                    if (op->attrset)
                        result = entry;
                    else
                        stack.AddReplaceEntryStackOperation(entry, false);
                }
                break;
            case DeleteFile:
                // Nothing older counts after a delete. What newer operations added is already on
                // the stack and is still replayed, over no entry.
                stopped = Equals(op->path, P);
                break;
            case DeleteDir:
                stopped = Equals(op->path, P) || IsPathBelow(op->path.GetString(), P);
                break;
            case CreateDir:
                if (Equals(op->path, P))
                    result = NewDirectoryEntry(P);
                else
                    stopped = IsPathBelow(op->path.GetString(), P);
                break;
            case SetAttr:
                if (Equals(op->path, P)) stack.AddUpdateAttributesStackOperation(P, op->attributes);
                break;
            case MoveFile:
            case CopyFile:
                // The name was given up by this move. A newer operation that filled it again would
                // have been seen before this one.
                if (op->type == MoveFile && Equals(op->srcpath, P)) {
                    stopped = true;
                } else if (Equals(op->path, P)) {
                    // The step must be recorded before p changes, because P points into p.
                    stack.AddUpdatePathStackOperation(op->srcpath.GetString(), P);
                    p = op->srcpath;
                }
                break;
            case MoveDir:
            case CopyDir:
                if (op->type == MoveDir && (Equals(op->srcpath, P) || IsPathBelow(op->srcpath.GetString(), P))) {
                    stopped = true;
                    break;
                }
                if (Equals(op->path, P)) {
                    stack.AddUpdatePathStackOperation(op->srcpath.GetString(), P);
                    p = op->srcpath;
                } else if (IsPathBelow(op->path.GetString(), P)) {
                    // After MoveDir /x to /y, a question for /y/f becomes one for /x/f, asked of
                    // the queue as it stood before the move. If nothing is found there, the walk
                    // goes on with /y/f, which the target may have held already.
                    const CStr inner = ReplacePathPrefix(P, op->path.GetString(), op->srcpath.GetString());
                    CStr innerSource;
                    if (DirectoryEntry* found =
                            GetDirectoryEntryInternal(inner.GetString(), op->prev[0], innerSource)) {
                        found->SetFilename(P);
                        result = found;
                        if (source.IsEmpty()) source = innerSource;
                    }
                }
                break;
            default:
                break;
        }
    }
    if (!result && !stopped) {
        // No queued write supplied the content, so it is read from the disk under the name reached
        // by undoing the moves and copies.
        if (source.IsEmpty()) source = p;
        result = Disk().GetDirectoryEntry(p.GetString());
    }
    return stack.ReplayOverEntry(result);
}

// Works like the look-up of one entry, but collects steps for the children of dir. Null means that
// the directory does not exist; otherwise the caller owns the list. The queue lock must be held.
DirectoryList* KelvorDiskAsync::GetDirectoryListingInternal(const char* dir, QueuedOperation* from) {
    OperationStack stack(stackPool_);
    DirectoryList* list = nullptr;
    bool stopped = false;
    for (QueuedOperation* op = from; op && !list && !stopped; op = op->prev[0]) {
        const char* path = op->path.GetString();
        const char* src = op->srcpath.GetString();
        switch (op->type) {
            case Write:
                if (ParentOfPath(path) == dir) stack.AddReplaceEntryStackOperation(NewFileEntry(op), op->attrset);
                break;
            case DeleteFile:
                if (ParentOfPath(path) == dir) stack.AddRemoveEntryStackOperation(path);
                break;
            case DeleteDir:
                if (Equals(op->path, dir) || IsPathBelow(path, dir))
                    stopped = true;
                else if (ParentOfPath(path) == dir)
                    stack.AddRemoveEntryStackOperation(path);
                break;
            case CreateDir:
                if (Equals(op->path, dir))
                    list = new DirectoryList();
                else if (IsPathBelow(path, dir))
                    stopped = true;
                else if (ParentOfPath(path) == dir)
                    stack.AddReplaceEntryStackOperation(NewDirectoryEntry(path), true);
                break;
            case SetAttr:
                if (ParentOfPath(path) == dir) stack.AddUpdateAttributesStackOperation(path, op->attributes);
                break;
            case MoveFile:
            case CopyFile:
                if (op->type == MoveFile && ParentOfPath(src) == dir) stack.AddRemoveEntryStackOperation(src);
                if (ParentOfPath(path) == dir) {
                    CStr scratch;
                    // The source is looked up as it was before this operation. After CopyFile /a
                    // to /d/b and then DeleteFile /a, the listing of /d still shows /d/b.
                    if (DirectoryEntry* entry = GetDirectoryEntryInternal(src, op->prev[0], scratch)) {
                        entry->SetFilename(path);
                        stack.AddReplaceEntryStackOperation(entry, true);
                    }
                }
                break;
            case MoveDir:
            case CopyDir: {
                if (op->type == MoveDir) {
                    if (Equals(op->srcpath, dir) || IsPathBelow(src, dir)) {
                        stopped = true;
                        // Leaves only the switch; stopped is what ends the walk.
                        break;
                    }
                    if (ParentOfPath(src) == dir) stack.AddRemoveEntryStackOperation(src);
                }
                DirectoryList* copied = nullptr;
                if (Equals(op->path, dir))
                    copied = GetDirectoryListingInternal(src, op->prev[0]);
                else if (IsPathBelow(path, dir))
                    copied = GetDirectoryListingInternal(ReplacePathPrefix(dir, path, src).GetString(), op->prev[0]);
                if (copied) {
                    // The copied entries still carry names below the source and must be moved
                    // under dir before they are combined with what dir already held. The walk goes
                    // on to find that older content.
                    RebaseListEntries(copied, dir);
                    stack.AddCombineDirectoryListingsStackOperation(copied);
                }
                if (ParentOfPath(path) == dir) stack.AddReplaceEntryStackOperation(NewDirectoryEntry(path), true);
                break;
            }
            default:
                break;
        }
    }
    if (!list && !stopped) {
        bool found = false;
        list = Disk().GetDirectoryListing(dir, &found);
        if (!found) {
            // The disk hands back a list even for a missing directory. It is freed and turned into
            // null, so that it is not replayed as an existing empty one.
            DeleteDirectoryList(list);
            list = nullptr;
        }
    }
    return stack.ReplayOverListing(list);
}

void KelvorDiskAsync::ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache,
                               int logId) {
    KelvorDiskBase& disk = Disk();
    // Checked up front because data of a queued write comes from the local cache, without a read
    // through the disk.
    disk.CheckBucketAccess(daRead);
    // A write whose upload ends between the look-up and the open of its data
    // is marked uploaded before the data leaves its key: a second look-up
    // finds the path on the disk.
    for (int look = 0;; ++look) {
        CStr source;
        std::unique_ptr<DirectoryEntry> entry;
        {
            // Covers the look-up only, so the queue is not blocked while the data is read and
            // passed to onData.
            QueueLock lock(queue_);
            entry.reset(GetDirectoryEntryInternal(path, queue_.GetLast(), source));
        }
        if (!entry || entry->isDirectory || source.IsEmpty())
            KD_THROW_MSG(xFileNotFound, "Wrong file name or directory.");
        entry.reset();
        // A leading slash marks a path on the disk; anything else is the cache key of a queued
        // write. An uploaded write gives its path and so is read from the disk.
        if (source.StartsWith('/')) {
            disk.ReadFile(source.GetString(), onData, user, noTrack, noCache, logId);
            return;
        }
        CacheFileHandle handle = fileCache_->GetReadHandle(source.GetString(), false, nullptr);
        if (!handle) {
            // Only the first miss is forgiven, so there are at most two look-ups before the read
            // fails.
            if (look == 0) continue;
            KD_THROW_MSG(xFileNotFound, "Missing queued upload file");
        }
        // Registered under the path that was asked for, not the cache key.
        ActiveOperation operation(disk.ActiveOperations(noTrack), Read, path, clock_.get());
        ReadCacheFile(handle.File(), onData, user, &operation);
        handle.Close();
        return;
    }
}

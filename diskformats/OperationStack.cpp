/*
 * Gathers the changes found while walking queued operations from newest to oldest, then applies
 * them to a directory entry or a listing. Each step goes in at the front and replay also takes
 * from the front, so the step pushed last, the oldest change, is applied first and newer ones
 * override it. Step objects circulate through the pool, while the entry or list inside one is
 * freed by Recycle unless replay has moved it on and cleared the pointer.
 */
#include "diskformats/OperationStack.h"

#include <cstring>

namespace {

DirectoryEntry* FindByPath(DirectoryList* list, const char* path) {
    for (DirectoryEntry* entry = list->GetFirst(); entry; entry = entry->next[0])
        if (strcmp(entry->path ? entry->path : "", path) == 0) return entry;
    return nullptr;
}

const char* PathOf(const DirectoryEntry* entry) { return entry->path ? entry->path : ""; }

}  // namespace

OperationStack::~OperationStack() {
    while (StackOperation* step = RemoveFirst()) Recycle(step);
}

// A step from the pool may have been used before, and Recycle clears only its two pointers, so the
// other fields are reset here.
StackOperation* OperationStack::Push(int kind) {
    StackOperation* step = pool_.Get();
    step->kind = kind;
    step->attributes.Empty();
    step->entry = nullptr;
    step->list = nullptr;
    step->path.Empty();
    step->newPath.Empty();
    step->keepOwnAttributes = false;
    PutFront(step);
    return step;
}

void OperationStack::Recycle(StackOperation* step) {
    delete step->entry;
    DeleteDirectoryList(step->list);
    step->entry = nullptr;
    step->list = nullptr;
    pool_.Release(step);
}

void OperationStack::AddReplaceEntryStackOperation(DirectoryEntry* entry, bool keepOwnAttributes) {
    StackOperation* step = Push(StackReplaceEntry);
    step->entry = entry;
    step->keepOwnAttributes = keepOwnAttributes;
}

void OperationStack::AddRemoveEntryStackOperation(const char* path) { Push(StackRemoveEntry)->path = path; }

void OperationStack::AddUpdateAttributesStackOperation(const char* path, const CStr& attributes) {
    StackOperation* step = Push(StackUpdateAttributes);
    step->path = path;
    step->attributes = attributes;
}

void OperationStack::AddCombineDirectoryListingsStackOperation(DirectoryList* list) {
    Push(StackCombineDirectoryListings)->list = list;
}

void OperationStack::AddUpdatePathStackOperation(const char* oldPath, const char* newPath) {
    StackOperation* step = Push(StackUpdatePath);
    step->path = oldPath;
    step->newPath = newPath;
}

// Paths are not compared: each step is taken to concern current. From null, an attribute or path
// step does nothing until a replace step supplies an entry.
DirectoryEntry* OperationStack::ReplayOverEntry(DirectoryEntry* current) {
    while (StackOperation* step = RemoveFirst()) {
        switch (step->kind) {
            case StackReplaceEntry:
                if (current) {
                    // The older attributes have to be copied before current is deleted.
                    if (!step->keepOwnAttributes) step->entry->attributes = current->attributes;
                    delete current;
                }
                current = step->entry;
                // Without this, Recycle would delete the entry that is now the answer.
                step->entry = nullptr;
                break;
            case StackUpdateAttributes:
                if (current) current->attributes = step->attributes;
                break;
            case StackUpdatePath:
                if (current) current->SetFilename(step->newPath.GetString());
                break;
            default:
                break;
        }
        Recycle(step);
    }
    return current;
}

DirectoryList* OperationStack::ReplayOverListing(DirectoryList* list) {
    while (StackOperation* step = RemoveFirst()) {
        switch (step->kind) {
            case StackReplaceEntry:
                // With no listing the entry stays in the step and Recycle deletes it; only a
                // combine step turns null into a list.
                if (list) {
                    if (DirectoryEntry* old = FindByPath(list, PathOf(step->entry))) {
                        if (!step->keepOwnAttributes) step->entry->attributes = old->attributes;
                        list->RemoveAndDelete(old);
                    }
                    list->PutRear(step->entry);
                    step->entry = nullptr;
                }
                break;
            case StackRemoveEntry:
                if (list)
                    if (DirectoryEntry* old = FindByPath(list, step->path.GetString())) list->RemoveAndDelete(old);
                break;
            case StackUpdateAttributes:
                if (list)
                    if (DirectoryEntry* old = FindByPath(list, step->path.GetString()))
                        old->attributes = step->attributes;
                break;
            case StackCombineDirectoryListings:
                list = MergeDirectoryLists(list, step->list);
                // MergeDirectoryLists has already deleted this list, so Recycle must not see it.
                step->list = nullptr;
                break;
            default:
                break;
        }
        Recycle(step);
    }
    return list;
}

// Only lengths are looked at, so the caller has to know that path begins with dir. With dir "/a/b"
// and other "/x", "/a/b/c" becomes "/x/c" and "/a/b" becomes "/x".
CStr ReplacePathPrefix(const char* path, const char* dir, const char* other) {
    const size_t skip = strlen(dir);
    CStr result(other);
    if (strlen(path) > skip) result += path + skip;
    return result;
}

void RebaseListEntries(DirectoryList* list, const char* dir) {
    if (!list) return;
    for (DirectoryEntry* entry = list->GetFirst(); entry; entry = entry->next[0]) {
        // For dir "/new", "/new/f" is left alone and "/old/f" becomes "/new/f".
        if (ParentOfPath(PathOf(entry)) == dir) continue;
        CStr path(dir);
        path += "/";
        path += entry->GetFileNameFromPath();
        entry->SetFilename(path.GetString());
    }
}

DirectoryList* MergeDirectoryLists(DirectoryList* list, DirectoryList* other) {
    if (!list) list = new DirectoryList();
    if (other) {
        // Clones are added because the originals go away with other below.
        for (DirectoryEntry* entry = other->GetFirst(); entry; entry = entry->next[0])
            if (!list->FindFilenameInList(entry->GetFileNameFromPath())) list->PutRear(entry->Clone());
        DeleteDirectoryList(other);
    }
    return list;
}

bool IsPathBelow(const char* dir, const char* path) {
    const size_t length = strlen(dir);
    // The '/' test keeps siblings out: for dir "/a", "/a/b" passes but "/ab" does not, and "/a"
    // itself fails on length.
    return strlen(path) > length && strncmp(path, dir, length) == 0 && path[length] == '/';
}

CStr ParentOfPath(const char* path) {
    CStr parent(path);
    const char* slash = strrchr(path, '/');
    // A path without '/' also gives "", and "/a/b" gives "/a".
    parent.TruncateAt(slash ? static_cast<unsigned>(slash - path) : 0);
    return parent;
}

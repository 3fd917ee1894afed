#pragma once
// The steps a look-up over the write-behind queue collects while it walks the
// queued operations from the newest to the oldest, replayed afterwards over
// what the format disk answered, oldest first. Also the path and list helpers
// of those look-ups.
//
// Ownership: a step never owns its entry or list: Replay hands them on (into
// the answer) or deletes them; a stack destroyed before Replay deletes the
// entries and lists its steps still hold, so a failed look-up leaks nothing.
// Thread safety: none. The pool is the queue's and is used only under the
// queue lock.

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

// One collected step (kinds: see StackOperationKind).
struct StackOperation : KelvorListLinks<StackOperation> {
    int kind = 0;                     // a StackOperationKind
    CStr attributes;                  // update attributes
    DirectoryEntry* entry = nullptr;  // replace entry; handed on or deleted by Replay
    DirectoryList* list = nullptr;    // combine listings; handed on or deleted by Replay
    CStr path;                        // remove entry, update attributes, update path (old)
    CStr newPath;                     // update path (new)
    bool keepOwnAttributes = false;   // replace entry: the entry's attributes win
};

enum StackOperationKind : int {
    StackReplaceEntry = 0,
    StackRemoveEntry = 1,
    StackUpdateAttributes = 2,
    StackCombineDirectoryListings = 3,
    StackUpdatePath = 4,
};

using StackOperationPool = KelvorLAS<StackOperation, StackOperation, KNullMutex>;

class OperationStack : public KelvorList<StackOperation, KNullMutex, 0> {
public:
    explicit OperationStack(StackOperationPool& pool) : pool_(pool) {}
    ~OperationStack() override;
    OperationStack(const OperationStack&) = delete;
    OperationStack& operator=(const OperationStack&) = delete;

    // Each push puts the step at the front; entry and list pass to the stack.
    void AddReplaceEntryStackOperation(DirectoryEntry* entry, bool keepOwnAttributes);
    void AddRemoveEntryStackOperation(const char* path);
    void AddUpdateAttributesStackOperation(const char* path, const CStr& attributes);
    void AddCombineDirectoryListingsStackOperation(DirectoryList* list);
    void AddUpdatePathStackOperation(const char* oldPath, const char* newPath);

    // Replays every step, front first, over the entry (may be null); answers
    // the resulting entry (the caller's). The steps are used up.
    DirectoryEntry* ReplayOverEntry(DirectoryEntry* entry);
    // The same over a listing (may be null; the caller's).
    DirectoryList* ReplayOverListing(DirectoryList* list);

private:
    StackOperation* Push(int kind);
    // Deletes what the step still holds and returns it to the pool.
    void Recycle(StackOperation* step);

    StackOperationPool& pool_;  // the queue's; every step comes from it
};

// path with its first strlen(dir) characters replaced by other.
CStr ReplacePathPrefix(const char* path, const char* dir, const char* other);
// Every entry whose parent is not dir gets the path dir + "/" + its name.
void RebaseListEntries(DirectoryList* list, const char* dir);
// list (a new one when null) gains a copy of every entry of other whose name
// it lacks; other is deleted. Entries of list win.
DirectoryList* MergeDirectoryLists(DirectoryList* list, DirectoryList* other);
// path is longer than dir, begins with it and has '/' right after it; every
// non-empty path lies below the root "".
bool IsPathBelow(const char* dir, const char* path);
// The text before the last '/' ("" for "/a").
CStr ParentOfPath(const char* path);

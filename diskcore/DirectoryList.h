#pragma once
// DirectoryList: a list of entries (one directory's listing, a search result,
// a restore selection) that owns them, allocating entries and their strings
// from one arena of 4000-byte blocks so a large listing costs no allocation
// per entry. Travels over XML-RPC as an array of structs {"fileName" string,
// "isDirectory" boolean, "fileSize" i8, "modifiedTime" i8, "blockSize" int,
// "attributes" string ("-+-" for each NUL)}; marker and fork flag stay local.
//
// Ownership: the list owns every entry on it (destroying the list deletes
// them, then frees the arena). Entries that must outlive the list are cloned.
// Thread safety: none; a list belongs to one thread at a time.
// Failures: DeserializeFrom throws 10 "xXMLParseFailed" (no array data, an
// item without "struct", a member without "name" or "value"); entries read
// before stay. Arena exhaustion throws std::bad_alloc.

#include <cstdint>

#include "diskcore/DirectoryEntry.h"
#include "foundation/BlockAllocator.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "xmlrpc/KXRSerializable.h"

class DirectoryList : public KelvorList<DirectoryEntry, KNullMutex, 0>, public KXRDirectlySerializable {
public:
    DirectoryList();
    ~DirectoryList() override;

    // A new arena entry at the front or the rear.
    DirectoryEntry* AddEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize,
                             bool atFront);
    // Appends arena copies of every entry of other, in order.
    void CopyFrom(const DirectoryList& other);
    // First entry whose path has a '/' and whose name after the last '/' is name.
    DirectoryEntry* FindFilenameInList(const char* name) const;
    // By path, ignoring ASCII case.
    void Sort();
    // Folds "._x" into the file x (hasResourceFork); drops archived forks whose
    // archived data file is not listed.
    void CondenseResourceForks();
    // Keeps, per kind and unarchived name, only the newest entry.
    void RemoveDuplicates();
    // Keeps what existed at `time` (directories always).
    void Filter(int64_t time);

    void SerializeTo(CStr& out) const override;
    void DeserializeFrom(const KXMLElement* element) override;

    // Unlinks and deletes one entry of this list.
    void RemoveAndDelete(DirectoryEntry* entry);

private:
    BlockAllocator arena_;  // entries and their strings
};

// Deletes a list with its entries; null is allowed.
void DeleteDirectoryList(DirectoryList* list);

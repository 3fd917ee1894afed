#pragma once
// DeletedFileList: the entries of a backup that a search found missing locally,
// for one online disk and backup job, in the order they were found. It travels
// to the front end in the "backupFileList" event and comes back as the list of
// entries to clean up.
//
// Rows and their path copies live in an arena of 16 KiB blocks, freed with the
// list. Ownership: the list owns its rows. Thread safety: none.
// Failures: a malformed number in an attribute throws 10 "xXMLParseFailed"
// (rows read before it stay); exhausted arena memory throws 1 "xFailed".

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/BlockAllocator.h"
#include "foundation/CStr.h"

class KXMLElement;

struct DeletedFileInfo {
    const char* path;  // UTF-8, as the producing job names it
    bool isDir;
};

class DeletedFileList {
public:
    DeletedFileList(int bucketID, int backupJobID);
    virtual ~DeletedFileList();
    DeletedFileList(const DeletedFileList&) = delete;
    DeletedFileList& operator=(const DeletedFileList&) = delete;

    // Reads the ids from element's attributes and appends one row per child,
    // whatever the names of the element and its children.
    virtual void LoadFromXML(const KXMLElement* element);
    // Appends "<deletedFileList ...>", one "file" element per row and the end tag.
    virtual void SaveToXML(CStr& out) const;

    void AddDeletedFile(const char* path, bool isDir);
    int Count() const { return static_cast<int>(rows_.size()); }
    const DeletedFileInfo& GetAt(int index) const { return rows_[static_cast<size_t>(index)]; }
    // Drops the rows the predicate picks, keeping the order of the rest.
    void RemoveIf(const std::function<bool(const DeletedFileInfo&)>& drop);

    int bucketID;
    int backupJobID;

private:
    std::vector<DeletedFileInfo> rows_;
    BlockAllocator arena_;
};

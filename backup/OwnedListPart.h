#pragma once
// OwnedListPart<T>: a search's result (BackupThreadSearchData) or its list of
// deleted entries (DeletedFileList) as one part of the "backupFileList"
// event; the part owns the list it wraps.

#include <memory>
#include <utility>

#include "foundation/CStr.h"
#include "service/KelvorDiskManagerEvents.h"

template <class T>
class OwnedListPart : public BackupFileListPart {
public:
    explicit OwnedListPart(std::unique_ptr<T> part) : part_(std::move(part)) {}
    void SaveToXML(CStr& out) const override { part_->SaveToXML(out); }

private:
    std::unique_ptr<T> part_;  // the scan or the delete list
};

// The repairs of the consistency check, one per question of the scratch
// database. Each repair writes the new pointer before it deletes the old one:
// a failure in between leaves a second pointer of the marker, which the next
// check removes, never a lost entry. Rows that may not be repaired now (no
// write access, or changed less than a minute before the check began) are
// counted as errors and left alone.
#include <cstring>
#include <memory>
#include <string_view>

#include "diskcore/ConsistencyDB.h"
#include "diskcore/ConsistencyObject.h"
#include "diskformats/AdvAttributes.h"
#include "diskformats/AdvEntryNames.h"
#include "diskformats/AdvObjectName.h"
#include "diskformats/KelvorDiskAdv.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/BaseStorageRequest.h"

namespace {

constexpr char kLostAndFound[] = "/lost and found";

// The root's pointer is never changed by a repair.
bool IsRoot(const ConsistencyObject& row) { return row.objectName == kRootPointerName; }

bool HasHighByte(const CStr& text) {
    for (const char* p = text; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) > 0x7F) return true;
    return false;
}

// True, counted as an error, when the row may not be repaired now.
bool Withheld(const ConsistencyObject& row, int64_t lastModified, ConUserData& check, const char* finding) {
    if (check.canRepair && lastModified <= check.settledBefore) return false;
    ++*check.errors;
    if (kelvorDebugLevel > 2)
        ExternDebugPrint("Object %s [%s] %s (%s)", row.marker, row.fileName, finding,
                         check.canRepair ? "changed during the check, left alone" : "not repaired: no write access");
    return true;
}

template <class... A>
void Repaired(ConUserData& check, const CStr& objectName, const char* format, const A&... args) {
    ++*check.fixed;
    if (kelvorDebugLevel > 2) {
        const KDException notice(xInvalidFilename, __FILE__, __LINE__, "", "xInvalidFilename",
                                 static_cast<const KDException*>(nullptr), objectName.GetString());
        ExternDebugPrintException(etInformational, notice, format, args...);
    }
}

template <class... A>
void Failed(ConUserData& check, const KDException& e, const char* format, const A&... args) {
    ++*check.errors;
    if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, format, args...);
}

// The row's pointer name with a new name, parent marker or size; the kind,
// block size and attribute field stay. name is plain and is encrypted again
// when the disk encrypts names.
CStr RebuiltName(KelvorDiskAdv& disk, const ConsistencyObject& row, const char* name, const char* parentMarker,
                 int64_t size) {
    AdvNameWorkBuffer work;
    AdvObjectName fields;
    ParseAdvObjectName(row.objectName, work, fields);
    const CStr attributes = fields.attributesLength > 0
                                ? DecodeAttributes(std::string_view(fields.attributes, fields.attributesLength))
                                : CStr();
    return disk.GetObjectName(name, row.marker, parentMarker, row.isDir, size, row.blockSize, attributes);
}

// The directory of lost entries, made when missing; false when it cannot be found after.
bool LostAndFound(KelvorDiskAdv& disk, const char* path, CStr& marker) {
    disk.CreateDirectoryRecursive(path, 0);
    return disk.GetMarkerForPath(path, marker);
}

}  // namespace

void KelvorDiskAdv::ReplacePointerObject(ConsistencyObject& row, const CStr& newName) {
    CStr etag;
    WritePlaceholderFile(newName, etag);
    if (newName != row.objectName) storageRequest_->DeleteFile(row.objectName);
    row.objectName = newName;
}

void KelvorDiskAdv::FixMissingParents(ConsistencyList& list, ConUserData& check) {
    for (ConsistencyObject* row : list.Walk()) {
        if (IsRoot(*row) || Withheld(*row, row->lastModified, check, "missing parent")) continue;
        const CStr oldParent = row->parentMarker;
        try {
            // The marker becomes a path component: it must not climb.
            if (oldParent == "." || oldParent == "..")
                KD_THROW(xInvalidFilename, "Invalid object name: %s", row->objectName.GetString());
            const CStr folder = CStr(kLostAndFound) + "/" + oldParent;
            CStr marker;
            if (!LostAndFound(*this, folder, marker)) continue;
            const CStr oldName = row->objectName;
            ReplacePointerObject(*row, RebuiltName(*this, *row, row->fileName, marker, row->fileSize));
            row->parentMarker = marker;
            check.database->UpdatePointer(*row);
            Repaired(check, oldName, "Object %s [%s] missing parent %s (restored under lost and found)", row->marker,
                     row->fileName, oldParent);
        } catch (KDException& e) {
            Failed(check, e, "Object %s [%s] missing parent %s (failed to move under lost and found)", row->marker,
                   row->fileName, oldParent);
        }
    }
}

void KelvorDiskAdv::FixDoublyLinkedFiles(ConsistencyList& list, ConUserData& check) {
    ConsistencyObject* first = list.GetFirst();
    while (first != nullptr) {
        ConsistencyObject* end = first;
        while (end != nullptr && end->marker == first->marker) end = end->next[0];
        FixDoublyLinkedGroup(first, end, check);
        first = end;
    }
}

void KelvorDiskAdv::FixDoublyLinkedGroup(ConsistencyObject* first, ConsistencyObject* end, ConUserData& check) {
    ConsistencyObject* keeper = first;
    int64_t lastModified = first->lastModified;
    for (ConsistencyObject* row = first->next[0]; row != end && row != nullptr; row = row->next[0]) {
        if (row->lastModified > lastModified) lastModified = row->lastModified;
        if (IsRoot(*keeper)) continue;
        if (IsRoot(*row) || (HasHighByte(row->fileName) && !HasHighByte(keeper->fileName)) ||
            row->createDate > keeper->createDate)
            keeper = row;
    }
    // A move writes the new pointer before it deletes the old one: leave a
    // marker alone while any of its pointers is fresh.
    for (ConsistencyObject* row = first; row != end && row != nullptr; row = row->next[0]) {
        if (row == keeper) continue;
        try {
            // One object recorded twice: only the extra row goes.
            if (row->objectName == keeper->objectName) {
                check.database->DeletePointer(row->objectId);
                continue;
            }
            if (Withheld(*row, lastModified, check, "doubly linked")) continue;
            storageRequest_->DeleteFile(row->objectName);
            check.database->DeletePointer(row->objectId);
            Repaired(check, row->objectName, "Object %s [%s] doubly linked (extra link removed)", row->marker,
                     row->fileName);
        } catch (KDException& e) {
            Failed(check, e, "Object %s [%s] doubly linked (failed to remove extra link)", row->marker, row->fileName);
        }
    }
}

void KelvorDiskAdv::FixUnlinkedFiles(ConsistencyList& list, ConUserData& check) {
    for (ConsistencyObject* row : list.Walk()) {
        if (Withheld(*row, row->lastModified, check, "not linked")) continue;
        try {
            CStr folder;
            if (!LostAndFound(*this, kLostAndFound, folder)) continue;
            const CStr pointer = GetObjectName(row->marker, row->marker, folder, false, row->storedSize, 0, CStr());
            CStr etag;
            WritePlaceholderFile(pointer, etag);
            const auto now = static_cast<int64_t>(clock_->WallTime());
            check.database->AddPointer(pointer, now, row->marker, folder, row->marker, false, row->storedSize, 0, now);
            Repaired(check, pointer, "File %s not linked (restored under lost and found)", row->marker);
        } catch (KDException& e) {
            Failed(check, e, "File %s not linked (failed to restore under lost and found)", row->marker);
        }
    }
}

void KelvorDiskAdv::FixHangingPointers(ConsistencyList& list, ConUserData& check) {
    for (ConsistencyObject* row : list.Walk()) {
        if (IsRoot(*row) || Withheld(*row, row->lastModified, check, "missing linked file")) continue;
        try {
            storageRequest_->DeleteFile(row->objectName);
            check.database->DeletePointer(row->objectId);
            Repaired(check, row->objectName, "Object %s [%s] missing linked file (removed)", row->marker,
                     row->fileName);
        } catch (KDException& e) {
            Failed(check, e, "Object %s [%s] missing linked file (failed to remove)", row->marker, row->fileName);
        }
    }
}

void KelvorDiskAdv::FixFileSizeMismatches(ConsistencyList& list, ConUserData& check) {
    for (ConsistencyObject* row : list.Walk()) {
        if (IsRoot(*row) || Withheld(*row, row->lastModified, check, "file size mismatch")) continue;
        const int64_t recorded = row->fileSize;
        try {
            const CStr oldName = row->objectName;
            ReplacePointerObject(*row, RebuiltName(*this, *row, row->fileName, row->parentMarker, row->storedSize));
            row->fileSize = row->storedSize;
            check.database->UpdatePointer(*row);
            Repaired(check, oldName, "Object %s [%s] file size mismatch (corrected) [%ld/%ld]", row->marker,
                     row->fileName, recorded, row->storedSize);
        } catch (KDException& e) {
            Failed(check, e, "Object %s [%s] file size mismatch [%ld/%ld] - failed to correct", row->marker,
                   row->fileName, recorded, row->storedSize);
        }
    }
}

void KelvorDiskAdv::FixDuplicateDirectoryEntries(ConsistencyList& list, ConUserData& check) {
    ConsistencyObject* first = list.GetFirst();
    while (first != nullptr) {
        // The question joins parent marker and name into one text; a run
        // holds one parent marker and one name.
        ConsistencyObject* end = first;
        int64_t lastModified = 0;
        int count = 0;
        for (; end != nullptr && end->parentMarker == first->parentMarker && end->fileName == first->fileName;
             end = end->next[0], ++count)
            if (end->lastModified > lastModified) lastModified = end->lastModified;
        // Empty names are the last repair's; the root's pointer is one of them.
        if (count > 1 && first->fileName.NotEmpty()) {
            for (ConsistencyObject* row = first->next[0]; row != end; row = row->next[0]) {
                if (Withheld(*row, lastModified, check, "duplicate directory entry")) continue;
                const CStr oldFileName = row->fileName;
                try {
                    const CStr newFileName = DuplicateEntryPath(oldFileName, row->marker);
                    const CStr oldName = row->objectName;
                    ReplacePointerObject(*row, RebuiltName(*this, *row, newFileName, row->parentMarker, row->fileSize));
                    row->fileName = newFileName;
                    check.database->UpdatePointer(*row);
                    Repaired(check, oldName, "Object %s [%s] duplicate directory entry (renamed to %s)", row->marker,
                             oldFileName, newFileName);
                } catch (KDException& e) {
                    Failed(check, e, "Object %s [%s] duplicate directory entry (failed to rename)", row->marker,
                           oldFileName);
                }
            }
        }
        first = end;
    }
}

void KelvorDiskAdv::FixEmptyFilenames(ConsistencyList& list, ConUserData& check) {
    for (ConsistencyObject* row : list.Walk()) {
        if (IsRoot(*row) || Withheld(*row, row->lastModified, check, "filename is empty string")) continue;
        try {
            const CStr oldName = row->objectName;
            // Encrypted like every other name of the disk: listings decrypt the field.
            ReplacePointerObject(*row, RebuiltName(*this, *row, row->marker, row->parentMarker, row->fileSize));
            row->fileName = row->marker;
            check.database->UpdatePointer(*row);
            Repaired(check, oldName, "Object %s [%s] filename is empty string (renamed to %s)", row->marker, "",
                     row->marker);
        } catch (KDException& e) {
            Failed(check, e, "Object %s [%s] filename is empty string - failed to correct", row->marker, "");
        }
    }
}

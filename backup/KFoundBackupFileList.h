#pragma once
// KFoundBackupFile and KFoundBackupFileList: the files of one listed folder
// with their include states, as the selection editor sends them to the front
// end in batches.
//
// XML-RPC form: a struct with one member "files", an array of structs
// "filename" (string), "size" (64-bit), "checkState" (int); members are written
// in the struct serializer's order (KXRStruct), so every struct the editor
// sends has one form. Reading takes the first member's value as the array and
// each element's members by name (others ignored, missing ones empty or 0).
//
// Thread safety: a plain value, one thread. Failures (KDException): reading
// raises 10 "xXMLParseFailed" for a struct without "member", "value", array
// data or element structs, or a member without "name" or "value"; a member of
// the wrong type fails as the XML-RPC readers do.

#include <cstdint>
#include <vector>

#include "backup/BackupFileIncludeState.h"
#include "foundation/CStr.h"
#include "xmlrpc/KXRSerializable.h"

struct KFoundBackupFile {
    CStr name;
    int64_t size = 0;  // bytes
    BackupFileIncludeState state = bfiIncluded;
};

class KFoundBackupFileList : public KXRDirectlySerializable {
public:
    void Append(const char* name, int64_t size, BackupFileIncludeState state);
    size_t Count() const { return files.size(); }
    void Clear() { files.clear(); }

    void SerializeTo(CStr& out) const override;
    void DeserializeFrom(const KXMLElement* element) override;

    std::vector<KFoundBackupFile> files;  // in listing order
};

#pragma once
// BackupStats: the size of a vault's current and old contents. Current files
// are live or kept for ever; current blocks only live ones. Travels over
// XML-RPC as one "backupStats" element whose attributes carry the fields.
// Failures: DeserializeFrom throws 10 "xXMLParseFailed" for a malformed number
// and then changes nothing.

#include <cstdint>

#include "foundation/CStr.h"
#include "xmlrpc/KXRSerializable.h"

class KXMLElement;

struct BackupStats : public KXRDirectlySerializable {
    void Clear() { *this = BackupStats(); }

    void SerializeTo(CStr& out) const override;
    // Reads the "backupStats" child of element; without one nothing changes.
    void DeserializeFrom(const KXMLElement* element) override;

    int32_t currentBackupFiles = 0;
    int32_t oldBackupFiles = 0;
    int64_t currentBackupTotalSize = 0;
    int64_t oldBackupTotalSize = 0;
    int64_t currentBackupBlockSize = 0;
    int64_t oldBackupBlockSize = 0;
    int64_t garbageSize = 0;  // bytes of expired blocks still inside chunks
};

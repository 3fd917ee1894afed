// Object names of backup vaults in an online disk's bucket.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "network/BackupUtil.h"

namespace {

// 1 to 10 decimal digits within int, as the names print ids.
bool ReadId(const CStr& text, int& id) {
    const unsigned length = text.GetLength();
    // Ten digits at most keep the value below 10,000,000,000, so strtoll cannot overflow and the
    // int check below is reliable: "2147483647" passes, "2147483648" is refused. Leading zeros are
    // fine, "0000000042" gives 42.
    if (length == 0 || length > 10) return false;
    for (unsigned i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    const long long value = std::strtoll(text.GetString(), nullptr, 10);
    if (value > INT_MAX) return false;
    id = static_cast<int>(value);
    return true;
}

}  // namespace

const char* BackupUtil::GetBackupDatabaseFolder(BackupDatabaseType type) {
    switch (type) {
        case bdtDatabase:
            return "DB";
        case bdtGCJournal:
            return "GC";
    }
    // Reached only by a value outside the enumeration, such as one cast from an int. Without a
    // default label, compilers can warn when a new enumerator lacks its case.
    KD_THROW_MSG(xAssertFailed, "type == bdtDatabase || type == bdtGCJournal");
}

CStr BackupUtil::GetBackupDatabasesObjectPrefix(const char* vault, BackupDatabaseType type) {
    return CStr::FormatStatic("BACKUPS/%s/%s/", vault, GetBackupDatabaseFolder(type));
}

CStr BackupUtil::GetBackupDBExtraBlocksObjectPrefix(const char* vault, int backupId, BackupDatabaseType type) {
    // The trailing slash limits the prefix to the extra parts; the main object, which has the same
    // name without the slash, does not match it.
    return CStr::FormatStatic("BACKUPS/%s/%s/%010d/", vault, GetBackupDatabaseFolder(type), backupId);
}

// Part 0 is the main object and higher parts lie below its name: for vault "v" and id 42, part 0
// is "BACKUPS/v/DB/0000000042" and part 3 is "BACKUPS/v/DB/0000000042/0000000003". The zero
// padding makes names sort in numeric order.
CStr BackupUtil::GetBackupDBObjectName(const char* vault, int backupId, BackupDatabaseType type, int part) {
    if (part < 0) KD_THROW_MSG(xAssertFailed, "blockIndex > -1");
    if (part == 0) return CStr::FormatStatic("BACKUPS/%s/%s/%010d", vault, GetBackupDatabaseFolder(type), backupId);
    return CStr::FormatStatic("BACKUPS/%s/%s/%010d/%010d", vault, GetBackupDatabaseFolder(type), backupId, part);
}

CStr BackupUtil::GetBackupChunkObjectName(const char* vault, int64_t chunkId) {
    return CStr::FormatStatic("BACKUPS/%s/CHUNKS/%010lld", vault, chunkId);
}

CStr BackupUtil::GetBackupInfoObjectName(const char* vault, const char* configGUID, const char* machineId,
                                         const char* computerName, int64_t timeStamp) {
    const char* name = computerName ? computerName : "";
    const CStr encoded = Base64EncodeStr(name, std::strlen(name), kBase64NamePad, kBase64NameChar62, kBase64NameChar63);
    CStr objectName = CStr::FormatStatic("BACKUPS/NAMES/%s.%s.%s.%s", vault, configGUID, machineId, encoded);
    // A zero or negative time stamp adds no suffix, so the name then ends with the encoded
    // computer name.
    if (timeStamp > 0) objectName.AppendFormat(".%lld", timeStamp);
    return objectName;
}

// Reads the id from the fourth field, so the main object and its extra parts give the same one:
// "BACKUPS/v/GC/0000000042/0000000003" also returns 42. Just the field count and the id's digits
// are checked, not the folder names, so the caller must pass a database object's name.
int BackupUtil::GetBackupID(const CStr& objectName) {
    CStr fields[5];
    const int count = objectName.Find('/') < 0 ? 0 : objectName.Split("/", fields, 5, true);
    int id = 0;
    if ((count != 4 && count != 5) || !ReadId(fields[3], id))
        KD_THROW(xInvalidFilename, "Invalid backup db name: %s", objectName);
    return id;
}

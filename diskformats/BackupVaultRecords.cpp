/*
 * Folds the listed parts of one backup database into a single record and writes a vault record out
 * as an XML element.
 */
#include "diskformats/BackupVaultRecords.h"

#include "foundation/KDException.h"
#include "foundation/KXMLEscape.h"

bool BackupDatabaseInfo::CanMerge(const BackupDatabaseInfo& other) const {
    return backupId == other.backupId && vaultGUID.Compare(other.vaultGUID) == 0;
}

void BackupDatabaseInfo::MergeWith(const BackupDatabaseInfo& other) {
    if (!CanMerge(other)) KD_THROW_MSG(xAssertFailed, "CanMerge(other)");
    totalSize += other.totalSize;
    // Adds one whatever other.partCount holds, so other must stand for a single part, not an
    // already merged record.
    ++partCount;
}

void BackupVaultInfo::SaveToXML(CStr& out) const {
    out.AppendFormat(
        "<backupVaultInfo backupGUID='%s' configGUID='%s' machineID='%s' computerName='%s' timeStamp='%ld' />",
        XMLEncode(vaultGUID.GetString()), XMLEncode(configGUID.GetString()), XMLEncode(machineId.GetString()),
        XMLEncode(computerName.GetString()), timeStamp);
}

#pragma once
// The JSON event report of a vault operation's start or outcome ("backup",
// "fileblock_audit", "cleanup", "validation", "restore"), posted to the
// backup-event service. The vault manager sends them on its worker thread
// (BlockBackupManager::SendEventNotification); this file builds the text.
//
// The report: {"loginticket", "uuid", "bucket_name", "backup_guid",
// "backup_job_name", "retention_period", "backup_schedule",
// "backup_job_config_count", "machine_id", "computer_name", "product_id",
// "product_version", "platform_id", "timestamp"} in this order, no spaces,
// then "<event>_result": {<result members>} when a result is given. The job
// fields come from a run or a collection of the types 29, 19 and 32 only;
// otherwise the name is empty, the retention 0 and the schedule -1.
//
// Every text value has invalid UTF-8 replaced and is JSON-escaped, so no name
// can break or extend the report; the result text is a list of members its
// operation built and goes in as it is. The report carries the login ticket:
// it is posted and never printed.
//
// Thread safety: stateless apart from the operation's event UUID, which only
// the operation's worker fills. Failures: none.

#include <cstdint>

#include "foundation/CStr.h"

class BackupOperation;

// What a report says besides the operation.
struct BackupEventSource {
    CStr loginTicket;   // the service's "loginTicket"
    CStr bucketName;    // the disk's "bucketName"
    CStr vaultGUID;     // the vault's GUID
    CStr machineID;     // GetMachineKey()
    CStr computerName;  // the service's "computerName"
    int64_t now = 0;    // seconds since 1970
};

// Fills the operation's event UUID when it is empty (one per operation) and
// answers the report text.
CStr BuildBackupEventReport(BackupOperation& operation, const BackupEventSource& source, const char* eventName,
                            const CStr& resultText);

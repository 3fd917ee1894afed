// Backup vaults on the advanced disk: databases and journals in parts,
// chunks, the vault name object and the deletion of a whole vault. Each
// call runs under its own operation and logs as the disk's other operations
// do; the engine's threads call these at once, so nothing here keeps state.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/CryptTransfer.h"
#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/BackupUtil.h"
#include "network/BaseStorageRequest.h"
#include "network/KelvorServerRequest.h"
#include "network/ServerResumeData.h"
#include "network/UpdateHashData.h"

namespace {

// Moves backup data between a caller's callbacks and objects in the bucket. A database is cut into
// numbered parts that are written and read in ascending order, each either uploaded whole or sent
// as an update against the same part of an earlier backup; a chunk is a single object. Small
// adapters stand between the storage requests and the callbacks: they check for a cancel on each
// block and restore the caller's own user pointer. Vault names pass CheckedVaultName before object
// names are built from them. DeleteEntireBackup uses the single deletes and leaves the info object
// until last.
constexpr char kDatabaseText[] = "Backup Database";
constexpr char kChunkText[] = "Backup Chunk";

// Gives the idle handler the signature UpdateFile takes; the pointer must be the ActiveOperation
// passed beside it.
void IdleAbort(void* operation) { OnActiveOperationIdle(operation); }

// The source of one database part: the caller's, stopped by a cancel.
struct PartSource {
    GetFileDataFunc getData = nullptr;
    void* user = nullptr;
    // Must be set before the first read: GetPartData uses it without a null check.
    ActiveOperation* operation = nullptr;
};

// Parts carry no offset. The caller's callback is read on from where the previous part stopped, so
// parts have to be written in order and one at a time.
bool GetPartData(char* buffer, int* length, int maximum, void* context) {
    auto* source = static_cast<PartSource*>(context);
    if (source->operation->cancelled) KD_THROW_MSG(xOperationAborted, "");
    return source->getData(buffer, length, maximum, source->user);
}

// A name field that is stored between dots of the name object.
void CheckNameField(const char* text) {
    // A dot inside a field would shift the ones after it: "a.b" would read back as two fields. A
    // slash would change the object's path, and null is refused as well.
    if (text == nullptr || strchr(text, '/') != nullptr || strchr(text, '.') != nullptr)
        KD_THROW(xInvalidFilename, "Invalid backup name field: %s", text ? text : "(null)");
}

bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

// Yields the owner's configGUID, or an empty string if there are no settings or they have no
// owner. StartUpdate and UpdateFile must get the same key, so the helper below asks for it once.
CStr VaultMachineKey(const BucketConfig* settings) {
    const GlobalConfig* service = settings ? settings->owner : nullptr;
    return service ? service->configGUID.Get() : CStr();
}

// --- databases and journals --------------------------------------------------

void KelvorDiskAdv::ReadBackupDatabase(const char* vault, int backupId, BackupDatabaseType type, OnFileDataFunc onData,
                                       void* user, int logId) {
    const CStr checked = CheckedVaultName(vault);
    const int count = GetBackupDatabaseBlockCount(checked, backupId);
    if (count == 0) KD_THROW_MSG(xMissingBackupVault, "Could not find backup vault database object");
    // With a count of 3, parts 0, 1 and 2 go to the same onData one after another. If part 1
    // fails, the caller has already received part 0 and must discard it.
    for (int part = 0; part < count; ++part) {
        const CStr name = BackupUtil::GetBackupDBObjectName(checked, backupId, type, part);
        // One operation and one log record for each part. With no list given, these operations
        // don't appear among the active ones.
        ActiveOperation operation(nullptr, OperationType::Read, name, clock_.get());
        const OperationStart startTime = OperationStartTime();
        int64_t bytes = 0;
        try {
            // Content as stored: database parts carry no cipher (see the header).
            bytes = NetworkReadObject(name, onData, nullptr, user);
        } catch (KDException& e) {
            LogOperationFailure(logId, OperationType::Read, name, 0, 0, startTime, e);
            KD_RETHROW(e);
        }
        LogOperationSuccess(logId, OperationType::Read, name, bytes, bytes, startTime);
    }
}

// Cuts the data into parts of at most kMaxBackupDatabasePart bytes: two and a half times that size
// gives parts 0 and 1 in full and part 2 with the rest. Returns the bytes sent, which may be fewer
// than size when parts go as updates. The arguments are checked inside the try block, so a refused
// call is logged as a failure too.
int64_t KelvorDiskAdv::WriteBackupDatabase(const char* vault, int backupId, int baseBackupId, BackupDatabaseType type,
                                           int64_t size, GetFileDataFunc getData, void* user, int logId) {
    // Listed, so that a cancel can reach it between parts.
    ActiveOperation operation(&activeOperations_, OperationType::Write, kDatabaseText, clock_.get());
    const OperationStart startTime = OperationStartTime();
    int64_t written = 0;
    try {
        const CStr checked = CheckedVaultName(vault);
        if (size < 0) KD_THROW_MSG(xAssertFailed, "size >= 0");
        if (size > 0 && getData == nullptr) KD_THROW_MSG(xAssertFailed, "getData != NULL");
        int64_t remaining = size;
        int part = 0;
        // The body runs once even for size 0, so an empty database still gets its part 0; a reader
        // that counts no parts reports the database as missing.
        do {
            // A database cut short must never pass for the newest version.
            if (operation.cancelled) KD_THROW_MSG(xOperationAborted, "");
            const int64_t partSize = std::min(remaining, kMaxBackupDatabasePart);
            written += WriteBackupDatabaseHelper(checked, backupId, baseBackupId, type, partSize, getData, part, user,
                                                 &operation);
            remaining -= partSize;
            ++part;
        } while (remaining > 0);
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::Write, kDatabaseText, size, written, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::Write, kDatabaseText, size, written, startTime);
    return written;
}

// Writes one part, as an update if there is a base backup, ShouldUpdate agrees and the server can
// start one, otherwise as a plain upload. Returns partSize for an upload and the bytes sent for an
// update. The vault name must already be checked.
int64_t KelvorDiskAdv::WriteBackupDatabaseHelper(const char* vault, int backupId, int baseBackupId,
                                                 BackupDatabaseType type, int64_t partSize, GetFileDataFunc getData,
                                                 int part, void* user, ActiveOperation* operation) {
    const CStr name = BackupUtil::GetBackupDBObjectName(vault, backupId, type, part);
    const CStr machineKey = VaultMachineKey(runningConfiguration_);
    bool update = baseBackupId >= 1 && ShouldUpdate(name, partSize);
    UpdateHashData updateData;
    if (update) {
        // The base is the part with the same number: part 2 of the new backup is compared with
        // part 2 of the base.
        const CStr base = BackupUtil::GetBackupDBObjectName(vault, baseBackupId, type, part);
        operation->SetProgress(0, partSize);
        operation->ChangeOpType(OperationType::StartUpdate);
        try {
            update = plusServerRequest_->StartUpdate(machineKey, base, &updateData, CopyProgress, operation);
        } catch (KDException& e) {
            // An update only saves traffic, so other failures fall back to the full upload, while
            // a cancel must end the call. A 404 is not logged, as the base may simply have fewer
            // parts than the new database.
            if (e.code == xOperationAborted) KD_RETHROW(e);
            update = false;
            if (e.httpStatus != 404 && kelvorDebugLevel > 2)
                ExternDebugPrintException(etWarning, e, "Database file update failed (falling back to normal upload)");
        }
        // Reached after success and after the fallback alike, so the operation doesn't stay marked
        // as StartUpdate.
        operation->ChangeOpType(OperationType::Write);
    }

    // StartUpdate has reported its own progress on this operation, so the count starts again at 0
    // for the transfer.
    operation->SetProgress(0, partSize);
    CStr headers;
    ServerResumeData resume;
    WriteSetupEncryption(keyManager_.HasEncryptionKey(), update, headers, operation,
                         update ? &updateData.GetCryptData() : nullptr, &resume, &keyManager_, GetMetadataPrefix());

    // The bytes go exactly as delivered: the cipher set up above is not
    // applied to database parts (stored vaults are read that way).
    PartSource source{getData, user, operation};
    if (!update) {
        storageRequest_->WriteFile(name, partSize, GetPartData, &source, false, headers, nullptr);
        return partSize;
    }
    operation->ChangeOpType(OperationType::WriteUpdate);
    CStr etag;
    int64_t sent = 0;
    bool changed = true;
    plusServerRequest_->UpdateFile(machineKey, name, &updateData, partSize, GetPartData, &source, IdleAbort, operation,
                                   headers, etag, !keyManager_.HasEncryptionKey(), &sent, changed);
    operation->ChangeOpType(OperationType::Write);
    // Without completion the part's object was not written.
    if (!changed) KD_THROW_MSG(xAssertFailed, "false");
    return sent;
}

// Deletes the extra blocks, then part 0, then the cleanup journal. A failure among the extra
// blocks throws before part 0 is touched, so a repeated call can finish the work.
void KelvorDiskAdv::DeleteBackupDatabase(const char* vault, int backupId, int logId) {
    const CStr checked = CheckedVaultName(vault);
    const CStr prefix = BackupUtil::GetBackupDBExtraBlocksObjectPrefix(checked, backupId, bdtDatabase);
    // The list is taken once, before the first delete, so the deletes don't disturb the walk.
    for (const VaultObject& object : ListVaultObjects(*storageRequest_, prefix, 0)) {
        if (kelvorDebugLevel > 4) ExternDebugPrint("Deleting Backup DB block file \"%s\"", object.name.c_str());
        ActiveOperation operation(nullptr, OperationType::DeleteFile, object.name.c_str(), clock_.get());
        const OperationStart startTime = OperationStartTime();
        try {
            storageRequest_->DeleteFile(object.name.c_str());
        } catch (KDException& e) {
            LogOperationFailure(logId, OperationType::DeleteFile, object.name.c_str(), 0, 0, startTime, e);
            KD_RETHROW(e);
        }
        LogOperationSuccess(logId, OperationType::DeleteFile, object.name.c_str(), 0, 0, startTime);
    }

    const CStr name = BackupUtil::GetBackupDBObjectName(checked, backupId, bdtDatabase, 0);
    ActiveOperation operation(nullptr, OperationType::DeleteFile, name, clock_.get());
    const OperationStart startTime = OperationStartTime();
    try {
        if (kelvorDebugLevel > 4) ExternDebugPrint("Deleting Backup DB file \"%s\"", name.GetString());
        storageRequest_->DeleteFile(name);
        // The inner try keeps a failed journal delete from being logged as a failure to delete the
        // database.
        try {
            storageRequest_->DeleteFile(BackupUtil::GetBackupDBObjectName(checked, backupId, bdtGCJournal, 0));
        } catch (KDException& e) {
            // A journal left behind is only listed again; the database is gone.
            if (e.code == xOperationAborted) KD_RETHROW(e);
            if (kelvorDebugLevel > 3) ExternDebugPrintException(etWarning, e, "Failed to delete cleanup journal");
        }
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::DeleteFile, name, 0, 0, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::DeleteFile, name, 0, 0, startTime);
}

// --- chunks -------------------------------------------------------------------

void KelvorDiskAdv::OnChunkFileDataRead(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* read = static_cast<ChunkFileReadData*>(context.userData);
    if (read->operation->cancelled) KD_THROW_MSG(xOperationAborted, "");
    // The context that arrives holds the ChunkFileReadData. The caller's callback must find its
    // own pointer there, hence the rebuilt copy with the same lengths.
    HTTPDataReceivedContext forward;
    forward.contentLength = context.contentLength;
    forward.totalLength = context.totalLength;
    forward.userData = read->user;
    read->onData(data, length, forward);
    // Reported after the callback, so a block on which the caller throws is not counted.
    read->operation->ReportProgress(length, context.totalLength);
}

// Passes the request for data on to the caller and counts the bytes it delivered; when the
// callback returns false, length is not read. The total was set by WriteChunkFile, so -1 is passed
// in its place.
bool KelvorDiskAdv::OnChunkFileDataWrite(char* buffer, int* length, int maximum, void* context) {
    auto* write = static_cast<ChunkFileWriteData*>(context);
    if (write->operation->cancelled) KD_THROW_MSG(xOperationAborted, "");
    const bool delivered = write->getData(buffer, length, maximum, write->user);
    if (delivered) write->operation->ReportProgress(*length, -1);
    return delivered;
}

// Reads one chunk through OnChunkFileDataRead, which needs the operation and the caller's callback
// together. The vault name is checked before the operation exists, so a bad name throws without a
// log record.
void KelvorDiskAdv::ReadChunkFile(const char* vault, int64_t chunkId, OnFileDataFunc onData, void* user, int logId) {
    const CStr name = BackupUtil::GetBackupChunkObjectName(CheckedVaultName(vault), chunkId);
    ActiveOperation operation(nullptr, OperationType::Read, kChunkText, clock_.get());
    ChunkFileReadData read{onData, user, &operation};
    const OperationStart startTime = OperationStartTime();
    int64_t bytes = 0;
    try {
        bytes = NetworkReadObject(name, OnChunkFileDataRead, nullptr, &read);
    } catch (KDException& e) {
        // The progress shows how far the transfer got; the byte count is still 0 here, because the
        // read never returned one.
        LogOperationFailure(logId, OperationType::Read, name, 0, operation.progress, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::Read, name, bytes, bytes, startTime);
}

// Writes a chunk as one object whose name follows from the vault and the id alone, so a second
// call with the same id goes to the same object.
void KelvorDiskAdv::WriteChunkFile(const char* vault, int64_t chunkId, int64_t size, GetFileDataFunc getData,
                                   void* user, int logId) {
    const CStr name = BackupUtil::GetBackupChunkObjectName(CheckedVaultName(vault), chunkId);
    ActiveOperation operation(nullptr, OperationType::Write, kChunkText, clock_.get());
    operation.SetProgress(0, size);
    // No extra headers: the engine encrypts chunk contents block by block.
    ChunkFileWriteData write{getData, user, &operation};
    const OperationStart startTime = OperationStartTime();
    try {
        storageRequest_->WriteFile(name, size, OnChunkFileDataWrite, &write, false, nullptr, nullptr);
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::Write, name, size, operation.progress, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::Write, name, size, size, startTime);
}

// Deletes the name built from the id, not a name found in a listing; the loop in
// DeleteEntireBackup has to allow for the difference.
void KelvorDiskAdv::DeleteChunkFile(const char* vault, int64_t chunkId, int logId) {
    const CStr name = BackupUtil::GetBackupChunkObjectName(CheckedVaultName(vault), chunkId);
    ActiveOperation operation(nullptr, OperationType::DeleteFile, name, clock_.get());
    const OperationStart startTime = OperationStartTime();
    try {
        storageRequest_->DeleteFile(name);
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::DeleteFile, name, 0, 0, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::DeleteFile, name, 0, 0, startTime);
}

// --- the vault as a whole ---------------------------------------------------------

void KelvorDiskAdv::WriteBackupInfo(const char* vault, const char* configGUID, const char* machineId,
                                    const char* computerName, int64_t timeStamp, const char* oldConfigGUID,
                                    const char* oldMachineId, const char* oldComputerName) {
    const CStr checked = CheckedVaultName(vault);
    CheckNameField(configGUID);
    CheckNameField(machineId);
    // The record is the name itself and the object stays empty, so a changed owner means a new
    // object and not new content.
    const CStr name = BackupUtil::GetBackupInfoObjectName(checked, configGUID, machineId,
                                                          computerName ? computerName : "", timeStamp);
    // Written before the old one is deleted: a failure in between leaves the vault with two info
    // objects, not with none.
    storageRequest_->UploadEmptyFile(name, false);
    // The old name can be built only from all three old fields; if one is missing, the call just
    // adds the new record.
    if (!Given(oldConfigGUID) || !Given(oldMachineId) || !Given(oldComputerName)) return;
    CheckNameField(oldConfigGUID);
    CheckNameField(oldMachineId);
    // Both names use the same timeStamp, so this finds the old object only if it was written with
    // that value.
    const CStr oldName =
        BackupUtil::GetBackupInfoObjectName(checked, oldConfigGUID, oldMachineId, oldComputerName, timeStamp);
    // Unchanged owner: the old name is the one just written.
    if (oldName.Compare(name) != 0) storageRequest_->DeleteFile(oldName);
}

// Removes databases, chunks and the info object in that order. A cancel or failure on the way
// leaves the info object in place, so the vault can still be recognised and the deletion repeated.
// This operation is the listed one; the single deletes run under unlisted operations of their own,
// which is why the cancel is checked between them.
void KelvorDiskAdv::DeleteEntireBackup(const char* vault, int logId) {
    const CStr checked = CheckedVaultName(vault);
    ActiveOperation operation(&activeOperations_, OperationType::DeleteVault, checked, clock_.get());
    auto checkCancel = [&operation] {
        if (operation.cancelled) KD_THROW_MSG(xOperationAborted, "");
    };
    try {
        VaultListPtr<BackupDatabaseList> databases(GetBackupDatabases(checked));
        for (BackupDatabaseInfo* info : databases->Walk()) {
            checkCancel();
            DeleteBackupDatabase(checked, info->backupId, logId);
        }
        // A listed name that is not the canonical name of its id ("CHUNKS/42")
        // survives the delete of its id and would be listed forever.
        std::set<int64_t> deleted;
        // Lists a batch, deletes it and lists again from the start, since deleted chunks drop out
        // by themselves. The loop ends when a listing comes back empty.
        for (;;) {
            checkCancel();
            VaultListPtr<ChunkFileList> chunks(GetChunkFileList(checked, kChunkDeleteBatch));
            if (chunks->Count() == 0) break;
            // Becomes true as soon as the batch holds an id not yet deleted.
            bool progress = false;
            for (ChunkFileInfo* chunk : chunks->Walk()) {
                checkCancel();
                // The set lasts across batches. An id that turns up again is skipped, because
                // deleting it once more would aim at the same canonical name.
                if (!deleted.insert(chunk->chunkId).second) continue;
                progress = true;
                DeleteChunkFile(checked, chunk->chunkId, logId);
            }
            // A batch made up only of ids already deleted would come back unchanged each time, so
            // the loop stops with an error here, before the info object is removed.
            if (!progress) KD_THROW(xFileDeleteFailed, "Backup vault chunks remain after deletion: %s", vault);
        }
        std::unique_ptr<BackupVaultInfo> info(GetBackupVaultInfo(checked));
        // No info object is not an error: an earlier run may have removed it already.
        if (info) {
            // The name is put together from the fields that were read, so each of them, the time
            // stamp included, has to match for the delete to reach the object.
            const CStr name = BackupUtil::GetBackupInfoObjectName(info->vaultGUID, info->configGUID, info->machineId,
                                                                  info->computerName, info->timeStamp);
            if (kelvorDebugLevel > 4) ExternDebugPrint("Deleting Backup Info file %s", name.GetString());
            storageRequest_->DeleteFile(name);
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

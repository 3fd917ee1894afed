/*
 * Keeps the state through which one thread works on a vault operation while another reports or
 * cancels it. The worker points the base class at its counters and moves between phases, and a
 * report reads them through virtual getters, so runs and restores mix in chunk manager counters by
 * overriding the total. Cancelling sets the base flag first and then stops or wakes what the
 * worker may be waiting in. The report string methods give JSON members without outer braces, the
 * form BuildBackupEventReport expects for its result text.
 */
#include "blockbackup/BackupOperation.h"

#include <algorithm>
#include <cstring>

#include "backup/RestoreFileList.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/ChunkManager.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/OperationReport.h"
#include "network/JsonText.h"

// --- the base ----------------------------------------------------------------

BackupOperation::BackupOperation(OperationType type, std::shared_ptr<KDClock> clock)
    : clock_(clock ? std::move(clock) : KDClock::System()),
      type_(type),
      operationId_(static_cast<int32_t>(ActiveOperation::AllocateOperationID())),
      startTime_(static_cast<int64_t>(clock_->WallTime())) {}

// The three stores are atomic one by one, not together; a reader that needs type, id and start
// time of the same phase must be kept out by a lock. Progress pointers are left as they were, so a
// phase with other counters has to set them itself.
void BackupOperation::ChangeOpType(OperationType type) {
    type_.store(type);
    operationId_.store(static_cast<int32_t>(ActiveOperation::AllocateOperationID()));
    startTime_.store(Now());
}

void BackupOperation::SetProgressPointers(std::atomic<int64_t>* progress, std::atomic<int64_t>* maximum) {
    progress_.store(progress);
    maximum_.store(maximum);
}

// The pointer is loaded once, so clearing it between the test and the read cannot lead to a null
// access. The value is not limited to the maximum, because overrides add to it.
int64_t BackupOperation::ProgressValue() const {
    std::atomic<int64_t>* progress = progress_.load();
    return progress ? progress->load() : 0;
}

int64_t BackupOperation::GetMaxProgress() {
    std::atomic<int64_t>* maximum = maximum_.load();
    return maximum ? maximum->load() : 0;
}

// With a maximum of 100, progress 120 answers 100 and progress 70 answers 70; progress -5 answers
// 0. Without a maximum there is no upper limit.
int64_t BackupOperation::GetTotalProgress() {
    std::atomic<int64_t>* progress = progress_.load();
    if (!progress) return 0;
    const int64_t value = progress->load();
    std::atomic<int64_t>* maximum = maximum_.load();
    if (maximum && maximum->load() < value) return maximum->load();
    return value < 0 ? 0 : value;
}

uint32_t BackupOperation::GetElapsedTime() { return static_cast<uint32_t>(Now() - startTime_.load()); }

// Gives two members without braces, so the text can be passed as the result text of an event
// report.
CStr BackupOperation::GetErrorString(const KDException& e) {
    return CStr::FormatStatic("\"error_code\":\"%s\",\"error_details\":\"%s\"",
                              JsonEscape(KDExceptionCodeName(e.code)).GetString(),
                              JsonEscape(e.message.GetString()).GetString());
}

void BackupOperation::GetOperationReport(OperationReport* report) {
    // The getters are virtual, so a derived class changes this entry by overriding them and need
    // not build its own.
    report->AddEntry(GetType(), GetOperationID(), GetPathName().GetString(), GetMaxProgress(),
                     static_cast<int32_t>(GetElapsedTime()), GetTotalProgress());
}

// --- backup runs -------------------------------------------------------------

BackupOperationRunBackup::BackupOperationRunBackup(std::unique_ptr<BackupJobConfig> job, std::shared_ptr<KDClock> clock,
                                                   OperationType type)
    : BackupOperation(type, std::move(clock)),
      job_(std::move(job)),
      uploadOperationId_(static_cast<int32_t>(ActiveOperation::AllocateOperationID())) {}

// The reason is stored before the semaphore is posted, so a waiter woken by the post already finds
// aorCanceled. Without a chunk manager the flag, reason and post still take effect.
void BackupOperationRunBackup::CancelOperation() {
    BackupOperation::CancelOperation();
    if (ChunkManager* chunks = chunkManager_.load()) chunks->StartAbortUploads();
    abortReason_.store(aorCanceled);
    semaphore_.Post();
}

// New data counts as done only once uploaded: progress 100 with 50 new and 30 uploaded gives 100 +
// 30 - 50 = 80. In other phases the limited value of the base applies.
int64_t BackupOperationRunBackup::GetTotalProgress() {
    ChunkManager* chunks = chunkManager_.load();
    if (GetType() == OperationType::BlockBackup && chunks)
        return ProgressValue() + static_cast<int64_t>(chunks->GetUploadCounter()) -
               static_cast<int64_t>(chunks->GetNewDataCounter());
    return BackupOperation::GetTotalProgress();
}

// A run without a job gives "()".
CStr BackupOperationRunBackup::GetPathName() {
    return CStr::FormatStatic("(%s)", job_ ? job_->jobName.Get().GetString() : "");
}

// The upload entry keeps the id drawn in the constructor, so it stays the same entry when
// ChangeOpType renews the main id. Its elapsed time is still that of the current phase.
void BackupOperationRunBackup::GetOperationReport(OperationReport* report) {
    BackupOperation::GetOperationReport(report);
    ChunkManager* chunks = chunkManager_.load();
    if (!chunks) return;
    const auto uploaded = static_cast<int64_t>(chunks->GetUploadCounter());
    const int64_t total = uploadTotal.load();
    if (uploaded > 0 && total > 0)
        report->AddEntry(OperationType::BlockBackupUpload, uploadOperationId_, "", total,
                         static_cast<int32_t>(GetElapsedTime()), uploaded);
}

CStr BackupOperationRunBackup::GetReportString() const {
    return CStr::FormatStatic(
        "\"total_file_count\":%d,\"raw_backup_size\":%ld,\"raw_upload_size\":%ld,\"compressed_upload_size\":%ld,"
        "\"updated_file_count\":%d,\"removed_file_count\":%d,\"backup_db_size\":%ld,\"error_count\":%d",
        totalFileCount, rawBackupSize, rawUploadSize.load(), compressedUploadSize, updatedFileCount, removedFileCount,
        backupDbSize, errorCount);
}

// --- collection and validation -------------------------------------------------

CStr BackupOperationGarbageCollection::GetReportString() const {
    // totalNewChunks is a 32-bit value and is widened by hand, because a variadic argument is not
    // converted to fit its format.
    return CStr::FormatStatic(
        "\"total_instructions\":%ld,\"total_new_chunks\":%ld,\"chunks_to_delete\":%ld,\"chunks_deleted\":%ld,"
        "\"is_optimization\":%d",
        totalInstructions.load(), static_cast<int64_t>(totalNewChunks), chunksToDelete.load(), chunksDeleted.load(),
        optimization ? 1 : 0);
}

// Shares no key with GetReportString2, so the two texts can be told apart by their members.
CStr BackupOperationCleanupChunkValidation::GetReportString1() const {
    return CStr::FormatStatic(
        "\"cleanup_chunk_count\":%ld,\"missing_chunk_count\":%ld,\"missing_block_count\":%ld,"
        "\"missing_file_count\":%ld",
        cleanupChunkCount, missingChunkCount, missingBlockCount, missingFileCount);
}

CStr BackupOperationCleanupChunkValidation::GetReportString2() const {
    return CStr::FormatStatic("\"matching_block_count\":%ld,\"saved_file_count\":%ld,\"unrestorable_file_count\":%ld",
                              matchingBlockCount, savedFileCount, unrestorableFileCount);
}

// --- restores ------------------------------------------------------------------

BackupOperationRestore::BackupOperationRestore(std::unique_ptr<RestoreFileList> files, std::shared_ptr<KDClock> clock)
    : BackupOperation(OperationType::Restore, std::move(clock)), files_(std::move(files)) {
    // The counters are members of this object, so they live as long as the pointers the base keeps
    // to them.
    SetProgressPointers(&progressValue, &progressMaximum);
}

// Defined here because the header only declares RestoreFileList, and the unique_ptr needs the
// complete type to delete it.
BackupOperationRestore::~BackupOperationRestore() = default;

// A cancel that comes before SetChunkManager leaves only the flag, so the worker has to check
// IsCancelled itself.
void BackupOperationRestore::CancelOperation() {
    BackupOperation::CancelOperation();
    if (ChunkManager* chunks = chunkManager_.load()) chunks->StartAbortDownloads();
}

// Not limited to the maximum, unlike the base: progress 400 with 250 downloaded gives 650, and 400
// without a chunk manager.
int64_t BackupOperationRestore::GetTotalProgress() {
    ChunkManager* chunks = chunkManager_.load();
    return ProgressValue() + (chunks ? static_cast<int64_t>(chunks->GetDownloadCounter()) : 0);
}

CStr BackupOperationRestore::GetReportString() const {
    return CStr::FormatStatic(
        "\"items_to_restore\":%d,\"items_restored\":%d,\"total_restore_size\":%ld,\"error_count\":%d",
        files_ ? files_->Count() : 0, itemsRestored, totalRestoreSize, errorCount);
}

// The chunk manager is published before the cursor loads its first block, so a cancel can already
// stop that download. The reader keeps a plain pointer to it, so the chunk manager must outlive
// the cursor's reads. With null chunks the reader stays empty.
void BackupOperationRestore::InitCurrentRestore(ChunkManager* chunks, ActiveFile* file, FileReassemblyList* entries) {
    SetChunkManager(chunks);
    RestoreCursor::BlockReader reader;
    if (chunks)
        reader = [chunks](const FileReassemblyInfo& block) {
            return chunks->ReadBlockData(block.chunkID, block.chunkOffset, block.size, block.hash);
        };
    cursor_.Init(std::move(reader), file, entries);
}

// --- database checks -------------------------------------------------------------

void BackupOperationVerifiyBackupDB::CancelOperation() {
    // The flag goes up before the interrupt, so a worker whose check is broken off can tell a
    // cancel from a database failure by IsCancelled.
    BackupOperation::CancelOperation();
    if (BackupDB* db = database_.load()) db->Interrupt();
}

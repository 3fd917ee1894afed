/*
 * Serves one entry's stored stream from the cursor: bytes before the data offset go out as
 * metadata, the rest as file data. QueryBulkMetadata takes off the head, ReadBulkMetadata goes on
 * from there and ReadFileData skips what metadata is left, so calls must come in that order.
 * Key/value attributes come from the row and leave the cursor where it is.
 */
#include "blockbackup/RestoreStreamSource.h"

#include <algorithm>

#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/RestoreCursor.h"
#include "foundation/KDException.h"

RestoreStreamSource::RestoreStreamSource(BackupOperationRestore& op, const ActiveFile& file)
    : RestoreStreamSource(op, op.Cursor(), file) {}

void RestoreStreamSource::QueryBulkMetadata(PlatformVersion& platform, int64_t& length) {
    platform = static_cast<PlatformVersion>(0);
    length = 0;
    if (file_.dataOffset <= 1) return;
    signed char head = 0;
    signed char version = 0;
    if (cursor_.ReadNext(reinterpret_cast<char*>(&head), 1) != 1) return;
    if (cursor_.ReadNext(reinterpret_cast<char*>(&version), 1) != 1) return;
    // The two bytes just read count towards head: with dataOffset 100 and head 4, two more are
    // skipped and length becomes 96.
    if (head > 2) cursor_.Advance(head - 2, true);
    length = file_.dataOffset - head;
    platform = static_cast<PlatformVersion>(version);
}

int RestoreStreamSource::ReadBulkMetadata(char* buffer, int capacity) {
    const int64_t left = file_.dataOffset - cursor_.Consumed();
    if (left <= 0) return 0;
    return cursor_.ReadNext(buffer, static_cast<int>(std::min<int64_t>(capacity, left)));
}

void RestoreStreamSource::QueryFileData(int64_t& length) { length = file_.size - file_.dataOffset; }

int RestoreStreamSource::ReadFileData(char* buffer, int capacity) {
    if (op_.IsCancelled()) KD_THROW_MSG(xOperationAborted, "Operation aborted");
    // Positive while metadata is unread: at offset 100 with 4 consumed, 96 bytes are skipped
    // first.
    const int64_t before = file_.dataOffset - cursor_.Consumed();
    if (before > 0) cursor_.Advance(before, true);
    return cursor_.ReadNext(buffer, capacity);
}

CStr RestoreStreamSource::ReadKVMetadata(const char* key) {
    const char* value = file_.kvMetadata.GetKV(key);
    return CStr(value ? value : "");
}

void StoredAttributes::QueryBulkMetadata(PlatformVersion& platform, int64_t& length) {
    platform = static_cast<PlatformVersion>(0);
    length = 0;
}

CStr StoredAttributes::ReadKVMetadata(const char* key) {
    const char* value = kv_.GetKV(key);
    return CStr(value ? value : "");
}

#include "backup/AsyncBackupEnumerator.h"

#include <cstring>

#include "backup/BackupDirectorySearch.h"
#include "configuration/BackupDirectoryConfig.h"
#include "foundation/KFoundFile.h"
#include "foundation/KMimeTypes.h"
#include "foundation/KelvorHashFunctions.h"

AsyncBackupEnumerator::AsyncBackupEnumerator(std::unique_ptr<BackupDirectoryConfig> config, bool countTypes)
    : AsyncThread("AsyncBackupEnumerator"),
      config_(std::move(config)),
      countTypes_(countTypes),
      types_(IStringHash, IStringCompare) {}

AsyncBackupEnumerator::~AsyncBackupEnumerator() {
    ShutdownAndWait();
    std::lock_guard<std::mutex> guard(typesLock_);
    types_.Clear(true);
}

void AsyncBackupEnumerator::ExecuteAsyncThread() {
    struct MarkFinished {
        std::atomic<bool>& flag;
        ~MarkFinished() { flag.store(true); }
    } mark{finished_};
    BackupDirectorySearch search(config_.get(), false);
    search.EnumerateFiles(this, false, config_->directoryName.value, false, false, false, false);
}

void AsyncBackupEnumerator::OnFile(const char* /*directory*/, KFoundFile* entry, BackupFileIncludeState state,
                                   bool& abort) {
    if (ShutdownRequested()) {
        abort = true;
        return;
    }
    filesSeen_.fetch_add(1, std::memory_order_relaxed);
    if (state == bfiIncluded) {
        includedCount_.fetch_add(1, std::memory_order_relaxed);
        includedBytes_.fetch_add(entry->fileSize, std::memory_order_relaxed);
    } else {
        excludedCount_.fetch_add(1, std::memory_order_relaxed);
        excludedBytes_.fetch_add(entry->fileSize, std::memory_order_relaxed);
    }
    if (!countTypes_ || (state != bfiIncluded && state != bfiTypeExcluded)) return;
    std::lock_guard<std::mutex> guard(typesLock_);
    CountTypeLocked(entry->fileName, entry->fileSize);
}

void AsyncBackupEnumerator::OnDirectory(const char* /*directory*/, KFoundFile* /*entry*/,
                                        BackupFileIncludeState /*state*/, bool& abort) {
    if (ShutdownRequested()) abort = true;
}

FileTypeCounts* AsyncBackupEnumerator::RecordLocked(const char* key, bool& created) {
    FileTypeCounts* record = types_.Lookup(key);
    created = record == nullptr;
    if (created) {
        record = new FileTypeCounts(key);
        types_.Insert(record);
    }
    return record;
}

void AsyncBackupEnumerator::CountTypeLocked(const char* name, int64_t size) {
    const char* dot = std::strrchr(name, '.');
    const CStr extension(dot ? dot : "");
    const int group = GetFileGroupForFile(extension);
    const CStr groupKey = FileTypeCounts::GetKeyForGroup(group);

    CStr key;
    extension.GetLeft(FileTypeCounts::kNameSize - 1, key);
    key.MakeLower();
    bool created = false;
    FileTypeCounts* record = RecordLocked(key, created);
    if (created) {
        record->count = 1;
        record->totalSize = size;
        record->checkState = config_->fileList.strings.Contains(groupKey) ? ftcsCheckedByGroup : ftcsUnchecked;
    } else {
        ++record->count;
        record->totalSize += size;
    }
    if (group == FileGroupOther) return;

    FileTypeCounts* groupRecord = RecordLocked(groupKey, created);
    if (created) {
        groupRecord->count = 1;
        groupRecord->totalSize = size;
    } else {
        ++groupRecord->count;
        groupRecord->totalSize += size;
    }
    if (!groupRecord->subEntries.Contains(extension)) groupRecord->subEntries.Append(extension);
}

void AsyncBackupEnumerator::EnumerateFileTypes(TypeCallback callback, void* context) const {
    std::lock_guard<std::mutex> guard(typesLock_);
    for (TypeTable::KelvorHashWalker walk(types_); const FileTypeCounts* record = walk.Current(); walk.Advance()) {
        if (!callback(record, context)) {
            walk.Cancel();
            return;
        }
    }
}

/*
 * Walks one backup folder on a background thread and keeps running totals that other threads can
 * read meanwhile. BackupDirectorySearch hands OnFile a file with its include state; that raises
 * the atomic counters at once and, through CountType, the records in counting_. Publish then
 * copies what changed into types_ under typesLock_, and EnumerateFileTypes reads only types_. The
 * type records can therefore lag behind the counters until the next publish.
 */
#include "backup/AsyncBackupEnumerator.h"

#include <cctype>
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
      counting_(IStringHash, IStringCompare),
      types_(IStringHash, IStringCompare) {}

AsyncBackupEnumerator::~AsyncBackupEnumerator() {
    // The thread must be joined before anything is torn down, since the walk uses config_ and both
    // tables. After that counting_ has no other user and needs no lock.
    ShutdownAndWait();
    counting_.Clear(true);
    std::lock_guard<std::mutex> guard(typesLock_);
    types_.Clear(true);
}

void AsyncBackupEnumerator::ExecuteAsyncThread() {
    // Declared first so that it is destroyed last: finished_ is set after the final Publish and
    // after the search is gone, and also when an exception leaves the function.
    struct MarkFinished {
        std::atomic<bool>& flag;
        ~MarkFinished() { flag.store(true); }
    } mark{finished_};
    BackupDirectorySearch search(config_.get(), false, BackupDirectorySearch::ServiceOf(config_.get()));
    search.EnumerateFiles(this, false, config_->directoryName.value, false, false, false, false);
    Publish();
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
    // A file left out by name, by wildcard or under include type 3 or 4 gets no type record,
    // though it is in the excluded totals.
    if (countTypes_ && (state == bfiIncluded || state == bfiTypeExcluded)) CountType(entry->fileName, entry->fileSize);
    if (++sincePublish_ >= kPublishEvery) Publish();
}

void AsyncBackupEnumerator::OnDirectory(const char* /*directory*/, KFoundFile* /*entry*/,
                                        BackupFileIncludeState /*state*/, bool& abort) {
    if (ShutdownRequested()) abort = true;
    if (sincePublish_ > 0) Publish();
}

void AsyncBackupEnumerator::Publish() {
    sincePublish_ = 0;
    std::lock_guard<std::mutex> guard(typesLock_);
    for (TypeTable::KelvorHashWalker walk(counting_); const FileTypeCounts* own = walk.Current(); walk.Advance()) {
        bool created = false;
        FileTypeCounts* shown = Record(types_, own->name, created);
        // The count rises with every change to a record, so an equal count means there is nothing
        // to copy.
        if (!created && shown->count == own->count) continue;
        shown->count = own->count;
        shown->totalSize = own->totalSize;
        shown->checkState = own->checkState;
        // Members are only ever appended to the walk's own record, so the published list is its
        // beginning and just the tail is missing: with 1 shown and 3 own, members 1 and 2 are
        // copied.
        for (int i = shown->subEntries.Count(); i < own->subEntries.Count(); ++i)
            shown->subEntries.Append(*own->subEntries.GetAt(i));
    }
    publishedFilesSeen_.store(filesSeen_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

FileTypeCounts* AsyncBackupEnumerator::Record(TypeTable& table, const char* key, bool& created) {
    FileTypeCounts* record = table.Lookup(key);
    created = record == nullptr;
    if (created) {
        record = new FileTypeCounts(key);
        table.Insert(record);
    }
    return record;
}

// Runs for every file, so it builds its keys on the stack: no string of the
// shared allocator per file.
void AsyncBackupEnumerator::CountType(const char* name, int64_t size) {
    const char* dot = std::strrchr(name, '.');
    const char* extension = dot ? dot : "";
    const int group = GetFileGroupForFile(extension);
    char groupKey[FileTypeCounts::kNameSize];
    FileTypeCounts::GetKeyForGroup(group, groupKey);

    char key[FileTypeCounts::kNameSize];
    size_t length = 0;
    for (; extension[length] && length < sizeof key - 1; ++length)
        key[length] = static_cast<char>(std::tolower(static_cast<unsigned char>(extension[length])));
    key[length] = 0;
    bool created = false;
    FileTypeCounts* record = Record(counting_, key, created);
    if (created) {
        record->count = 1;
        record->totalSize = size;
        record->checkState = config_->fileList.strings.Contains(groupKey) ? ftcsCheckedByGroup : ftcsUnchecked;
    } else {
        ++record->count;
        record->totalSize += size;
    }
    if (group == FileGroupOther) return;

    // The same file is counted a second time here, so the totals of extension and group records
    // must not be added together.
    FileTypeCounts* groupRecord = Record(counting_, groupKey, created);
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

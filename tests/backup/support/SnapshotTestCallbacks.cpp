/*
 * Records a backup's callbacks and replays the stored result to a restore. The recorder logs a
 * call and, where it carries content, also adds it to the entry, so tests can check both the call
 * order and the final bytes. The replayer logs each request and serves bulk and file data through
 * separate positions that move forward only, so one replayer is good for one pass.
 */
#include "tests/backup/support/SnapshotTestCallbacks.h"

#include <algorithm>
#include <cstring>

// With duplicate keys the first pair received wins; an absent key looks the same as an empty
// value.
std::string StoredEntry::Value(const std::string& key) const {
    for (const auto& [k, v] : kv)
        if (k == key) return v;
    return {};
}

void RecordingBackupCallback::StartBulkMetadataBackup(PlatformVersion platform) {
    calls.push_back({"startBulk", {}, {}, 0, 0});
    // Set here rather than on the first bytes, so that an empty bulk stream still differs from
    // none.
    entry.hasBulk = true;
    entry.platform = platform;
}

void RecordingBackupCallback::WriteBulkMetadata(const char* data, int length) {
    calls.push_back({"bulk", {}, std::string(data, static_cast<size_t>(length)), length, 0});
    entry.bulk.append(data, static_cast<size_t>(length));
}

void RecordingBackupCallback::StartFileBackup() { calls.push_back({"startFile", {}, {}, 0, 0}); }

void RecordingBackupCallback::WriteFileData(const char* data, int length, int64_t remaining) {
    // The bytes field stays empty; the content goes to entry.data alone.
    calls.push_back({"data", {}, {}, length, remaining});
    entry.data.append(data, static_cast<size_t>(length));
}

void RecordingBackupCallback::WriteKVMetadata(const char* key, const char* value) {
    calls.push_back({"kv", key, value, 0, 0});
    entry.kv.emplace_back(key, value);
}

void ReplayingRestoreCallback::QueryBulkMetadata(PlatformVersion& platform, int64_t& length) {
    reads.push_back("queryBulk");
    // Without bulk metadata both outputs keep the caller's values, whatever announcedBulk says.
    if (!entry_.hasBulk) return;
    platform = entry_.platform;
    length = announcedBulk >= 0 ? announcedBulk : static_cast<int64_t>(entry_.bulk.size());
}

namespace {

// The next bytes of source from pos, at most capacity; pos moves past them.
int Serve(const std::string& source, size_t& pos, char* buffer, int capacity) {
    // A negative capacity counts as 0. Ten bytes read with capacity 4 come as 4, 4, 2 and then 0,
    // which marks the end.
    const size_t n = std::min(source.size() - pos, static_cast<size_t>(std::max(capacity, 0)));
    memcpy(buffer, source.data() + pos, n);
    pos += n;
    return static_cast<int>(n);
}

}  // namespace

int ReplayingRestoreCallback::ReadBulkMetadata(char* buffer, int capacity) {
    reads.push_back("bulk");
    return Serve(entry_.bulk, bulkPos_, buffer, capacity);
}

void ReplayingRestoreCallback::QueryFileData(int64_t& length) {
    reads.push_back("queryData");
    // An announced 0 counts as set; ReadFileData ignores the announcement and goes by the stored
    // bytes.
    length = announcedData >= 0 ? announcedData : static_cast<int64_t>(entry_.data.size());
}

int ReplayingRestoreCallback::ReadFileData(char* buffer, int capacity) {
    reads.push_back("data");
    return Serve(entry_.data, dataPos_, buffer, capacity);
}

CStr ReplayingRestoreCallback::ReadKVMetadata(const char* key) {
    reads.push_back(std::string("kv:") + key);
    return CStr(entry_.Value(key).c_str());
}

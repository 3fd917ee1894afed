#pragma once
// The two ends of one entry's stream for tests: RecordingBackupCallback keeps
// every call of a backup in order and the entry as the block engine would
// store it; ReplayingRestoreCallback hands a stored entry back to a restore.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backup/IBackupCallback.h"
#include "backup/IRestoreCallback.h"

// One entry as stored: key/value pairs in the order received, the bulk
// metadata with its platform, and the data.
struct StoredEntry {
    std::vector<std::pair<std::string, std::string>> kv;
    bool hasBulk = false;
    PlatformVersion platform = PlatformVersionLinux;
    std::string bulk;
    std::string data;

    // The value of key, or "" when absent.
    std::string Value(const std::string& key) const;
};

// One callback call: "kv", "startBulk", "bulk", "startFile" or "data".
struct BackupCall {
    std::string kind;
    std::string key;        // kv: the key
    std::string bytes;      // kv: the value; bulk: the bytes; data: empty (see length)
    int length = 0;         // bulk and data: the length passed
    int64_t remaining = 0;  // data: the remaining count passed
};

class RecordingBackupCallback : public IBackupCallback {
public:
    void StartBulkMetadataBackup(PlatformVersion platform) override;
    void WriteBulkMetadata(const char* data, int length) override;
    void StartFileBackup() override;
    void WriteFileData(const char* data, int length, int64_t remaining) override;
    void WriteKVMetadata(const char* key, const char* value) override;

    std::vector<BackupCall> calls;  // every call in order
    StoredEntry entry;              // what the calls stored
};

// Replays a stored entry. announcedData (when set) is what QueryFileData
// reports instead of the data's real length, so a test can offer more data
// than announced.
class ReplayingRestoreCallback : public IRestoreCallback {
public:
    explicit ReplayingRestoreCallback(StoredEntry entry) : entry_(std::move(entry)) {}

    void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) override;
    int ReadBulkMetadata(char* buffer, int capacity) override;
    void QueryFileData(int64_t& length) override;
    int ReadFileData(char* buffer, int capacity) override;
    CStr ReadKVMetadata(const char* key) override;

    int64_t announcedData = -1;      // -1: the data's length
    int64_t announcedBulk = -1;      // -1: the bulk metadata's length
    std::vector<std::string> reads;  // "bulk", "data" and "kv:<key>" in call order

private:
    StoredEntry entry_;
    size_t bulkPos_ = 0;  // bulk bytes handed out
    size_t dataPos_ = 0;  // data bytes handed out
};

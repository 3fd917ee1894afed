#pragma once
// AsyncBackupEnumerator: counts the files of one backup folder on its own
// thread ("AsyncBackupEnumerator"): every file seen, the included ones and
// their bytes, the excluded ones and theirs, and, when asked, one record per
// extension and per file-type group ("GROUP-%d") of the files that are
// included or excluded only by their type.
//
// A record of an extension is named by the extension from the last "." (at
// most 19 bytes, lower case; no dot is the empty extension) and counts every
// spelling of it; a group's record lists the spellings it met as its members,
// each distinct text once, in the order seen. An extension's record starts
// checked by group (2) when "fileList" holds its group's key, else unchecked.
//
// The thread counts into records only it touches and publishes them, with the
// files seen so far, at every folder, every kPublishEvery files and at the
// end; readers see the published records, so a reader never waits for the
// walk and the walk takes the readers' lock only to publish.
//
// Ownership: owns its copy of the folder settings and both sets of records.
// Thread safety: the counters are atomics any thread may read; the published
// records sit behind typesLock_, which EnumerateFileTypes holds for its whole
// walk (the callback must not call back into the enumerator). The destructor
// stops and joins the thread.
// Failures: nothing is raised; a folder that cannot be listed counts nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "backup/BackupSearchFileFinder.h"
#include "backup/FileTypeCounts.h"
#include "foundation/AsyncThread.h"
#include "foundation/KelvorHash.h"

class BackupDirectoryConfig;

class AsyncBackupEnumerator : public AsyncThread, public BackupSearchFileFinder {
public:
    // Called for every record; false stops the walk.
    using TypeCallback = bool (*)(const FileTypeCounts* record, void* context);

    // Takes ownership of config, which must hold the job's owner pointer when
    // its "fileList" should mark records checked by group.
    AsyncBackupEnumerator(std::unique_ptr<BackupDirectoryConfig> config, bool countTypes);
    ~AsyncBackupEnumerator() override;

    static constexpr int64_t kPublishEvery = 1024;

    // Files seen when the records were last published.
    int64_t FilesSeen() const { return publishedFilesSeen_.load(std::memory_order_relaxed); }
    int64_t IncludedCount() const { return includedCount_.load(std::memory_order_relaxed); }
    int64_t IncludedBytes() const { return includedBytes_.load(std::memory_order_relaxed); }
    int64_t ExcludedCount() const { return excludedCount_.load(std::memory_order_relaxed); }
    int64_t ExcludedBytes() const { return excludedBytes_.load(std::memory_order_relaxed); }
    // True once the walk has ended, whether it finished or was stopped.
    bool Finished() const { return finished_.load(); }

    // Every record in table order (bucket, then insertion).
    void EnumerateFileTypes(TypeCallback callback, void* context) const;

    // The walk's receiver.
    void OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;

protected:
    void ExecuteAsyncThread() override;

private:
    using TypeTable = KelvorHash<FileTypeCounts, const char*, const char*, 100, KNullMutex, 0>;

    // On the walking thread only.
    void CountType(const char* name, int64_t size);
    void Publish();
    // The record of key in table, made when missing.
    static FileTypeCounts* Record(TypeTable& table, const char* key, bool& created);

    std::unique_ptr<BackupDirectoryConfig> config_;  // the folder walked; constant while the thread runs
    const bool countTypes_;                          // keep type records
    std::atomic<int64_t> filesSeen_{0};              // every file reported
    std::atomic<int64_t> publishedFilesSeen_{0};     // filesSeen_ at the last publish
    std::atomic<int64_t> includedCount_{0};          // files of state 0
    std::atomic<int64_t> includedBytes_{0};
    std::atomic<int64_t> excludedCount_{0};  // files of any other state
    std::atomic<int64_t> excludedBytes_{0};
    std::atomic<bool> finished_{false};  // the walk has ended
    TypeTable counting_;                 // the walk's own records by name, letter case ignored; owned
    int64_t sincePublish_ = 0;           // files counted since the last publish; the walk's own
    mutable std::mutex typesLock_;       // guards types_ and the records in it
    TypeTable types_;                    // the published records; owned
};

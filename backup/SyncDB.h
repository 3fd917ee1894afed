#pragma once
// SyncDB: the database ".sync.db" that each sync folder keeps in itself. Per
// local path it remembers the modification time and size the item had when
// both sides last agreed, which is what tells a local change from a remote
// one. It also records excluded paths, paths whose transfer is under way and
// a few named values.
//
// Rows are marked and swept: every run takes job ids one above the largest
// stored ones (modulo 10000), stamps each row it writes, renews or confirms,
// and at its end deletes the rows below its scope that carry another id.
// "Below a directory" is an exact prefix test (the path followed by '/')
// under the folder's collation, never a LIKE pattern, so "a_b" never reaches
// into "aXb" and "Docs" never into "docs" on a case-sensitive folder.
//
// The file lies in the user's folder and is opened by root: it is opened
// without following a link and refused when it has a second name (a hard
// link), and companion files that are links or have a second name are
// removed before the open.
//
// Ownership: owns its connection (BaseDB); SyncDBFileInfo is the caller's.
// Thread safety: every operation takes the database's own recursive lock.
// Failures: an open fails with code 84 (the BaseDB message) for a file that
// is not a database, a link, a file with a second name, a directory or
// read-only, and with code 90
// "oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION" for a schema version
// it cannot upgrade. A failing operation is tried 16 times, with a growing
// random pause between attempts, before its KDException leaves it.
//
// Times are stored as 32-bit signed seconds, as the file layout has them:
// times after 2038 do not survive, and edits within one second are not told
// apart by the time (the size is stored beside it for that).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "diskcore/BaseDB.h"
#include "foundation/CStr.h"

class KDClock;

// One files row as the decision rules read it.
struct SyncDBFileInfo {
    int64_t lastModified = 0;  // read back from the 32-bit column
    int64_t fileSize = 0;
};

class SyncDB : public BaseDB {
public:
    static constexpr int CurrentSchemaVersion = 6;
    static constexpr int MaxAttempts = 16;
    static constexpr int JobIdModulus = 10000;
    // The companions SQLite makes beside ".sync.db".
    static constexpr const char* MetaPostfixes[] = {"-journal", "-shm", "-wal"};

    // caseSensitive: the folder's collation (BINARY when true, NOCASE when
    // false); when not given, the folder holding the file is probed at open.
    explicit SyncDB(bool requireCurrentSchema = false, std::optional<bool> caseSensitive = std::nullopt,
                    std::shared_ptr<KDClock> clock = nullptr);
    ~SyncDB() override;

    void Open(const char* path) override;

    // Exclusions job id, then files job id: the largest stored + 1, modulo 10000.
    void SetJobIds();
    int FilesJobId() const { return filesJobId_; }
    int ExclusionsJobId() const { return exclusionsJobId_; }

    void AddOrUpdateFileOrDirectory(const char* path, int64_t lastModified, int64_t size);
    // An existing row only gets the files job id; a missing one is inserted.
    void AddFileOrDirectoryIfMissing(const char* path, int64_t lastModified, int64_t size);
    std::optional<SyncDBFileInfo> GetSyncDirectoryFile(const char* path);
    // 0 when there is no row.
    int64_t GetLastModified(const char* path);
    // The files table holds any row.
    bool HasFileRows();
    void DeleteFile(const char* path);
    // The directory's own row and every row below it.
    void DeleteDirectory(const char* path);
    void UpdateJobIdFiles(const char* path);
    void UpdateJobIdLikeFiles(const char* path);
    // The sweep: rows below path whose job id is not the current one.
    void CleanupFileAndDirectoryFiles(const char* path);

    void AddOrUpdateFileInProgress(const char* path);
    void DeleteFileInProgress(const char* path);
    void DeleteFilesInProgress();

    bool IsFileOrDirectoryExcluded(const char* path);
    void AddOrUpdateExcludedFileOrDirectory(const char* path);
    void CleanupFileAndDirectoryExclusions(const char* path);

    void AddOrUpdateMeta(const char* name, const char* value);
    // The named value, or nothing without a row.
    std::optional<CStr> GetMeta(const char* name);
    void DeleteMeta(const char* name);

    // Empties every table.
    void DeleteAll();

    void BeginTransactionWithRetry();
    void CommitTransactionWithRetry();

    // Reads the file's user_version; true when it is the current one.
    bool IsSchemaCurrent(int& version);
    // Replaces every "@@collate" by the folder's collation and executes.
    void ExecSchema(const char* text);

    // Runs work, retrying a KDException as described above (pauses through clock).
    static void RunWithRetry(KDClock& clock, const std::function<void()>& work);
    // The pause before retry n: (random % 100) x n milliseconds.
    static void BackoffSleep(KDClock& clock, int n);

protected:
    void SetDatabasePragmas() override;
    void CreateDatabaseTables() override;
    void RegisterSQLStatements() override;
    int ExtraOpenFlags() const override;

private:
    void Retry(const std::function<void()>& work) { RunWithRetry(*clock_, work); }
    // Runs statement id with @filename = path (NFC) and the given job id; no rows read.
    void RunPathStatement(int id, const char* path, std::optional<int> jobId);
    // Runs statement id with the prefix bounds of the directory path.
    void RunBelowStatement(int id, const char* path, std::optional<int> jobId);
    bool PathExists(int id, const char* path);
    int NextJobId(int id);
    void Upgrade(int fromVersion);

    const bool requireCurrentSchema_;               // refuse to upgrade an older file
    const std::optional<bool> caseSensitiveGiven_;  // the collation chosen by the caller
    std::shared_ptr<KDClock> clock_;                // the pauses between attempts
    bool caseSensitive_ = true;                     // the collation of the open file
    int filesJobId_ = 0;                            // stamped on files rows this run
    int exclusionsJobId_ = 0;                       // stamped on filesexcluded rows this run
};

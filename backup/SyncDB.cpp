// The sync database: opening, pragmas, schema creation and upgrades, retries.
#include "backup/SyncDB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/SyncDBSchema.h"
#include "diskcore/SqlStatement.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"
#include "foundation/KelvorPortCaseProbe.h"

namespace {

// The folder holding path ("." for a bare name).
CStr FolderOf(const char* path) {
    const CStr whole(path);
    const int slash = whole.ReverseFind('/');
    if (slash < 0) return CStr(".");
    if (slash == 0) return CStr("/");
    CStr folder;
    whole.GetLeft(unsigned(slash), folder);
    return folder;
}

// A companion that is a symbolic link, or a file with a second name, would
// let SQLite write (or truncate) a file elsewhere; a real companion never is
// either. The database itself with a second name is refused, and so is an
// empty one: SQLite would take it for a new database, and a sync that starts
// over from nothing would read every file as new on both sides.
void CheckFiles(const char* path) {
    FileSystemCalls& files = FileSystemCalls::Current();
    struct stat st {};
    if (files.Lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_nlink > 1)
            KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", path,
                     "the file has more than one name", SQLITE_CANTOPEN);
        if (st.st_size == 0)
            KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", path, "file is empty",
                     SQLITE_NOTADB);
    }
    for (const char* postfix : SyncDB::MetaPostfixes) {
        const CStr companion = CStr::FormatStatic("%s%s", path, postfix);
        if (files.Lstat(companion.GetString(), &st) != 0) continue;
        const bool foreign = S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
        if (foreign && files.Unlink(companion.GetString()) != 0 && errno != ENOENT)
            KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", path,
                     "a companion file that is a link cannot be removed", errno);
    }
}

}  // namespace

SyncDB::SyncDB(bool requireCurrentSchema, std::optional<bool> caseSensitive, std::shared_ptr<KDClock> clock)
    : requireCurrentSchema_(requireCurrentSchema),
      caseSensitiveGiven_(caseSensitive),
      clock_(clock ? std::move(clock) : KDClock::System()) {}

SyncDB::~SyncDB() { Close(); }

void SyncDB::Open(const char* path) {
    if (!path || !*path) KD_THROW_MSG(xAssertFailed, "path");
    KAutoMutex lock(this);
    CheckFiles(path);
    caseSensitive_ = caseSensitiveGiven_ ? *caseSensitiveGiven_ : IsDirectoryCaseSensitive(FolderOf(path).GetString());
    BaseDB::Open(path);
}

int SyncDB::ExtraOpenFlags() const { return SQLITE_OPEN_NOFOLLOW; }

void SyncDB::SetDatabasePragmas() {
    // SQLite reads the file only at its first statement: a file that is no
    // database fails here, at once, as an open does (never worth a retry).
    const int rc = sqlite3_exec(Connection(), "PRAGMA schema_version;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", GetPath(), sqlite3_errmsg(Connection()),
                 rc);
    // SQLite falls back to reading when it may not write; a sync cannot run so.
    if (sqlite3_db_readonly(Connection(), "main") == 1)
        KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", GetPath(),
                 sqlite3_errstr(SQLITE_READONLY), SQLITE_READONLY);
    Retry([&] { Exec(SyncDBSchema::Pragmas); });
}

bool SyncDB::IsSchemaCurrent(int& version) {
    KAutoMutex lock(this);
    version = 0;
    Retry([&] {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(Connection(), "PRAGMA user_version;", -1, &raw, nullptr) != SQLITE_OK)
            KD_THROW(xDatabaseFailure, "Failed to read the schema version: %s", sqlite3_errmsg(Connection()));
        SqliteStatementPtr owned(raw);
        const int rc = sqlite3_step(raw);
        if (rc != SQLITE_ROW)
            KD_THROW(xDatabaseFailure, "Failed to read the schema version: %s (%d)", sqlite3_errmsg(Connection()), rc);
        version = sqlite3_column_int(raw, 0);
    });
    return version == CurrentSchemaVersion;
}

void SyncDB::ExecSchema(const char* text) {
    CStr sql(text);
    sql.Replace("@@collate", caseSensitive_ ? "BINARY" : "NOCASE");
    Retry([&] { Exec(sql.GetString()); });
}

void SyncDB::CreateDatabaseTables() {
    KAutoMutex lock(this);
    int version = 0;
    if (IsSchemaCurrent(version)) return;
    if (version < 0 || version > CurrentSchemaVersion || (requireCurrentSchema_ && version != 0))
        KD_THROW_MSG(xAssertFailed, "oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION");
    if (version == 0) {
        ExecSchema(SyncDBSchema::CreationScript);
    } else {
        Upgrade(version);
    }
    ExecSchema(CStr::FormatStatic("PRAGMA user_version = %d;", CurrentSchemaVersion).GetString());
}

void SyncDB::Upgrade(int fromVersion) {
    if (fromVersion == 1) {
        // The first layout is dropped: the file starts again empty.
        ExecSchema(SyncDBSchema::UpgradeStep(1));
        ExecSchema(SyncDBSchema::CreationScript);
        return;
    }
    for (int step = fromVersion; step < CurrentSchemaVersion; ++step) ExecSchema(SyncDBSchema::UpgradeStep(step));
}

void SyncDB::RegisterSQLStatements() {
    for (int id = 1; id < SyncDBSchema::StatementCount; ++id) RegisterSQL(id, SyncDBSchema::StatementText(id));
}

void SyncDB::BackoffSleep(KDClock& clock, int n) {
    const int64_t ms = int64_t(unsigned(GetRandomInt()) % 100u) * n;
    if (ms > 0) clock.SleepMs(ms);
}

void SyncDB::RunWithRetry(KDClock& clock, const std::function<void()>& work) {
    for (int attempt = 1;; ++attempt) {
        try {
            work();
            return;
        } catch (const KDException& e) {
            if (attempt >= MaxAttempts) KD_RETHROW(e);
        }
        BackoffSleep(clock, attempt);
    }
}

void SyncDB::BeginTransactionWithRetry() {
    Retry([&] { BeginTransaction(); });
}

void SyncDB::CommitTransactionWithRetry() {
    Retry([&] { CommitTransaction(); });
}

void SyncDB::DeleteAll() {
    KAutoMutex lock(this);
    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Sync: Clearing DB");
    Retry([&] { Exec(SyncDBSchema::ClearAll); });
}

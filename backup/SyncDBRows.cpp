// The sync database's row operations: files, marks in progress, exclusions,
// named values and the job ids of the mark and sweep.
#include "backup/SyncDB.h"
#include "backup/SyncDBSchema.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KelvorUnicode.h"

namespace {

using namespace SyncDBSchema;

// Rows are written and looked up under the normalized path, so composed and decomposed spellings
// of one name meet in the same row. Null counts as the empty path.
CStr Nfc(const char* path) { return KelvorUnicode::NormalizePath(path ? path : "", 0); }

// Stored as the layout has it: 32-bit signed seconds.
int32_t StoredTime(int64_t seconds) { return int32_t(uint32_t(uint64_t(seconds))); }

}  // namespace

// Leave jobId empty only for statements without @jobid. The path is normalized once, but fetching,
// binding and stepping sit inside the retry, so a new attempt starts with a complete statement.
void SyncDB::RunPathStatement(int id, const char* path, std::optional<int> jobId) {
    const CStr filename = Nfc(path);
    KAutoMutex lock(this);
    Retry([&] {
        SqlStatement s(GetStatement(id));
        s.Bind("@filename", filename.GetString());
        if (jobId) s.Bind("@jobid", *jobId);
        s.Step();
    });
}

// For "/a/Docs" the bounds are "/a/Docs/" and "/a/Docs0": "/a/Docs/x" falls inside, while
// "/a/Docs-old", "/a/Docs2" and the row of "/a/Docs" itself fall outside.
void SyncDB::RunBelowStatement(int id, const char* path, std::optional<int> jobId) {
    CStr low = Nfc(path);
    // '0' follows '/' in both collations the tables use (NOCASE folds letters
    // only), so [low, high) is exactly the rows that start with low.
    CStr high = low;
    low += "/";
    high += "0";
    KAutoMutex lock(this);
    Retry([&] {
        SqlStatement s(GetStatement(id));
        s.Bind("@directoryname", low.GetString());
        s.Bind("@directoryend", high.GetString());
        if (jobId) s.Bind("@jobid", *jobId);
        s.Step();
    });
}

bool SyncDB::PathExists(int id, const char* path) {
    const CStr filename = Nfc(path);
    KAutoMutex lock(this);
    bool found = false;
    Retry([&] {
        SqlStatement s(GetStatement(id));
        s.Bind("@filename", filename.GetString());
        found = s.Step() == 1;
    });
    return found;
}

bool SyncDB::HasFileRows() {
    KAutoMutex lock(this);
    bool found = false;
    Retry([&] {
        SqlStatement s(GetStatement(AnyFile));
        found = s.Step() == 1;
    });
    return found;
}

// With 41 as the largest stored id the result is 42. On an empty table max() still yields one row,
// holding NULL, and the result is 0.
int SyncDB::NextJobId(int id) {
    KAutoMutex lock(this);
    int next = 0;
    Retry([&] {
        SqlStatement s(GetStatement(id));
        next = s.Step() == 1 ? s.GetIntColumn(0, 0) : 0;
    });
    return next;
}

// Call this once, before a run stamps its first row. A second call after rows were stamped 42
// would move on to 43, and the sweep would then delete the rows just confirmed.
void SyncDB::SetJobIds() {
    exclusionsJobId_ = NextJobId(NextExclusionsJobId);
    filesJobId_ = NextJobId(NextFilesJobId);
}

// The statement is "insert or replace", so an existing row loses its old time, size and job id
// together.
void SyncDB::AddOrUpdateFileOrDirectory(const char* path, int64_t lastModified, int64_t size) {
    const CStr filename = Nfc(path);
    KAutoMutex lock(this);
    Retry([&] {
        SqlStatement s(GetStatement(InsertFile));
        s.Bind("@filename", filename.GetString());
        s.Bind("@lastmodified", int(StoredTime(lastModified)));
        s.Bind("@filesize", size);
        s.Bind("@jobid", filesJobId_);
        s.Step();
    });
}

void SyncDB::AddFileOrDirectoryIfMissing(const char* path, int64_t lastModified, int64_t size) {
    // The lock spans the check and the write, so no other thread can add or delete the row in
    // between. The nested calls take it again, which the recursive lock allows.
    KAutoMutex lock(this);
    if (PathExists(HasFile, path))
        UpdateJobIdFiles(path);
    else
        AddOrUpdateFileOrDirectory(path, lastModified, size);
}

std::optional<SyncDBFileInfo> SyncDB::GetSyncDirectoryFile(const char* path) {
    const CStr filename = Nfc(path);
    KAutoMutex lock(this);
    std::optional<SyncDBFileInfo> info;
    Retry([&] {
        // Each attempt starts from nothing, so a retry that finds no row cannot return a value
        // left by a failed attempt.
        info.reset();
        SqlStatement s(GetStatement(SelectFile));
        s.Bind("@filename", filename.GetString());
        // Column 0 is the filename, so the time and size are columns 1 and 2.
        if (s.Step() == 1) info = SyncDBFileInfo{int64_t(s.GetIntColumn(1, 0)), s.GetInt64Column(2, 0)};
    });
    return info;
}

// A row stored with time 0 looks the same as no row here; use GetSyncDirectoryFile where the
// difference matters.
int64_t SyncDB::GetLastModified(const char* path) {
    const auto info = GetSyncDirectoryFile(path);
    return info ? info->lastModified : 0;
}

void SyncDB::DeleteFile(const char* path) { RunPathStatement(DeleteFileRow, path, std::nullopt); }

// The prefix range leaves out the directory's own row, hence two deletes. They are retried
// separately, so without a surrounding transaction a failing second one leaves the first in
// effect.
void SyncDB::DeleteDirectory(const char* path) {
    KAutoMutex lock(this);
    DeleteFile(path);
    RunBelowStatement(DeleteFilesBelow, path, std::nullopt);
}

void SyncDB::UpdateJobIdFiles(const char* path) { RunPathStatement(UpdateFileJobId, path, filesJobId_); }

void SyncDB::UpdateJobIdLikeFiles(const char* path) { RunBelowStatement(UpdateFilesJobIdBelow, path, filesJobId_); }

// Renew the rows to keep before calling this, since what still carries another id goes. The row of
// path itself lies outside the range and stays.
void SyncDB::CleanupFileAndDirectoryFiles(const char* path) { RunBelowStatement(SweepFilesBelow, path, filesJobId_); }

void SyncDB::AddOrUpdateFileInProgress(const char* path) { RunPathStatement(InsertInProgress, path, std::nullopt); }

void SyncDB::DeleteFileInProgress(const char* path) { RunPathStatement(DeleteInProgress, path, std::nullopt); }

void SyncDB::DeleteFilesInProgress() {
    KAutoMutex lock(this);
    Retry([&] {
        SqlStatement s(GetStatement(DeleteAllInProgress));
        s.Step();
    });
}

// Only the exact path is looked up, so an excluded parent does not count. The job id is ignored:
// an exclusion from an earlier run holds until it is swept.
bool SyncDB::IsFileOrDirectoryExcluded(const char* path) { return PathExists(IsExcluded, path); }

void SyncDB::AddOrUpdateExcludedFileOrDirectory(const char* path) {
    KAutoMutex lock(this);
    // InsertExclusion is a plain insert and would violate the primary key on a known path, so an
    // existing row only gets the new job id.
    RunPathStatement(IsFileOrDirectoryExcluded(path) ? UpdateExclusionJobId : InsertExclusion, path, exclusionsJobId_);
}

void SyncDB::CleanupFileAndDirectoryExclusions(const char* path) {
    RunBelowStatement(SweepExclusionsBelow, path, exclusionsJobId_);
}

void SyncDB::AddOrUpdateMeta(const char* name, const char* value) {
    KAutoMutex lock(this);
    Retry([&] {
        SqlStatement s(GetStatement(InsertMeta));
        s.Bind("@name", name);
        s.Bind("@value", value);
        s.Step();
    });
}

std::optional<CStr> SyncDB::GetMeta(const char* name) {
    KAutoMutex lock(this);
    std::optional<CStr> value;
    Retry([&] {
        value.reset();
        SqlStatement s(GetStatement(SelectMeta));
        s.Bind("@name", name);
        // A stored empty text gives a present but empty value, distinct from the missing row.
        if (s.Step() == 1) value = CStr(s.GetStringColumn(0, ""));
    });
    return value;
}

void SyncDB::DeleteMeta(const char* name) {
    KAutoMutex lock(this);
    Retry([&] {
        SqlStatement s(GetStatement(DeleteMetaRow));
        s.Bind("@name", name);
        s.Step();
    });
}

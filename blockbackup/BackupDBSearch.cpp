// The backup search against the scratch database "backupsearch".

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "blockbackup/BackupDirectoryList.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KDException.h"

namespace S = BackupStatement;

namespace {

// The LIKE pattern of everything below path: its own "%", "_" and "\" are
// escaped, so they match only themselves.
CStr SubPathPattern(const char* path) {
    // A path such as "x/a_b" comes out as "x/a\_b/%". It matches "x/a_b/c" but not "x/a_b" itself,
    // so the caller has to mark the folder separately.
    CStr pattern;
    for (const char* p = path; *p; ++p) {
        if (*p == '%' || *p == '_' || *p == '\\') pattern.AddChar('\\');
        pattern.AddChar(*p);
    }
    // These two characters go in unescaped, so "%" stays a wildcard; the slash keeps out siblings
    // such as "x/a_bc".
    pattern.AddString("/%");
    return pattern;
}

}  // namespace

// Seeds the table with visited = 0 for each directory that holds a live file of this job. It has
// to run before the marking calls, which update these rows.
void BackupDB::GenerateUnvisitedDirectories(int backupJobID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::GenerateUnvisited));
        s.Bind("@backupjobid", backupJobID);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::MarkDirectoryVisited(int64_t directoryID, const char* path) {
    KAutoMutex lock(this);
    try {
        {
            SqlStatement s(Statement(S::MarkVisited));
            s.Bind("@directoryid", directoryID);
            s.Step();
        }
        // The update finds no row when the directory had no live file of the job. The insert then
        // supplies one, because NextSearchFile joins on it for the path and would otherwise skip
        // the files added for that directory.
        if (GetChangedRowcount() > 0) return;
        SqlStatement s(Statement(S::InsertVisited));
        s.Bind("@directoryid", directoryID);
        s.Bind("@path", path);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::MarkDirectoryAndSubDirectoriesVisited(const char* path) {
    KAutoMutex lock(this);
    try {
        {
            // The exact path needs its own statement because the pattern requires a slash after
            // it. Neither update adds rows, so paths that were not generated stay absent.
            SqlStatement s(Statement(S::MarkPathVisited));
            s.Bind("@path", path);
            s.Step();
        }
        const CStr pattern = SubPathPattern(path);
        SqlStatement s(Statement(S::MarkSubPathsVisited));
        s.Bind("@pattern", pattern.GetString());
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Adds the live files of directories still at visited = 0, with status 2. Run it after all
// marking, or folders not yet reached have their files listed as missing.
void BackupDB::InsertMissingFilesFromUnvisited(int backupJobID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::InsertMissingFiles));
        s.Bind("@backupjobid", backupJobID);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::AddBackupSearchFile(int64_t oldFileID, int64_t directoryID, const char* fileName, int64_t size,
                                   int32_t type, int32_t status) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::AddSearchFile));
        s.Bind("@oldfileid", oldFileID);
        s.Bind("@directoryid", directoryID);
        s.Bind("@filename", fileName);
        s.Bind("@size", size);
        s.Bind("@type", type);
        s.Bind("@status", status);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Name and type must both match: an entry with the same name but another type stays. No match is
// not an error.
void BackupDB::DeleteDuplicateBackupSearchFile(int64_t directoryID, const char* fileName, int32_t type) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::DeleteDuplicateSearchFile));
        s.Bind("@directoryid", directoryID);
        s.Bind("@filename", fileName);
        s.Bind("@type", type);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Walks the rows in id order. With flags 2 and rows 3 (status 1), 5 and 8 (status 2), starting
// from 0 gives 5, then 8, then false. Flags of 0 match nothing.
bool BackupDB::GetNextBackupSearchFile(int64_t& lastBackupFileID, int32_t flags, BackupSearchFile& file) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::NextSearchFile));
        s.Bind("@lastid", lastBackupFileID);
        s.Bind("@flags", flags);
        // At the end, the position and the output file are left as they were.
        if (s.Step() != 1) return false;
        lastBackupFileID = s.GetInt64Column(0, 0);
        file.oldFileID = s.GetInt64Column(1, -1);
        file.size = s.GetInt64Column(2, 0);
        file.path = s.GetStringColumn(3, "");
        file.fileName = s.GetStringColumn(4, "");
        file.type = s.GetIntColumn(5, 0);
        file.status = s.GetIntColumn(6, 0);
        return true;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DeleteBackupSearchFile(int64_t backupFileID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::DeleteSearchFile));
        s.Bind("@backupfileid", backupFileID);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::GetBackupDirectoryList(BackupDirectoryList* list, int64_t directoryID) {
    KAutoMutex lock(this);
    try {
        // Clearing first keeps a reused list from mixing two directories; a directory without live
        // files leaves it empty.
        list->Clear();
        SqlStatement s(Statement(S::LiveFilesInDirectory));
        s.Bind("@directoryid", directoryID);
        while (s.Step() == 1)
            list->AddDirectoryFile(s.GetInt64Column(0, 0), s.GetStringColumn(1, ""), s.GetInt64Column(2, 0),
                                   s.GetInt64Column(3, 0), s.GetIntColumn(4, 0), s.GetIntColumn(5, 0));
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

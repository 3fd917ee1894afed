#pragma once
// The texts of the sync database: pragmas, creation script, the upgrade step
// from each older schema version, and the numbered statements.

namespace SyncDBSchema {

// Numbers of the registered statements.
enum Statement {
    DeleteFilesBelow = 1,
    DeleteInProgress = 2,
    DeleteFileRow = 3,
    DeleteAllInProgress = 4,
    DeleteMetaRow = 5,
    SweepExclusionsBelow = 6,
    SweepFilesBelow = 7,
    InsertExclusion = 8,
    InsertInProgress = 9,
    InsertFile = 10,
    InsertMeta = 11,
    NextExclusionsJobId = 12,
    NextFilesJobId = 13,
    AnyInProgressBelow = 14,
    IsExcluded = 15,
    IsInProgress = 16,
    SelectFile = 17,
    HasFile = 18,
    SelectMeta = 19,
    UpdateExclusionJobId = 20,
    UpdateFileJobId = 21,
    UpdateFilesJobIdBelow = 22,
    AnyFile = 23,
    StatementCount = 24,
};

// The text of statement id (null for 0). Rows "below a directory" lie in
// [@directoryname, @directoryend): the path with "/" and with "0" appended,
// compared under the column's collation so the filename index serves them.
const char* StatementText(int id);

extern const char* const Pragmas;
// Version 0 (a new file): every table with its indexes, emptied.
extern const char* const CreationScript;
// The step from version `from` (1 to 5) to the next.
const char* UpgradeStep(int from);
extern const char* const ClearAll;

}  // namespace SyncDBSchema

// Reads as of one backup run: the list of runs, directory listings and
// sizes, version records and block lists for restore, the restore log,
// statistics, key values and the quick check.

#include <sys/stat.h>

#include <cstring>

#include "backup/BackupFileKinds.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "blockbackup/BackupStats.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KDException.h"

namespace S = BackupStatement;

namespace {

// The column's exact bytes into out; out stays as it is for NULL or empty.
void ReadBytes(const SqlStatement& s, int column, CStr& out) {
    // Copies by the column's length instead of stopping at a zero byte, so binary metadata and
    // inline data survive whole. CoreAddChars appends, hence the Empty call before it.
    const void* bytes = s.GetBlobPointer(column, nullptr);
    const int length = s.GetBlobLength(column, 0);
    if (!bytes || length <= 0) return;
    out.Empty();
    out.CoreAddChars(static_cast<const char*>(bytes), static_cast<unsigned>(length));
}

}  // namespace

std::unique_ptr<BackupInfoList> BackupDB::GetBackupList() {
    KAutoMutex lock(this);
    try {
        auto list = std::make_unique<BackupInfoList>();
        SqlStatement s(Statement(S::CompleteBackups));
        while (s.Step() == 1) {
            auto info = std::make_unique<BackupInfo>();
            info->backupID = s.GetIntColumn(0, 0);
            info->startTime = s.GetInt64Column(1, 0);
            // The list takes ownership here. If a later step throws, the list's destructor deletes
            // the rows gathered so far.
            list->PutRear(info.release());
        }
        return list;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Takes no backup id, so the folders listed do not depend on a run. Entries are added to whatever
// the list already holds, with zeros in place of the numbers a file entry carries.
void BackupDB::GetBackupDirectories(int64_t parentDirectoryID, DirectoryList* list) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::ChildDirectoryPaths));
        s.Bind("@parentdirectoryid", parentDirectoryID);
        while (s.Step() == 1) list->AddEntry(s.GetStringColumn(0, ""), true, 0, 0, 0, false);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Collects all ids before returning, so a caller can descend into each child after the statement
// is finished. Recursing while stepping would reuse the same compiled statement and disturb the
// outer walk.
std::unique_ptr<DirectoryIdArray> BackupDB::SubDirsForParentID(int64_t parentDirectoryID) {
    KAutoMutex lock(this);
    try {
        auto ids = std::make_unique<DirectoryIdArray>(-1, 20, 50);
        SqlStatement s(Statement(S::ChildDirectoryIDs));
        s.Bind("@parentdirectoryid", parentDirectoryID);
        while (s.Step() == 1) ids->Append(s.GetInt64Column(0, -1));
        return ids;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Adds rows to the caller's list without clearing it; a failure midway leaves the rows already
// added in place.
void BackupDB::SubdirInfoForDirectoryID(int64_t parentDirectoryID, BackupDirectoryRows& list) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::ChildDirectories));
        s.Bind("@parentdirectoryid", parentDirectoryID);
        while (s.Step() == 1) {
            auto row = std::make_unique<BackupDirectory>();
            row->directoryID = s.GetInt64Column(0, 0);
            row->path = s.GetStringColumn(1, "");
            list.PutRear(row.release());
        }
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::GetBackupDirectoryFiles(int64_t directoryID, int backupID, bool includeDirectoryLinks,
                                       DirectoryList* list) {
    KAutoMutex lock(this);
    try {
        // Both statements must accept the same two bindings and return the same four columns:
        // name, two numbers passed on to AddEntry, and the type bits tested for a link.
        auto addRows = [&](int statement) {
            SqlStatement s(Statement(statement));
            s.Bind("@directoryid", directoryID);
            s.Bind("@backupid", backupID);
            while (s.Step() == 1) {
                DirectoryEntry* entry = list->AddEntry(s.GetStringColumn(0, ""), false, s.GetInt64Column(1, 0),
                                                       s.GetInt64Column(2, 0), 0, false);
                // A link is a file entry marked by its type, as every listing
                // shows one; a link to a folder is never a folder.
                if (s.GetIntColumn(3, 0) & bftSymbolicLink) entry->SetUIntAttribute("type", S_IFLNK);
            }
        };
        addRows(S::DirectoryFiles);
        // Links to folders come from a second statement and follow the files in the list, so the
        // result is not one merged order. Without the flag they are left out.
        if (includeDirectoryLinks) addRows(S::DirectoryLinksToDirectories);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::GetBackupDirectorySize(int64_t directoryID, int backupID, int& fileCount, int64_t& totalSize) {
    KAutoMutex lock(this);
    try {
        // Zeroed before the query, so the outputs hold 0 and 0 when no row comes back and also
        // when the statement fails.
        fileCount = 0;
        totalSize = 0;
        SqlStatement s(Statement(S::DirectorySize));
        s.Bind("@directoryid", directoryID);
        s.Bind("@backupid", backupID);
        if (s.Step() != 1) return;
        fileCount = s.GetIntColumn(0, 0);
        totalSize = s.GetInt64Column(1, 0);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Reads by position, so every statement passed in must return these thirteen columns, 0 to 12, in
// this order. Changing one query's column list means changing the other and this method together.
void BackupDB::FillFileInfo(SqlStatement& s, ActiveFile& file) {
    file.fileId = s.GetInt64Column(0, 0);
    file.directoryId = s.GetInt64Column(1, 0);
    file.fileName = s.GetStringColumn(2, "");
    // A NULL or empty column leaves the field as it was, here and for inlineData below. A reused
    // ActiveFile would keep the previous version's bytes, so pass a fresh one.
    ReadBytes(s, 3, file.kvMetadata);
    file.size = s.GetInt64Column(4, 0);
    file.dataOffset = s.GetInt64Column(5, 0);
    file.type = s.GetIntColumn(6, 0);
    file.lastModified = s.GetIntColumn(7, 0);
    file.addedInBackup = s.GetIntColumn(8, 0);
    file.backupJobId = s.GetIntColumn(9, 0);
    file.deviceId = s.GetInt64Column(10, 0);
    file.deviceFileId = s.GetInt64Column(11, 0);
    ReadBytes(s, 12, file.inlineData);
}

bool BackupDB::GetFileInfoForPathAndFile(int backupID, const char* path, const char* fileName, ActiveFile& file) {
    KAutoMutex lock(this);
    try {
        CStr directory(path);
        // A path in Windows style ends in its own separator.
        const char separator = strchr(directory.GetString(), '\\') && !strchr(directory.GetString(), '/') ? '\\' : '/';
        // Removes at most one trailing separator before the path is compared: "/home/a/" becomes
        // "/home/a", "C:\Users\" becomes "C:\Users", and "/" becomes the empty string. A path
        // containing both kinds of slash is treated as using "/".
        if (directory.GetLength() > 0 && directory.GetLastChar() == separator)
            directory.TruncateAt(directory.GetLength() - 1);
        SqlStatement s(Statement(S::FileByPathAndName));
        s.Bind("@path", directory.GetString());
        s.Bind("@filename", fileName);
        s.Bind("@backupid", backupID);
        if (s.Step() != 1) return false;
        FillFileInfo(s, file);
        return true;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FileInfoForDirectoryID(int backupID, int64_t directoryID, ActiveFileList& list) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::FilesInDirectory));
        s.Bind("@directoryid", directoryID);
        s.Bind("@backupid", backupID);
        // Each row gets a new ActiveFile, so metadata or inline data missing from one version
        // cannot be carried over from the row before. Rows are appended to the caller's list.
        while (s.Step() == 1) {
            auto file = std::make_unique<ActiveFile>();
            FillFileInfo(s, *file);
            list.PutRear(file.release());
        }
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::GetReassemblyInfoForFileID(int64_t fileID, FileReassemblyList& list) {
    KAutoMutex lock(this);
    try {
        // Cleared before the query, so a version without block rows gives an empty list and a
        // failure never leaves another file's blocks behind.
        list.Clear(true);
        SqlStatement s(Statement(S::ReassemblyInfo));
        s.Bind("@fileid", fileID);
        while (s.Step() == 1) {
            auto info = std::make_unique<FileReassemblyInfo>();
            info->chunkID = s.GetInt64Column(0, 0);
            info->chunkOffset = s.GetIntColumn(1, 0);
            info->size = s.GetIntColumn(2, 0);
            // The block hash is stored as two 64-bit integers, and both halves are needed to
            // rebuild it.
            info->hash.hash1 = s.GetInt64Column(3, 0);
            info->hash.hash2 = s.GetInt64Column(4, 0);
            list.PutRear(info.release());
        }
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Records the values that GetRestorePathFromLog later searches by. Both sides must pass the same
// meaning for each of the six key arguments, or the earlier restore is not found.
void BackupDB::AddRestoreLogEntry(int restoreFromBackupID, int64_t deviceID, int64_t deviceFileID, int backupID,
                                  int64_t directoryID, const char* fileName, const char* restorePath) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::AddRestoreLog));
        s.Bind("@restorefrombackupid", restoreFromBackupID);
        s.Bind("@deviceid", deviceID);
        s.Bind("@devicefileid", deviceFileID);
        s.Bind("@backupid", backupID);
        s.Bind("@directoryid", directoryID);
        s.Bind("@filename", fileName);
        s.Bind("@restorepath", restorePath);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

CStr BackupDB::GetRestorePathFromLog(int restoreFromBackupID, int64_t deviceID, int64_t deviceFileID, int backupID,
                                     int64_t directoryID, const char* fileName) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::FindRestoreLog));
        s.Bind("@restorefrombackupid", restoreFromBackupID);
        s.Bind("@deviceid", deviceID);
        s.Bind("@devicefileid", deviceFileID);
        s.Bind("@backupid", backupID);
        s.Bind("@directoryid", directoryID);
        s.Bind("@filename", fileName);
        // No match is an ordinary result and gives an empty string; a database failure throws
        // instead, so callers can tell the two apart.
        if (s.Step() != 1) return CStr();
        return CStr(s.GetStringColumn(0, ""));
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::GetBackupStats(BackupStats& stats) {
    KAutoMutex lock(this);
    try {
        // Totals are added up with += below, so they must start from zero; otherwise a second call
        // on the same object would count everything twice.
        stats.Clear();
        {
            SqlStatement s(Statement(S::FileStats));
            while (s.Step() == 1) {
                const int count = s.GetIntColumn(0, 0);
                const int64_t size = s.GetInt64Column(1, 0);
                const int index = s.GetIntColumn(2, 0);
                // Live versions and those kept for ever count as current, any other index as old.
                // A row of 3 files and 500 bytes with the live index adds 3 and 500 to the current
                // totals.
                const bool current = index == kCleanupIndexLive || index == kCleanupIndexForever;
                (current ? stats.currentBackupFiles : stats.oldBackupFiles) += count;
                (current ? stats.currentBackupTotalSize : stats.oldBackupTotalSize) += size;
            }
        }
        {
            SqlStatement s(Statement(S::BlockStats));
            while (s.Step() == 1) {
                const int64_t size = s.GetInt64Column(1, 0);
                const bool current = s.GetIntColumn(2, 0) == kCleanupIndexLive;
                (current ? stats.currentBackupBlockSize : stats.oldBackupBlockSize) += size;
            }
        }
        SqlStatement s(Statement(S::ChunkStats));
        // When no row comes back, garbageSize keeps the value Clear gave it.
        if (s.Step() == 1) stats.garbageSize = s.GetInt64Column(1, 0);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Also stores the audit state, where a finish time must replace the earlier 0 under the same key.
void BackupDB::SetIntKeyValue(const char* key, int64_t value) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::SetKeyValue));
        s.Bind("@key", key);
        s.Bind("@intvalue", value);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int64_t BackupDB::GetIntKeyValue(const char* key, int64_t defaultValue) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::GetKeyValue));
        s.Bind("@key", key);
        // A missing key is not an error. To tell it from a stored value, pass a default that is
        // never stored.
        if (s.Step() != 1) return defaultValue;
        return s.GetInt64Column(0, defaultValue);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

bool BackupDB::QuickCheck(CStr& result) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::QuickCheck));
        // SQLite's quick check returns the single row "ok" for a sound database and otherwise rows
        // describing problems. Only the first row is read, so result holds the first problem. With
        // no row at all the check passes and result is left untouched.
        if (s.Step() != 1) return true;
        result = s.GetStringColumn(0, "");
        return result == "ok";
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

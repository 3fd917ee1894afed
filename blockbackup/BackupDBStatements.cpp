// The statement registry: the text of every numbered statement.

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"

namespace {

// One numbered statement. The entries are split into several arrays because SQLite cannot compile
// a statement that names a table which does not exist yet, so each array is registered only when
// its tables are there. A new statement belongs in the array whose moment of registration fits the
// tables it reads and writes.
struct Registered {
    // A constant from BackupStatement. Lookup goes by this number, so the position of an entry in
    // its array has no meaning.
    int id;
    // The "@" names have to match the Bind calls of the operation that runs the statement. The
    // order of selected columns is just as binding, because callers read them by position:
    // GetNextBackupSearchFile takes columns 0 to 6 of NextSearchFile, so a column put in the
    // middle would shift those after it.
    const char* text;
};

// Columns FillFileInfo reads, in its order.
#define KD_FILE_INFO_COLUMNS                                                                          \
    "f.fileid, f.directoryid, f.filename, f.metadata, f.size, f.dataoffset, f.type, f.lastmodified, " \
    "f.addedinbackupid, f.backupjobid, f.deviceid, f.devicefileid, f.blockdata"
// True for the versions that belong to the backup @backupid. A version added in backup 3 and last
// present in 5 shows up in 3, 4 and 5, but not in 2 or 6. A live version has lastbackupid
// 2000000000 and so passes for later backups too. The text expects the files table under the alias
// f and has no parentheses of its own, so join it to other conditions with AND only.
#define KD_IN_BACKUP "f.addedinbackupid <= @backupid AND f.lastbackupid >= @backupid"

using namespace BackupStatement;

// These use only the permanent tables. In lastbackupid and cleanupindex, 2000000000 stands for
// "still live": new files and blocks start with it, and the expiry statements, which compare with
// "<" against a lower bound, pass them by. The directory listings split entries by type: bit 0 has
// to be clear for DirectoryFiles and DirectorySize, so type 2 is listed there, while type 3 has
// the bit set and comes only from DirectoryLinksToDirectories.
const Registered kAtOpen[] = {
    {MaxBlockID, "SELECT max(blockid) FROM blocks;"},
    {MaxFileID, "SELECT max(fileid) FROM files;"},
    // Blocks count too: a block naming a chunk without a row must never
    // come to point into a new chunk of that id.
    {MaxChunkID,
     "SELECT max(id) FROM (SELECT max(chunkid) AS id FROM chunks UNION ALL SELECT max(chunkid) FROM blocks);"},
    {FindDirectory, "SELECT directoryid FROM directories WHERE path = @path;"},
    {MaxBackupID, "SELECT max(backupid) FROM backups;"},
    {InsertDirectory, "INSERT INTO directories (path, parentdirectoryid) VALUES (@path, @parentdirectoryid);"},
    {InsertRootDirectory, "INSERT INTO directories (directoryid, path, parentdirectoryid) VALUES (0, '', NULL);"},
    {InsertChunk,
     "INSERT INTO chunks (chunkid, md5, totalsize, garbagesize, deleteflag) VALUES (@chunkid, @md5, @totalsize, 0, "
     "0);"},
    {InsertBlock,
     "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) VALUES (@blockid, @hash1, "
     "@hash2, 2000000000, @size, @chunkid, @chunkoffset);"},
    {InsertFile,
     "INSERT INTO files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
     "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) VALUES (@fileid, "
     "@directoryid, @filename, @metadata, @size, @dataoffset, @type, @lastmodified, @addedinbackupid, 2000000000, "
     "2000000000, @backupjobid, @deviceid, @devicefileid, @blockdata);"},
    {InsertFileBlock, "INSERT INTO fileblocks (fileid, blockid, idx) VALUES (@fileid, @blockid, @idx);"},
    {ReviveBlock, "UPDATE blocks SET cleanupindex = 2000000000 WHERE blockid = @blockid;"},
    {InsertBackup,
     "INSERT INTO backups (startdate, state, cleanupindex, backupjobid) VALUES (@startdate, @state, @cleanupindex, "
     "@backupjobid);"},
    {UpdateBackupState, "UPDATE backups SET state = @state WHERE backupid = @backupid;"},
    {FindBlockByHash, "SELECT blockid, cleanupindex FROM blocks WHERE hash1 = @hash1 AND hash2 = @hash2;"},
    // "+" keeps the planner off files_lastbackupid: nearly every row is live,
    // so that index would walk the whole vault for each folder.
    {LiveFilesInDirectory,
     "SELECT fileid, filename, lastmodified, size, type, backupjobid FROM files WHERE directoryid = @directoryid AND "
     "+lastbackupid = 2000000000;"},
    {RetireFile, "UPDATE files SET lastbackupid = @lastbackupid, cleanupindex = @cleanupindex WHERE fileid = @fileid;"},
    {NextFileOfBackup,
     "SELECT fileid FROM files WHERE addedinbackupid = @backupid AND fileid > @lastfileid ORDER BY fileid LIMIT 1;"},
    {IncompleteBackup, "SELECT backupid FROM backups WHERE state = 0;"},
    {FindBackupJob, "SELECT backupjobid FROM backupjobs WHERE backupjobguid = @backupjobguid;"},
    {InsertBackupJob, "INSERT INTO backupjobs (backupjobguid, cleanupdays) VALUES (@backupjobguid, @cleanupdays);"},
    {SetKeyValue, "INSERT OR REPLACE INTO keyvalues (key, intvalue) VALUES (@key, @intvalue);"},
    {GetKeyValue, "SELECT intvalue FROM keyvalues WHERE key = @key;"},
    {FileByPathAndName,
     "SELECT " KD_FILE_INFO_COLUMNS " FROM files f JOIN directories d ON d.directoryid = f.directoryid "
     "WHERE d.path = @path AND f.filename = @filename AND " KD_IN_BACKUP ";"},
    {ReassemblyInfo,
     "SELECT b.chunkid, b.chunkoffset, b.size, b.hash1, b.hash2 FROM fileblocks fb JOIN blocks b ON b.blockid = "
     "fb.blockid WHERE fb.fileid = @fileid ORDER BY fb.idx;"},
    {ChildDirectoryPaths, "SELECT path FROM directories WHERE parentdirectoryid = @parentdirectoryid;"},
    {ChildDirectoryIDs, "SELECT directoryid FROM directories WHERE parentdirectoryid = @parentdirectoryid;"},
    {DirectoryFiles,
     "SELECT f.filename, f.size - f.dataoffset, f.lastmodified, f.type FROM files f WHERE f.directoryid = @directoryid "
     "AND " KD_IN_BACKUP " AND (f.type & 1) = 0;"},
    {DirectoryLinksToDirectories,
     "SELECT f.filename, f.size - f.dataoffset, f.lastmodified, f.type FROM files f WHERE f.directoryid = @directoryid "
     "AND " KD_IN_BACKUP " AND f.type = 3;"},
    {CompleteBackups, "SELECT backupid, startdate FROM backups WHERE state = 1 ORDER BY startdate DESC;"},
    {DirectorySize,
     "SELECT count(*), sum(f.size - f.dataoffset) FROM files f WHERE f.directoryid = @directoryid AND " KD_IN_BACKUP
     " AND (f.type & 1) = 0;"},
    {FilesInDirectory,
     "SELECT " KD_FILE_INFO_COLUMNS " FROM files f WHERE f.directoryid = @directoryid AND " KD_IN_BACKUP ";"},
    {ChildDirectories, "SELECT directoryid, path FROM directories WHERE parentdirectoryid = @parentdirectoryid;"},
    {QuickCheck, "pragma quick_check;"},
    {FileStats, "SELECT count(*), sum(size), cleanupindex FROM files GROUP BY cleanupindex;"},
    {BlockStats, "SELECT count(*), sum(size), cleanupindex FROM blocks GROUP BY cleanupindex;"},
    {ChunkStats, "SELECT sum(totalsize), sum(garbagesize) FROM chunks;"},
    {AnyBackup, "SELECT 1 FROM backups LIMIT 1;"},
    {AnyFile, "SELECT 1 FROM files LIMIT 1;"},
};

// These name tables of the attached "backupsearch" next to permanent ones. GenerateUnvisited needs
// DISTINCT because its join yields a row per file: a folder with 40 live files would otherwise be
// inserted 40 times. The doubled backslash after ESCAPE is C++ spelling for the single one that
// SubPathPattern puts in, and the two have to agree. FindRestoreLog skips the entry with the same
// directory and name, so a file is never reported as a link to itself.
const Registered kAtAttach[] = {
    {GenerateUnvisited,
     "INSERT INTO backupsearch.backupdirectories (directoryid, path, visited) SELECT DISTINCT d.directoryid, d.path, "
     "0 FROM directories d JOIN files f ON f.directoryid = d.directoryid WHERE f.backupjobid = @backupjobid AND "
     "f.lastbackupid = 2000000000;"},
    {MarkVisited, "UPDATE backupsearch.backupdirectories SET visited = 1 WHERE directoryid = @directoryid;"},
    {InsertVisited,
     "INSERT INTO backupsearch.backupdirectories (directoryid, path, visited) VALUES (@directoryid, @path, 1);"},
    {InsertMissingFiles,
     "INSERT INTO backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) SELECT f.fileid, "
     "f.directoryid, f.filename, f.size, f.type, 2 FROM files f JOIN backupsearch.backupdirectories d ON "
     "d.directoryid = f.directoryid WHERE d.visited = 0 AND f.backupjobid = @backupjobid AND "
     "f.lastbackupid = 2000000000;"},
    {AddSearchFile,
     "INSERT INTO backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) VALUES (@oldfileid, "
     "@directoryid, @filename, @size, @type, @status);"},
    {DeleteDuplicateSearchFile,
     "DELETE FROM backupsearch.backupfiles WHERE directoryid = @directoryid AND filename = @filename AND type = "
     "@type;"},
    {DeleteSearchFile, "DELETE FROM backupsearch.backupfiles WHERE backupfileid = @backupfileid;"},
    {NextSearchFile,
     "SELECT f.backupfileid, f.oldfileid, f.size, d.path, f.filename, f.type, f.status FROM backupsearch.backupfiles "
     "f JOIN backupsearch.backupdirectories d ON d.directoryid = f.directoryid WHERE f.backupfileid > @lastid AND "
     "(f.status & @flags) <> 0 ORDER BY f.backupfileid LIMIT 1;"},
    {MarkPathVisited, "UPDATE backupsearch.backupdirectories SET visited = 1 WHERE path = @path;"},
    {MarkSubPathsVisited,
     "UPDATE backupsearch.backupdirectories SET visited = 1 WHERE path LIKE @pattern ESCAPE '\\';"},
    {AddRestoreLog,
     "INSERT INTO backupsearch.restorelog (restorefrombackupid, deviceid, devicefileid, backupid, directoryid, "
     "filename, restorepath) VALUES (@restorefrombackupid, @deviceid, @devicefileid, @backupid, @directoryid, "
     "@filename, @restorepath);"},
    {FindRestoreLog,
     "SELECT restorepath FROM backupsearch.restorelog WHERE restorefrombackupid = @restorefrombackupid AND "
     "deviceid = @deviceid AND devicefileid = @devicefileid AND backupid = @backupid AND (directoryid <> "
     "@directoryid OR filename <> @filename) LIMIT 1;"},
};

// Jobs, retention, the rollback of a failed run, expiry and chunk deletion.
const Registered kRetentionAtOpen[] = {
    {DeleteFileVersion, "DELETE FROM files WHERE fileid = @fileid;"},
    {DeleteFileBlocksOfVersion, "DELETE FROM fileblocks WHERE fileid = @fileid;"},
    {CreateTempBlocks, "CREATE TEMP TABLE _tempblocks (blockid integer PRIMARY KEY NOT NULL, cleanupindex integer);"},
    {DropTempBlocks, "DROP TABLE IF EXISTS _tempblocks;"},
    {CleanupIndexesByDaysBackups,
     "UPDATE backups SET cleanupindex = (startdate + @cleanupdays * 86400 + @offset) / 604800 WHERE backupjobid = "
     "@backupjobid;"},
    {CleanupIndexesByDaysFiles,
     "UPDATE files SET cleanupindex = coalesce((SELECT (b.startdate + @cleanupdays * 86400 + @offset) / 604800 FROM "
     "backups b WHERE b.backupid = files.lastbackupid + 1), CASE WHEN cleanupindex = 1999999999 THEN @fallback ELSE "
     "cleanupindex END) WHERE backupjobid = @backupjobid AND lastbackupid <> 2000000000;"},
    {CleanupIndexesByIndexBackups, "UPDATE backups SET cleanupindex = @cleanupindex WHERE backupjobid = @backupjobid;"},
    {CleanupIndexesByIndexFiles,
     "UPDATE files SET cleanupindex = @cleanupindex WHERE backupjobid = @backupjobid AND lastbackupid <> 2000000000;"},
    {UpdateChunksGarbage,
     "UPDATE chunks SET garbagesize = coalesce((SELECT sum(b.size) FROM blocks b WHERE b.chunkid = chunks.chunkid AND "
     "b.cleanupindex < @cleanupindex), 0);"},
    {DeleteFlaggedChunkBlocks,
     "DELETE FROM blocks WHERE chunkid IN (SELECT chunkid FROM chunks WHERE deleteflag = 1);"},
    {DeleteFlaggedChunks, "DELETE FROM chunks WHERE deleteflag = 1;"},
    {CountFlaggedChunks, "SELECT count(*) FROM chunks WHERE deleteflag = 1;"},
    {BlocksToRepack,
     "SELECT blockid, chunkoffset, size, cleanupindex FROM blocks WHERE chunkid = @chunkid AND cleanupindex >= "
     "@cleanupindex ORDER BY chunkoffset;"},
    {NextFlaggedChunk,
     "SELECT chunkid FROM chunks WHERE deleteflag = 1 AND chunkid > @lastchunkid ORDER BY chunkid LIMIT 1;"},
    {DeleteUnusedDirectories,
     "delete from directories where directoryid not in (select distinct directoryid from files) and directoryid not "
     "in (select distinct parentdirectoryid from directories where parentdirectoryid is not null);"},
    {DeleteExpiredFiles, "DELETE FROM files WHERE cleanupindex < @cleanupindex;"},
    {DeleteExpiredBackups, "DELETE FROM backups WHERE cleanupindex < @cleanupindex;"},
    {AbortedBackupFiles, "UPDATE files SET lastbackupid = 0, cleanupindex = 0 WHERE addedinbackupid = @backupid;"},
    {RetireDeletedJobFiles,
     "UPDATE files SET lastbackupid = @lastbackupid, cleanupindex = @cleanupindex WHERE backupjobid = @backupjobid AND "
     "lastbackupid = 2000000000;"},
    {RetireMissingJobFiles,
     "UPDATE files SET lastbackupid = @lastbackupid, cleanupindex = @cleanupindex WHERE cleanupindex = 2000000000 AND "
     "backupjobid NOT IN (SELECT backupjobid FROM backupjobs);"},
    {OrphanedBlocks,
     "UPDATE blocks SET cleanupindex = 0 WHERE cleanupindex <> 0 AND blockid NOT IN (SELECT blockid FROM "
     "fileblocks);"},
    {DeleteAbortedFiles, "DELETE FROM files WHERE addedinbackupid = @backupid;"},
    {DeleteExpiredFileBlocks,
     "DELETE FROM fileblocks WHERE fileid IN (SELECT fileid FROM files WHERE cleanupindex < @cleanupindex);"},
    {DeleteAbortedFileBlocks,
     "DELETE FROM fileblocks WHERE fileid IN (SELECT fileid FROM files WHERE addedinbackupid = @backupid);"},
    {BackupJobs, "SELECT backupjobid, backupjobguid, cleanupdays FROM backupjobs;"},
    {DeleteBackupJob, "DELETE FROM backupjobs WHERE backupjobid = @backupjobid;"},
    {UpdateBackupJob, "UPDATE backupjobs SET cleanupdays = @cleanupdays WHERE backupjobid = @backupjobid;"},
};

// The repacking plan in the search database.
const Registered kRepackAtAttach[] = {
    {CreateRemoveChunks,
     "INSERT INTO backupsearch.removechunks (chunkid, garbagesize, totalsize) SELECT chunkid, garbagesize, totalsize "
     "FROM chunks WHERE (garbagesize * 100) / totalsize >= @threshold;"},
    {UpdateChunksDeleteFlag,
     "UPDATE chunks SET deleteflag = 1 WHERE (chunkid IN (SELECT chunkid FROM backupsearch.removechunks) AND chunkid "
     "NOT IN (SELECT chunkid FROM backupsearch.instructions)) OR chunkid IN (SELECT chunkid FROM "
     "backupsearch.instructions WHERE action = 1 AND success = 1) OR (md5 IS NULL AND chunkid NOT IN (SELECT chunkid "
     "FROM blocks));"},
    {InsertRemapping,
     "INSERT INTO backupsearch.remapping (blockid, blocklen, oldchunkid, oldchunkoffset, newchunkid, newchunkoffset) "
     "VALUES (@blockid, @blocklen, @oldchunkid, @oldchunkoffset, @newchunkid, @newchunkoffset);"},
    {InsertInstruction,
     "INSERT INTO backupsearch.instructions (action, chunkid, totalsize, success) VALUES (@action, @chunkid, "
     "@totalsize, 0);"},
    {UpdateInstructionSuccess, "UPDATE backupsearch.instructions SET success = @success WHERE chunkid = @chunkid;"},
    {NextInstruction,
     "SELECT instructionid, action, chunkid FROM backupsearch.instructions WHERE instructionid > @lastinstructionid "
     "ORDER BY instructionid LIMIT 1;"},
    {InsertNewRemappingChunks,
     "INSERT INTO chunks (chunkid, md5, totalsize, garbagesize, deleteflag) SELECT chunkid, NULL, totalsize, 0, 0 FROM "
     "backupsearch.instructions WHERE action = 2 AND success = 1;"},
    {RemoveFailedRemapping,
     "DELETE FROM backupsearch.remapping WHERE oldchunkid IN (SELECT chunkid FROM backupsearch.instructions WHERE "
     "success = 0);"},
    {UpdateBlocksRemapping,
     "UPDATE blocks SET chunkid = (SELECT r.newchunkid FROM backupsearch.remapping r WHERE r.blockid = "
     "blocks.blockid), chunkoffset = (SELECT r.newchunkoffset FROM backupsearch.remapping r WHERE r.blockid = "
     "blocks.blockid) WHERE blockid IN (SELECT blockid FROM backupsearch.remapping);"},
    {NextRepackChunk,
     "SELECT chunkid FROM backupsearch.removechunks WHERE chunkid > @lastchunkid AND garbagesize < totalsize ORDER BY "
     "chunkid LIMIT 1;"},
    {RemappingOfChunk,
     "SELECT oldchunkoffset, blocklen, newchunkid FROM backupsearch.remapping WHERE oldchunkid = @oldchunkid ORDER BY "
     "oldchunkoffset;"},
};

// A collecting statement inserts every block that a version of its set
// references, with the largest cleanup index of all versions referencing it,
// when that differs from the block's own.
#define KD_COLLECT_BLOCKS(versionSet)                                                                              \
    "INSERT INTO _tempblocks (blockid, cleanupindex) SELECT blockid, maxindex FROM (SELECT b.blockid AS blockid, " \
    "b.cleanupindex AS oldindex, (SELECT max(f.cleanupindex) FROM fileblocks r JOIN files f ON f.fileid = "        \
    "r.fileid WHERE r.blockid = b.blockid) AS maxindex FROM blocks b WHERE b.blockid IN (SELECT s.blockid FROM "   \
    "fileblocks s JOIN files v ON v.fileid = s.fileid WHERE " versionSet ")) WHERE maxindex <> oldindex;"

// Exist only while _tempblocks does.
const Registered kFileBlockCleanup[] = {
    {WriteTempBlocks,
     "update blocks set cleanupindex=(select cleanupindex from _tempblocks where blockid=blocks.blockid) where "
     "blockid in (select blockid from _tempblocks);"},
    {CollectAbortedBackup, KD_COLLECT_BLOCKS("v.addedinbackupid = @backupid")},
    {CollectLastBackup, KD_COLLECT_BLOCKS("v.lastbackupid = @backupid")},
    {CollectBackupJob, KD_COLLECT_BLOCKS("v.backupjobid = @backupjobid")},
    {CollectMissingJobs, KD_COLLECT_BLOCKS("v.backupjobid NOT IN (SELECT backupjobid FROM backupjobs)")},
    {CollectValidationMatches,
     KD_COLLECT_BLOCKS("s.blockid IN (SELECT newblockid FROM validation_blocks WHERE validationid = @validationid)")},
};

// Used twice in InsertValidationFile, as the target list and as the selected list, so each value
// lands in the column of the same name. fileid is left out because the statement writes it first,
// ahead of validationid and can_restore. A column added here has to exist in both files and
// validation_files. The copy starts with can_restore = 1, and FlagUnrestorableFile sets it to 0
// later.
#define KD_FILE_COPY_COLUMNS                                                                                 \
    "directoryid, filename, metadata, size, dataoffset, type, lastmodified, addedinbackupid, lastbackupid, " \
    "cleanupindex, backupjobid, deviceid, devicefileid, blockdata"

// Chunk validation and the file-block audit's fixed statements.
const Registered kValidationAtOpen[] = {
    {AnyValidation, "SELECT 1 FROM validations LIMIT 1;"},
    {AnyIncompleteValidation, "SELECT 1 FROM validations WHERE processed_time IS NULL LIMIT 1;"},
    {InsertValidation, "INSERT INTO validations (backupjobid) VALUES (@backupjobid);"},
    {UpdateValidation,
     "UPDATE validations SET processed_time = @processedtime, processed_jobid = @processedjobid WHERE validationid = "
     "@validationid;"},
    {UnprocessedValidations, "SELECT validationid FROM validations WHERE processed_time IS NULL;"},
    {ProcessedValidations, "SELECT validationid FROM validations WHERE processed_time IS NOT NULL;"},
    {InsertValidationBlocks,
     "INSERT INTO validation_blocks (validationid, blockid, newblockid, hash1, hash2, cleanupindex, size, chunkid, "
     "chunkoffset) SELECT @validationid, blockid, NULL, hash1, hash2, cleanupindex, size, chunkid, chunkoffset FROM "
     "blocks WHERE chunkid = @chunkid AND cleanupindex <> 0;"},
    {CleanupChunkSet, "SELECT chunkid FROM chunks WHERE md5 IS NULL;"},
    {InsertValidationChunk,
     "INSERT INTO validation_chunks (chunkid, validationid, md5, totalsize, garbagesize, deleteflag) SELECT chunkid, "
     "@validationid, md5, totalsize, garbagesize, deleteflag FROM chunks WHERE chunkid = @chunkid;"},
    {DeleteMissingChunkRows,
     "DELETE FROM chunks WHERE chunkid IN (SELECT chunkid FROM validation_chunks WHERE validationid = "
     "@validationid);"},
    {MissingBlocksOfValidation, "SELECT blockid FROM validation_blocks WHERE validationid = @validationid;"},
    {FilesOfBlock, "SELECT DISTINCT fileid FROM fileblocks WHERE blockid = @blockid;"},
    {InsertValidationFile,
     "INSERT INTO validation_files (fileid, validationid, can_restore, " KD_FILE_COPY_COLUMNS
     ") SELECT fileid, @validationid, 1, " KD_FILE_COPY_COLUMNS " FROM files WHERE fileid = @fileid;"},
    {ZeroMissingBlockHashes,
     "UPDATE blocks SET hash1 = 0, hash2 = 0 WHERE blockid IN (SELECT blockid FROM validation_blocks WHERE "
     "validationid = @validationid);"},
    {LowerNewestVersionDate,
     "UPDATE files SET lastmodified = lastmodified - 10 WHERE fileid = (SELECT max(fileid) FROM files WHERE filename "
     "= @filename AND directoryid = @directoryid);"},
    {MatchingBlocks,
     "SELECT b.blockid, v.blockid FROM validation_blocks v JOIN blocks b ON b.hash1 = v.hash1 AND b.hash2 = v.hash2 "
     "AND b.size = v.size WHERE v.validationid = @validationid;"},
    {RebindFileBlocks, "UPDATE fileblocks SET blockid = @newblockid WHERE blockid = @oldblockid;"},
    {SetValidationNewBlock,
     "UPDATE validation_blocks SET newblockid = @newblockid WHERE validationid = @validationid AND blockid = "
     "@oldblockid;"},
    {UnrestorableFiles,
     "SELECT d.path || @separator || f.filename, f.lastmodified, f.fileid FROM files f JOIN directories d ON "
     "d.directoryid = f.directoryid WHERE f.fileid IN (SELECT fileid FROM validation_files WHERE validationid = "
     "@validationid) AND EXISTS (SELECT 1 FROM fileblocks fb JOIN validation_blocks v ON v.blockid = fb.blockid WHERE "
     "fb.fileid = f.fileid AND v.validationid = @validationid AND v.newblockid IS NULL) ORDER BY f.fileid;"},
    {ValidationFileNames,
     "SELECT DISTINCT filename, directoryid FROM files WHERE filename IN (SELECT filename FROM validation_files WHERE "
     "validationid = @validationid);"},
    {DeleteValidationBlocks, "DELETE FROM validation_blocks WHERE validationid = @validationid;"},
    {DeleteValidationChunks, "DELETE FROM validation_chunks WHERE validationid = @validationid;"},
    {DeleteValidationFiles, "DELETE FROM validation_files WHERE validationid = @validationid;"},
    {DeleteValidation, "DELETE FROM validations WHERE validationid = @validationid;"},
    {FlagUnrestorableFile,
     "UPDATE validation_files SET can_restore = 0 WHERE validationid = @validationid AND fileid = @fileid;"},
    {SavedFileCount, "SELECT count(*) FROM validation_files WHERE validationid = @validationid AND can_restore = 1;"},
    {AuditKeys, "SELECT key, intvalue FROM keyvalues WHERE key LIKE 'fileblockaudit-%';"},
    {DropAuditTable, "DROP TABLE IF EXISTS _fileblock_audit;"},
    {ChunksMissingRows,
     "SELECT DISTINCT b.chunkid FROM blocks b WHERE b.hash1 <> 0 AND b.hash2 <> 0 AND b.cleanupindex <> 0 AND NOT "
     "EXISTS (SELECT 1 FROM chunks c WHERE c.chunkid = b.chunkid);"},
    {DeleteOrphanedValidationBlocks,
     "DELETE FROM blocks WHERE hash1 = 0 AND hash2 = 0 AND cleanupindex = 0 AND NOT EXISTS (SELECT 1 FROM chunks c "
     "WHERE c.chunkid = blocks.chunkid);"},
    {MarkChunkValidated, "UPDATE chunks SET md5 = '0' WHERE chunkid = @chunkid;"},
};

// Exist only while _fileblock_audit does (the first from its creation).
const Registered kFileBlockAudit[] = {
    {CreateAuditTable,
     "CREATE TEMP TABLE _fileblock_audit AS SELECT DISTINCT f.*, fb.fileid AS auditedfileid FROM files f JOIN "
     "fileblocks fb ON fb.fileid = f.fileid WHERE f.backupjobid = @backupjobid AND NOT EXISTS (SELECT 1 FROM blocks b "
     "WHERE b.blockid = fb.blockid);"},
    {CreateAuditIndex,
     "CREATE INDEX temp_audit_index ON _fileblock_audit (fileid, lastmodified, lastbackupid, cleanupindex, "
     "backupjobid);"},
    {CountAuditRows, "SELECT count(*) FROM _fileblock_audit;"},
    {ForceAuditedFileBackup,
     "UPDATE files SET lastmodified = lastmodified - 10 WHERE backupjobid = @backupjobid AND fileid IN (SELECT fileid "
     "FROM _fileblock_audit WHERE cleanupindex >= 1999999999 AND backupjobid = @backupjobid);"},
    {AuditedFilesUpdated,
     "SELECT count(*) FROM _fileblock_audit WHERE fileid IN (SELECT oldfileid FROM backupsearch.backupfiles WHERE "
     "status = 4);"},
};

}  // namespace

// Needs the permanent tables, including the validation ones, to exist already. Nothing registered
// here reads "backupsearch" or a temporary table; those tables are only created or dropped here,
// and DROP TABLE IF EXISTS compiles without its table.
void BackupDB::RegisterSQLStatements() {
    // The max() queries return one row even on an empty table, with NULL as the value, so a
    // returned row does not prove that there is data. DirectorySize behaves alike: for a folder
    // without matching files it gives a count of 0 and a NULL sum. Sizes are reported as size
    // minus dataoffset, so a file of 1000 with an offset of 24 counts as 976.
    for (const Registered& r : kAtOpen) RegisterSQL(r.id, r.text);
    // Cleanup indexes by days are week numbers from an integer division. A start of 1000000 with
    // 30 days and offset 0 gives (1000000 + 2592000) / 604800 = 5, and the row expires once the
    // bound is 6 or more. A file version counts from the start of backup lastbackupid + 1, the
    // first one without it. If that backup has no row, an index of 1999999999 is replaced by the
    // fallback and other values are kept. Live versions are left out by the lastbackupid
    // condition.
    for (const Registered& r : kRetentionAtOpen) RegisterSQL(r.id, r.text);
    // A validation first copies the affected blocks, chunks and files aside, then sets the hashes
    // in blocks to 0. FindBlockByHash then no longer returns the damaged block for its old
    // content, and MatchingBlocks cannot pair it with itself. When the same content is stored
    // again, its new block matches the saved hashes and size, RebindFileBlocks moves the
    // references over, and newblockid records the replacement. UnrestorableFiles lists the files
    // that still reference a block whose newblockid is NULL, so that column has to be set before
    // it is asked.
    for (const Registered& r : kValidationAtOpen) RegisterSQL(r.id, r.text);
}

// Call this after "backupsearch" is attached and its tables are created. Both the search and the
// repacking statements name them, so neither group can be compiled earlier.
void BackupDB::RegisterSearchStatements() {
    // Status values work as bits in NextSearchFile: with flags 6 it returns rows of status 2 and 4
    // and passes over status 1. InsertMissingFiles writes 2. Because the directory table is
    // joined, a file row whose directory has no row there is never returned, which is why
    // MarkDirectoryVisited inserts one when its update changes nothing.
    for (const Registered& r : kAtAttach) RegisterSQL(r.id, r.text);
    // CreateRemoveChunks compares whole percentages: 30 of 70 bytes is 3000 / 70 = 42, which
    // passes a threshold of 40. A total of 0 makes the division NULL in SQLite, so that chunk is
    // not picked. NextRepackChunk leaves out chunks that are entirely garbage; having no
    // instruction, they are flagged for deletion directly. A chunk with an instruction is flagged
    // only after action 1 succeeded, so a failed repack keeps its old chunk. New chunks get their
    // rows from action 2 with a NULL md5.
    for (const Registered& r : kRepackAtAttach) RegisterSQL(r.id, r.text);
}

// Call this between CreateTempBlocks and DropTempBlocks. The working order is to create the table,
// register, collect, write and drop. blockid is the primary key of that table, so collecting the
// same block a second time into it fails the insert.
void BackupDB::RegisterFileBlockCleanupStatements() {
    // The version set only chooses the blocks; the maximum is taken over all versions that use
    // them. A block at 2000000000 used by versions with 5 and 9 is collected with 9. If a live
    // version uses it too, the maximum is 2000000000, equals the old value, and no row is written.
    // Blocks without references are never collected here; OrphanedBlocks deals with them.
    // WriteTempBlocks needs its WHERE clause, or blocks that were not collected would get a NULL
    // index.
    for (const Registered& r : kFileBlockCleanup) RegisterSQL(r.id, r.text);
}

// Registers one statement at a time because the audit's statements become valid in turn: the index
// and the counts need the table that CreateAuditTable makes, and AuditedFilesUpdated also needs
// "backupsearch" attached. A number that is not in the array registers nothing.
void BackupDB::RegisterFileBlockAuditStatement(int id) {
    // The audited files are those of one job that reference a block without a row. DISTINCT
    // reduces a file with three such references to one audit row, so CountAuditRows counts files.
    // ForceAuditedFileBackup moves the stored date back by 10 for versions with a cleanup index of
    // 1999999999 or more, so the date no longer equals the one recorded before.
    // AuditedFilesUpdated compares status with exactly 4, not as a bit.
    for (const Registered& r : kFileBlockAudit)
        if (r.id == id) RegisterSQL(r.id, r.text);
}

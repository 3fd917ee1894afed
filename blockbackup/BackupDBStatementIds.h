/*
 * Gives each SQL statement of the backup database a fixed number, the key under which its text is
 * registered and later fetched. The groups follow the moment a statement's tables exist: at open,
 * at the attach of "backupsearch", or while a temporary table is present. A number is usable only
 * once its group has been registered. Values must stay unique across all groups, because they
 * share one key space, and their order says nothing about the order of execution.
 */
#pragma once
// The numbers under which BackupDB registers its statements. The numbering
// is shared by every operation of the class; gaps belong to operations
// registered elsewhere (cleanup, repacking, validation, audit).

namespace BackupStatement {
// Registered at every open.
constexpr int MaxBlockID = 0;
constexpr int MaxFileID = 1;
constexpr int MaxChunkID = 2;
constexpr int FindDirectory = 3;
constexpr int MaxBackupID = 4;
constexpr int InsertDirectory = 5;
// Writes id 0 explicitly with a NULL parent, so the top of the tree has a known id.
constexpr int InsertRootDirectory = 6;
constexpr int InsertChunk = 7;
constexpr int InsertBlock = 8;
constexpr int InsertFile = 9;
constexpr int InsertFileBlock = 12;
// Puts the cleanup index back to 2000000000, so that a block used again is no longer due for
// expiry.
constexpr int ReviveBlock = 13;
constexpr int InsertBackup = 14;
constexpr int UpdateBackupState = 15;
constexpr int FindBlockByHash = 16;
constexpr int LiveFilesInDirectory = 17;
// Closes a version without deleting it: backups up to the given last one still list the file.
constexpr int RetireFile = 28;
constexpr int NextFileOfBackup = 32;
constexpr int IncompleteBackup = 33;
constexpr int FindBackupJob = 38;
constexpr int InsertBackupJob = 39;
constexpr int SetKeyValue = 59;
constexpr int GetKeyValue = 60;
constexpr int FileByPathAndName = 61;
constexpr int ReassemblyInfo = 62;
constexpr int ChildDirectoryPaths = 66;
constexpr int ChildDirectoryIDs = 67;
constexpr int DirectoryFiles = 68;
constexpr int DirectoryLinksToDirectories = 69;
constexpr int CompleteBackups = 70;
constexpr int DirectorySize = 71;
constexpr int FilesInDirectory = 72;
constexpr int ChildDirectories = 73;
constexpr int QuickCheck = 89;
constexpr int FileStats = 91;
constexpr int BlockStats = 92;
constexpr int ChunkStats = 93;
constexpr int AnyBackup = 94;
constexpr int AnyFile = 95;
// Jobs, retention, expiry and chunk deletion.
constexpr int DeleteFileVersion = 10;
constexpr int DeleteFileBlocksOfVersion = 11;
// Has to run before WriteTempBlocks and the collecting statements are registered, since they name
// the table it creates.
constexpr int CreateTempBlocks = 29;
constexpr int DropTempBlocks = 31;
constexpr int CleanupIndexesByDaysBackups = 34;
constexpr int CleanupIndexesByDaysFiles = 35;
constexpr int CleanupIndexesByIndexBackups = 36;
constexpr int CleanupIndexesByIndexFiles = 37;
constexpr int UpdateChunksGarbage = 40;
// Runs before DeleteFlaggedChunks, because it finds its blocks through the flagged chunk rows.
constexpr int DeleteFlaggedChunkBlocks = 43;
constexpr int DeleteFlaggedChunks = 44;
constexpr int CountFlaggedChunks = 45;
constexpr int BlocksToRepack = 46;
constexpr int NextFlaggedChunk = 55;
constexpr int DeleteUnusedDirectories = 63;
constexpr int DeleteExpiredFiles = 64;
constexpr int DeleteExpiredBackups = 65;
constexpr int AbortedBackupFiles = 76;
constexpr int RetireDeletedJobFiles = 77;
constexpr int RetireMissingJobFiles = 78;
constexpr int OrphanedBlocks = 79;
constexpr int DeleteAbortedFiles = 82;
// Runs before DeleteExpiredFiles: it finds the references through the file rows, and would match
// nothing once those are gone.
constexpr int DeleteExpiredFileBlocks = 85;
constexpr int DeleteAbortedFileBlocks = 86;
constexpr int BackupJobs = 87;
constexpr int DeleteBackupJob = 88;
constexpr int UpdateBackupJob = 90;
// Chunk validation and the file-block audit.
constexpr int AnyValidation = 96;
constexpr int AnyIncompleteValidation = 97;
constexpr int InsertValidation = 98;
constexpr int UpdateValidation = 99;
constexpr int UnprocessedValidations = 100;
constexpr int ProcessedValidations = 101;
constexpr int InsertValidationBlocks = 102;
constexpr int CleanupChunkSet = 103;
constexpr int InsertValidationChunk = 104;
constexpr int DeleteMissingChunkRows = 105;
constexpr int MissingBlocksOfValidation = 106;
constexpr int FilesOfBlock = 107;
constexpr int InsertValidationFile = 108;
// Needs InsertValidationBlocks first, which saves the hashes that MatchingBlocks compares later.
constexpr int ZeroMissingBlockHashes = 109;
constexpr int LowerNewestVersionDate = 110;
constexpr int MatchingBlocks = 111;
constexpr int RebindFileBlocks = 112;
constexpr int SetValidationNewBlock = 113;
constexpr int UnrestorableFiles = 114;
constexpr int ValidationFileNames = 115;
constexpr int DeleteValidationBlocks = 116;
constexpr int DeleteValidationChunks = 117;
constexpr int DeleteValidationFiles = 118;
constexpr int DeleteValidation = 119;
constexpr int FlagUnrestorableFile = 120;
constexpr int SavedFileCount = 121;
constexpr int AuditKeys = 122;
constexpr int DropAuditTable = 128;
constexpr int ChunksMissingRows = 129;
constexpr int DeleteOrphanedValidationBlocks = 130;
// Writes a non-NULL md5, which takes the chunk out of the set CleanupChunkSet returns.
constexpr int MarkChunkValidated = 131;

// Registered by StartFileBlockCleanup, once _tempblocks exists.
constexpr int WriteTempBlocks = 30;
constexpr int CollectAbortedBackup = 80;
constexpr int CollectLastBackup = 81;
constexpr int CollectBackupJob = 83;
constexpr int CollectMissingJobs = 84;
constexpr int CollectValidationMatches = 132;

// Registered by the file-block audit, once _fileblock_audit exists.
constexpr int CreateAuditTable = 123;
constexpr int CreateAuditIndex = 124;
constexpr int CountAuditRows = 125;
constexpr int ForceAuditedFileBackup = 126;
constexpr int AuditedFilesUpdated = 127;

// Registered at every attach of "backupsearch".
constexpr int GenerateUnvisited = 20;
constexpr int MarkVisited = 21;
constexpr int InsertVisited = 22;
constexpr int InsertMissingFiles = 23;
constexpr int AddSearchFile = 24;
constexpr int DeleteDuplicateSearchFile = 25;
constexpr int DeleteSearchFile = 26;
constexpr int NextSearchFile = 27;
constexpr int MarkPathVisited = 57;
constexpr int MarkSubPathsVisited = 58;
constexpr int AddRestoreLog = 74;
constexpr int FindRestoreLog = 75;
constexpr int CreateRemoveChunks = 41;
// Reads the success marks of the instructions, so those have to be final before it runs.
constexpr int UpdateChunksDeleteFlag = 42;
constexpr int InsertRemapping = 47;
constexpr int InsertInstruction = 48;
constexpr int UpdateInstructionSuccess = 49;
constexpr int NextInstruction = 50;
constexpr int InsertNewRemappingChunks = 51;
// Runs before UpdateBlocksRemapping, or blocks would be pointed at the new place of a chunk whose
// repacking did not succeed.
constexpr int RemoveFailedRemapping = 52;
constexpr int UpdateBlocksRemapping = 53;
constexpr int NextRepackChunk = 54;
constexpr int RemappingOfChunk = 56;
}  // namespace BackupStatement

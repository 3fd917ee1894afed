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
constexpr int InsertRootDirectory = 6;
constexpr int InsertChunk = 7;
constexpr int InsertBlock = 8;
constexpr int InsertFile = 9;
constexpr int InsertFileBlock = 12;
constexpr int ReviveBlock = 13;
constexpr int InsertBackup = 14;
constexpr int UpdateBackupState = 15;
constexpr int FindBlockByHash = 16;
constexpr int LiveFilesInDirectory = 17;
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
}  // namespace BackupStatement

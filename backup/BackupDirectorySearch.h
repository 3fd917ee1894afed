#pragma once
// BackupDirectorySearch: the include and exclude rules of one backup or sync
// folder (a BackupDirectoryConfig), and the walk that applies them to a local
// tree and hands every entry with its include state to a receiver.
//
// Files: "excludeFiles" (3), then "excludeFilesWildcard" (4, letter case
// ignored), then the include type: 0 only the listed types, 1 all but the
// listed types (the extension from the last "." on, letter case ignored; no
// "." is no type), 2 everything, 3 only the names of "fileList" (exact),
// 4 nothing (1); any other number includes. Directories: "excludeDirectories"
// (3), "excludeDirectoriesWildcard" (4), then a directory listed inside the
// online disk's own mount point (4), then one of the service's own folders
// (4, ServiceFolders.h; a debug line above level 2 when the walk meets one);
// the include type plays no part. An excluded directory is reported but never
// entered; include type 3 never enters any.
//
// Paths are never cut: an entry whose local path is longer than PATH_MAX - 1
// bytes cannot be opened by any later step, so it is skipped (debug line
// above level 2) and counted (SkippedLongPaths), never shortened.
//
// Ownership: the folder settings are the caller's and must outlive the search
// and not change while it exists (the type set, the mount path and the
// service's folders are read once). The receiver of a walk is the caller's.
// Thread safety: a search belongs to the thread that walks.
// Failures: the walk raises nothing of its own (unreadable entries are
// skipped, an unopenable directory lists nothing, and the receiver is told of
// both through OnUnreadable); what a receiver throws passes through.

#include <cstdint>

#include "backup/BackupFileIncludeState.h"
#include "backup/BackupSearchFileFinder.h"
#include "backup/FileTypeCounts.h"
#include "backup/ServiceFolders.h"
#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KFileFinderCallbacks.h"
#include "foundation/KelvorHash.h"

class BackupDirectoryConfig;
class GlobalConfig;
class KFoundFile;

class BackupDirectorySearch : private KFileFinderCallbacks {
public:
    // Builds the type set: from "excludeDirectories" read as group keys when
    // forSync, otherwise from "fileList". service: the settings naming the
    // service's cache directory (null: the system folders alone).
    BackupDirectorySearch(BackupDirectoryConfig* config, bool forSync, const GlobalConfig* service);

    // The settings the folder's job and online disk belong to, or null (a
    // sync folder, a copy of a job).
    static const GlobalConfig* ServiceOf(const BackupDirectoryConfig* config);
    ~BackupDirectorySearch() override;
    BackupDirectorySearch(const BackupDirectorySearch&) = delete;
    BackupDirectorySearch& operator=(const BackupDirectorySearch&) = delete;

    // Walks from startPath (null: the folder's "directoryName") and reports
    // to finder. processExcluded hands excluded entries to ProcessExcludedFile
    // instead of the finder. The walk enters subdirectories unless
    // nonRecursive, "includeSubdirs" is off or the include type is 3;
    // directoriesAfterFiles reports all entries of a directory before
    // entering any; links and special files are listed only when asked.
    // False when the walk was stopped, or when startPath lies in an excluded
    // directory (nothing is reported then).
    bool EnumerateFiles(BackupSearchFileFinder* finder, bool processExcluded, const char* startPath, bool nonRecursive,
                        bool directoriesAfterFiles, bool includeSymlinks, bool includeSpecialFiles);

    BackupFileIncludeState GetIncludeStateForFile(const char* directory, KFoundFile* entry);
    BackupFileIncludeState GetIncludeStateForFile(const char* directory, const char* name, char separator);
    // The exclusion lists are matched with "/" whatever the separator.
    BackupFileIncludeState GetIncludeStateForDirectory(const char* directory, KFoundFile* entry);
    BackupFileIncludeState GetIncludeStateForDirectory(const char* directory, const char* name, char separator);

    // Some directory between "directoryName" and startPath is excluded (the
    // level directly below "directoryName" is not tested by the folder's
    // rules; a folder of the service is found at every level).
    bool StartDirectoryExcluded(const char* startPath);

    void PopulateTypesList();
    void PopulateTypesListForSync();
    void ClearTypesList();

    // The folder settings.
    BackupDirectoryConfig* DirectoryConfig() const { return dirConfig_; }
    // Entries skipped because their local path was too long, over every walk.
    int64_t SkippedLongPaths() const { return skippedLongPaths_; }

protected:
    // The walker's callbacks.
    void OnFile(const char* directory, KFoundFile* entry, bool& abort) override;
    void OnDirectory(const char* directory, KFoundFile* entry, bool& abort) override;
    // True exactly when the directory is included.
    bool CheckRecursion(const char* directory, KFoundFile* entry, bool& abort) override;
    // Printed above level 2 and handed to the receiver, unless the rules
    // leave the name out whatever it is.
    void OnUnreadable(const char* directory, const char* name, int error, bool& abort) override;
    // An excluded entry of a walk with processExcluded; nothing here.
    virtual void ProcessExcludedFile(const char* directory, const char* name);

private:
    using TypeSet = KelvorHash<FileTypeCounts, const char*, const char*, 20, KNullMutex, 0>;

    void AddType(const char* name);
    void AddGroup(int group);
    bool TypeListed(const char* name) const;  // the name's extension is in the type set
    // Decides on one entry and hands it to the receiver or, excluded in a walk
    // that processes excluded entries, to ProcessExcludedFile.
    void Report(const char* directory, KFoundFile* entry, bool isDirectory, bool& abort);
    // False (and counted) when the entry's local path is too long to use.
    bool UsablePath(const char* directory, const char* name);

    BackupDirectoryConfig* dirConfig_;          // rules of the walk; not owned
    TypeSet types_;                             // listed types by name, letter case ignored; owns them
    bool processExcluded_ = false;              // excluded entries go to ProcessExcludedFile
    BackupSearchFileFinder* finder_ = nullptr;  // receiver of the current walk; not owned
    CStr mountPath_;                            // the disk's mount path without a final '/', or empty
    ServiceFolders serviceFolders_;             // the service's own folders, never entered
    int64_t skippedLongPaths_ = 0;              // entries whose path was too long
};

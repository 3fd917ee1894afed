/*
 * Decides for a file or directory whether one folder's rules include it, and drives a directory
 * walk that passes each decision on. The constructor turns the listed types and groups into a
 * lookup set once; EnumerateFiles then starts KFileFinder, whose callbacks come back through
 * OnFile and OnDirectory to Report and through CheckRecursion before a directory is entered. Both
 * paths ask the same GetIncludeState methods, which can also be called without a walk. The
 * receiver and the excluded-entry mode are kept in members, so one search runs one walk at a time.
 */
#include "backup/BackupDirectorySearch.h"

#include <climits>
#include <cstring>

#include "backup/ShouldExclude.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFileFinder.h"
#include "foundation/KFoundFile.h"
#include "foundation/KMimeTypes.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorHashFunctions.h"
#include "foundation/KelvorPortHost.h"

namespace {

constexpr size_t kLongestPath = PATH_MAX - 1;  // bytes of a path that can still be opened by name

// The mount path of the online disk the folder's job belongs to, without a
// final '/'; empty when the folder has no job or disk or the drive is off.
CStr MountPathOf(const BackupDirectoryConfig* config) {
    if (!config->owner || !config->owner->owner) return CStr();
    const ConfigNetworkDrive& drive = config->owner->owner->networkDrive;
    const PlatformVersion platform = GetPlatform();
    if (!drive.IsEnabled(platform)) return CStr();
    CStr path = drive.Get(platform);
    while (path.GetLength() > 1 && path.EndsWith('/')) path.TruncateAt(path.GetLength() - 1);
    return path;
}

// Bytes of the entry's local path: the directory, a '/' unless it ends with
// one, and the name.
size_t LocalPathLength(const char* directory, const char* name) {
    // "/data" and "a.txt" give 5 + 1 + 5 = 11 bytes, while "/" and "a.txt" give 6 because no
    // second '/' is added.
    const size_t directoryLength = std::strlen(directory);
    const bool joined = directoryLength > 0 && directory[directoryLength - 1] != '/';
    return directoryLength + (joined ? 1 : 0) + std::strlen(name);
}

}  // namespace

// config must not be null here, although ServiceOf accepts null. The type set is complete before
// the first decision; after a change to the listed types it has to be populated again.
BackupDirectorySearch::BackupDirectorySearch(BackupDirectoryConfig* config, bool forSync, const GlobalConfig* service)
    : dirConfig_(config),
      types_(IStringHash, IStringCompare),
      mountPath_(MountPathOf(config)),
      serviceFolders_(service) {
    if (forSync)
        PopulateTypesListForSync();
    else
        PopulateTypesList();
}

BackupDirectorySearch::~BackupDirectorySearch() { ClearTypesList(); }

const GlobalConfig* BackupDirectorySearch::ServiceOf(const BackupDirectoryConfig* config) {
    if (!config || !config->owner || !config->owner->owner) return nullptr;
    return config->owner->owner->owner;
}

void BackupDirectorySearch::ClearTypesList() { types_.Clear(true); }

// A type can arrive twice, by itself and through its group; that does no harm, because TypeListed
// only asks whether a record is found.
void BackupDirectorySearch::AddType(const char* name) { types_.Insert(new FileTypeCounts(name)); }

void BackupDirectorySearch::AddGroup(int group) {
    const std::unique_ptr<KelvorStringArray> extensions = GetExtensionsForGroup(group);
    for (int i = 0; i < extensions->Count(); ++i) AddType(extensions->GetAt(i)->GetString());
}

void BackupDirectorySearch::PopulateTypesList() {
    ClearTypesList();
    const int type = dirConfig_->includeType;
    // With the other include types the set stays empty. Type 3 also uses "fileList", but as whole
    // file names, which must not be taken for types.
    if (type != itOnlyListedTypes && type != itAllButListedTypes) return;
    const KelvorStringArray& list = dirConfig_->fileList.strings;
    for (int i = 0; i < list.Count(); ++i) {
        // A group key is expanded into its extensions, so lookups never deal with groups. A single
        // type must be written with its dot: TypeListed searches for ".txt", which an entry "txt"
        // would not match.
        const char* entry = list.GetAt(i)->GetString();
        if (FileTypeCounts::IsGroup(entry))
            AddGroup(FileTypeCounts::GetGroupIndex(entry));
        else
            AddType(entry);
    }
}

void BackupDirectorySearch::PopulateTypesListForSync() {
    ClearTypesList();
    const int type = dirConfig_->includeType;
    if (type != itOnlyListedTypes && type != itAllButListedTypes) return;
    const KelvorStringArray& list = dirConfig_->excludeDirectories.strings;
    for (int i = 0; i < list.Count(); ++i) AddGroup(FileTypeCounts::GetGroupIndex(list.GetAt(i)->GetString()));
}

bool BackupDirectorySearch::TypeListed(const char* name) const {
    const char* extension = std::strrchr(name, '.');
    // "a.tar.gz" is looked up as ".gz". A name without a dot is never listed, so "README" is
    // excluded under include type 0 and included under type 1.
    return extension && types_.Lookup(extension) != nullptr;
}

BackupFileIncludeState BackupDirectorySearch::GetIncludeStateForFile(const char* directory, KFoundFile* entry) {
    return GetIncludeStateForFile(directory, entry->fileName, '/');
}

BackupFileIncludeState BackupDirectorySearch::GetIncludeStateForFile(const char* directory, const char* name,
                                                                     char separator) {
    // The first rule that matches gives the reason: a file on both exclusion lists is reported as
    // bfiManualExcluded. The include type is asked last, so listing a type cannot bring back a
    // file excluded by name.
    const KelvorStringArray& plain = dirConfig_->excludeFiles.strings;
    if (plain.Count() > 0 && ShouldExclude(directory, name, plain, false, separator)) return bfiManualExcluded;
    const KelvorStringArray& wild = dirConfig_->excludeFilesWildcard.strings;
    if (wild.Count() > 0 && ShouldExclude(directory, name, wild, true, separator)) return bfiWildcardExcluded;
    switch (static_cast<int>(dirConfig_->includeType)) {
        case itOnlyListedTypes:
            return TypeListed(name) ? bfiIncluded : bfiTypeExcluded;
        case itAllButListedTypes:
            return TypeListed(name) ? bfiTypeExcluded : bfiIncluded;
        case itOnlyFileList:
            return dirConfig_->fileList.strings.Contains(name) ? bfiIncluded : bfiNotInFileList;
        case itNone:
            return bfiNotSelected;
        default:
            return bfiIncluded;
    }
}

BackupFileIncludeState BackupDirectorySearch::GetIncludeStateForDirectory(const char* directory, KFoundFile* entry) {
    return GetIncludeStateForDirectory(directory, entry->fileName, '/');
}

// The mount test looks at the directory being listed, not at the entry. With the disk mounted at
// "/mnt/disk", the entry "disk" met while listing "/mnt" passes it, and the directories found
// further inside are excluded.
BackupFileIncludeState BackupDirectorySearch::GetIncludeStateForDirectory(const char* directory, const char* name,
                                                                          char /*separator*/) {
    const KelvorStringArray& plain = dirConfig_->excludeDirectories.strings;
    if (plain.Count() > 0 && ShouldExclude(directory, name, plain, false, '/')) return bfiManualExcluded;
    const KelvorStringArray& wild = dirConfig_->excludeDirectoriesWildcard.strings;
    if (wild.Count() > 0 && ShouldExclude(directory, name, wild, true, '/')) return bfiWildcardExcluded;
    // A directory listed inside the disk's own mount is the online disk itself.
    if (mountPath_.NotEmpty() && PathContains(mountPath_, directory, '/')) return bfiWildcardExcluded;
    // Its caches and settings change on every run and are no user's data.
    if (serviceFolders_.Holds(directory, name)) return bfiWildcardExcluded;
    return bfiIncluded;
}

bool BackupDirectorySearch::StartDirectoryExcluded(const char* startPath) {
    // Unlike the folder's rules, also tested right below "directoryName".
    if (serviceFolders_.Covers(dirConfig_->directoryName.value, startPath)) return true;
    CStr path(startPath);
    while (path.GetLength() > 1 && path.EndsWith('/')) path.TruncateAt(path.GetLength() - 1);
    const unsigned rootLength = dirConfig_->directoryName.value.GetLength();
    CStr parent;
    CStr name;
    // The walk only judges entries below its start, so the directories leading to the start are
    // tested here, from the deepest upwards. For "/home" and "/home/a/b/c", "c" and "b" are
    // tested; then the parent is "/home" itself, no longer than the root, and the loop ends before
    // "a". Only lengths are compared, so startPath is expected to lie under "directoryName".
    while (SplitPath(path, parent, name, '/') && parent.GetLength() > rootLength) {
        if (GetIncludeStateForDirectory(parent, name, '/') != bfiIncluded) return true;
        path = parent;
    }
    return false;
}

bool BackupDirectorySearch::EnumerateFiles(BackupSearchFileFinder* finder, bool processExcluded, const char* startPath,
                                           bool nonRecursive, bool directoriesAfterFiles, bool includeSymlinks,
                                           bool includeSpecialFiles) {
    processExcluded_ = processExcluded;
    finder_ = finder;
    const char* start = dirConfig_->directoryName.value.GetString();
    if (startPath) {
        if (StartDirectoryExcluded(startPath)) return false;
        start = startPath;
    }
    // Under include type 3 only files directly in the start directory can match, since the listed
    // names carry no directory.
    const bool recursive = !nonRecursive && dirConfig_->includeSubdirs && dirConfig_->includeType != itOnlyFileList;
    KFileFinder walker;
    return walker.Traverse(this, start, recursive, includeSymlinks, includeSpecialFiles, directoriesAfterFiles);
}

bool BackupDirectorySearch::UsablePath(const char* directory, const char* name) {
    // The limit itself is still allowed: where PATH_MAX is 4096, a path of 4095 bytes passes and
    // one of 4096 is skipped.
    if (LocalPathLength(directory, name) <= kLongestPath) return true;
    ++skippedLongPaths_;
    if (kelvorDebugLevel > 2) ExternDebugPrint("Path too long, skipped: %s/%s", directory, name);
    return false;
}

void BackupDirectorySearch::OnFile(const char* directory, KFoundFile* entry, bool& abort) {
    Report(directory, entry, false, abort);
}

void BackupDirectorySearch::OnDirectory(const char* directory, KFoundFile* entry, bool& abort) {
    Report(directory, entry, true, abort);
}

void BackupDirectorySearch::Report(const char* directory, KFoundFile* entry, bool isDirectory, bool& abort) {
    // Comes before the rules, so an overlong entry reaches neither the receiver nor
    // ProcessExcludedFile, and abort is left alone so that the walk goes on.
    if (!UsablePath(directory, entry->fileName)) return;
    const BackupFileIncludeState state =
        isDirectory ? GetIncludeStateForDirectory(directory, entry) : GetIncludeStateForFile(directory, entry);
    // bfiWildcardExcluded has several causes, so the service folders are asked again, and only
    // when the line would be printed.
    if (isDirectory && state == bfiWildcardExcluded && kelvorDebugLevel > 2 &&
        serviceFolders_.Holds(directory, entry->fileName))
        ExternDebugPrint("Backup Search: Leaving out the service's own folder: %s/%s", directory, entry->fileName);
    // An excluded entry goes to one place only. Without a receiver the remaining entries are
    // dropped quietly.
    if (processExcluded_ && state != bfiIncluded)
        ProcessExcludedFile(directory, entry->fileName);
    else if (finder_ && isDirectory)
        finder_->OnDirectory(directory, entry, state, abort);
    else if (finder_)
        finder_->OnFile(directory, entry, state, abort);
}

bool BackupDirectorySearch::CheckRecursion(const char* directory, KFoundFile* entry, bool& /*abort*/) {
    // A directory too long to use was already counted when it was reported.
    if (LocalPathLength(directory, entry->fileName) > kLongestPath) return false;
    // Decided afresh rather than remembered from Report; both use the same rules, so a directory
    // reported as excluded is not entered.
    return GetIncludeStateForDirectory(directory, entry) == bfiIncluded;
}

void BackupDirectorySearch::OnUnreadable(const char* directory, const char* name, int error, bool& abort) {
    // Whether the unreadable name is a file or a directory is unknown, so it is dropped only when
    // it would be excluded as either. A name excluded just by its file type is still reported, as
    // it could be an included directory. An empty name stands for the directory itself and is
    // reported without asking the rules.
    if (name[0] != '\0' && GetIncludeStateForDirectory(directory, name, '/') != bfiIncluded &&
        GetIncludeStateForFile(directory, name, '/') != bfiIncluded)
        return;
    if (kelvorDebugLevel > 2)
        ExternDebugPrint("Backup Search: Could not read %s%s%s: %s (%d)", directory, name[0] ? "/" : "", name,
                         std::strerror(error), error);
    if (finder_) finder_->OnUnreadable(directory, name, error, abort);
}

void BackupDirectorySearch::ProcessExcludedFile(const char* /*directory*/, const char* /*name*/) {}

/*
 * Answers questions about one backup job's folder settings and edits them in place in job_. The
 * look-ups walk job_->backupDirectories for an exact path or for the longest covering folder, and
 * the exclusion status, the check state and the edits by path build on them. CheckExcludeStatus
 * climbs from a path up to the setting's folder and also decides how StartDirectoryEnumeration
 * reports files. A background count runs in enumerator_ on its own copy of a setting, so edits of
 * that setting do not disturb it. CreateBackupJobConfig hands out the edited result as a copy.
 */
#include "backup/BackupJobOracle.h"

#include <cstring>

#include "backup/BackupDirectorySearch.h"
#include "backup/ShouldExclude.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KDException.h"
#include "foundation/KFileFinder.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortHost.h"
#include "foundation/KelvorStringArray.h"

namespace {

// The setting's folder is path or one of its parents. A folder name ending
// in '/' (the root) covers everything below it.
bool DirectoryCovers(const CStr& directoryName, const char* path) {
    const size_t length = directoryName.GetLength();
    if (length == 0 || std::strncmp(directoryName, path, length) != 0) return false;
    // The prefix must end at a path boundary: "/data" covers "/data" and "/data/x" but not
    // "/database". Without the last test "/" would not cover "/etc", where the character after the
    // prefix is 'e'.
    return path[length] == 0 || path[length] == '/' || directoryName.GetLastChar() == '/';
}

bool IsTypeListType(IncludeTypeSetting type) { return type == itOnlyListedTypes || type == itAllButListedTypes; }

// Adds text unless an equal entry is there; marks the list modified.
void AddUnique(ConfigStringArray& list, const char* text) {
    if (list.strings.Contains(text)) return;
    list.strings.Append(text);
    list.modified = true;
}

// Removes every equal entry; marks the list modified when one went.
void RemoveAll(ConfigStringArray& list, const char* text) {
    // Runs backwards because RemoveAt shifts the later entries down; a forward loop would step
    // over the one after each removal.
    for (int i = list.strings.Count() - 1; i >= 0; --i) {
        const CStr* entry = list.strings.GetAt(i);
        if (entry && *entry == text) {
            list.strings.RemoveAt(i);
            list.modified = true;
        }
    }
}

void RequireSetting(const BackupDirectoryConfig* setting) {
    if (!setting) KD_THROW_MSG(xAssertFailed, "NULL != dirConfig");
}

// Reports every regular file of the folder with one state.
void ReportPlainFiles(BackupSearchFileFinder* receiver, const char* path, BackupFileIncludeState state) {
    KFileFinder finder;
    bool abort = false;
    for (KFoundFile* entry = finder.FindFirst(path, "*", false, false, false); entry; entry = finder.FindNext()) {
        if ((entry->GetUnixMode() & KFoundFile::kTypeMask) != KFoundFile::kTypeRegular) continue;
        receiver->OnFile(path, entry, state, abort);
    }
}

}  // namespace

BackupJobOracle::BackupJobOracle(std::unique_ptr<BackupJobConfig> job) : job_(std::move(job)) {
    // An empty job stands in for null, so the methods can use job_ without a check.
    if (!job_) job_ = std::make_unique<BackupJobConfig>();
}

// The enumerator's setting copy points at job_ through its owner, so the count has to end before
// the job is destroyed.
BackupJobOracle::~BackupJobOracle() { CancelBackupEnumeration(); }

// No path is normalized, so "/data/" does not find a setting for "/data". If two settings name the
// same folder, the first in the job's order wins.
BackupDirectoryConfig* BackupJobOracle::GetExactBackupDirForDirectory(const char* path) const {
    for (BackupDirectoryConfig* setting : job_->backupDirectories.Walk())
        if (setting->directoryName.value == path) return setting;
    return nullptr;
}

BackupDirectoryConfig* BackupJobOracle::GetBackupDirForDirectory(const char* path, BackupDirMatch& match) const {
    if (BackupDirectoryConfig* exact = GetExactBackupDirForDirectory(path)) {
        match = bdmExact;
        return exact;
    }
    // Also set when no parent is found, so callers must test the returned pointer before they rely
    // on match.
    match = bdmParent;
    return GetParentBackupDirForDirectory(path);
}

// A setting for path itself counts too if it includes subfolders, since DirectoryCovers accepts
// equal paths. With settings for "/data" (5 characters) and "/data/photos" (12), the folder
// "/data/photos/raw" gets the second.
BackupDirectoryConfig* BackupJobOracle::GetParentBackupDirForDirectory(const char* path) const {
    BackupDirectoryConfig* best = nullptr;
    for (BackupDirectoryConfig* setting : job_->backupDirectories.Walk()) {
        if (!setting->includeSubdirs.value || !DirectoryCovers(setting->directoryName.value, path)) continue;
        if (!best || setting->directoryName.value.GetLength() > best->directoryName.value.GetLength()) best = setting;
    }
    return best;
}

bool BackupJobOracle::HasChildBackupDirs(const char* path) const {
    const CStr folder(path);
    // The roles are swapped here: path is the covering folder and the settings are tested against
    // it. A setting for path itself also gives true.
    for (BackupDirectoryConfig* setting : job_->backupDirectories.Walk())
        if (DirectoryCovers(folder, setting->directoryName.value)) return true;
    return false;
}

// Does not look for an existing setting of the folder; SetBackupOptions does so before it calls
// this.
BackupDirectoryConfig* BackupJobOracle::AddBackupDirectory(const char* path, IncludeTypeSetting type,
                                                           bool includeSubdirs) {
    auto setting = std::make_unique<BackupDirectoryConfig>();
    setting->directoryName.Set(path);
    setting->basePath.Set(GetBasePathForDirectory(path));
    setting->includeSubdirs.Set(includeSubdirs);
    setting->includeType.Set(type);
    BackupDirectoryConfig* added = setting.get();
    // The job takes ownership, so the plain pointer to return is taken before the release.
    job_->AddBackupDirectoryConfig(setting.release());
    return added;
}

void BackupJobOracle::RemoveBackupDirectory(const char* path) {
    // The unique_ptr deletes the setting at the end of the function, after Remove has taken it out
    // of the job's list. Pointers to it held by callers are invalid from then on.
    std::unique_ptr<BackupDirectoryConfig> setting(GetExactBackupDirForDirectory(path));
    if (setting) job_->backupDirectories.Remove(setting.get());
}

// Derives the remote folder from the nearest ancestor that has its own setting, whether or not
// that one includes subfolders; without such an ancestor it builds a default from the computer
// name. Both results end in '/'.
CStr BackupJobOracle::GetBasePathForDirectory(const char* path) const {
    const CStr full(path);
    CStr ancestor = full;
    while (ancestor != "/") {
        ancestor = GetParentDirectory(ancestor, false);
        // An absolute path that runs out of parents still gets a try at "/", so a setting for the
        // root is found. A relative path has no root and goes straight to the default.
        if (ancestor.IsEmpty()) {
            if (!full.StartsWith('/')) break;
            ancestor = "/";
        }
        const BackupDirectoryConfig* setting = GetExactBackupDirForDirectory(ancestor);
        if (!setting) continue;
        CStr result = setting->basePath.value;
        // Counts the ancestor and its separator, which "/" already contains. For
        // "/data/photos/raw" below a "/data" setting with base "/backups/host/data/", skip is 6,
        // the rest is "photos/raw" and the result "/backups/host/data/photos/raw/". Below "/" skip
        // is 1.
        const unsigned skip = ancestor.GetLength() + (ancestor.EndsWith('/') ? 0 : 1);
        if (full.GetLength() > skip) {
            CStr rest;
            full.GetMiddle(skip, full.GetLength() - skip, rest);
            if (!result.EndsWith('/')) result += "/";
            result += rest;
        }
        if (!result.EndsWith('/')) result += "/";
        return result;
    }
    // On a computer named "host", "/data" becomes "/backups/host/data/". Colons are dropped from
    // the name and the path alike.
    CStr result("/backups/");
    result += GetComputerNameUTF8();
    if (!full.StartsWith('/')) result += "/";
    result += full;
    result.Replace(":", "");
    SanitizePath(result, TrailingSlashAdd, PathStyleSlash);
    return result;
}

BackupDirectoryConfig* BackupJobOracle::SetBackupOptions(const char* path, IncludeTypeSetting type,
                                                         bool includeSubdirs) {
    BackupDirectoryConfig* setting = GetExactBackupDirForDirectory(path);
    if (!setting) return type == itNone ? nullptr : AddBackupDirectory(path, type, includeSubdirs);
    if (type == itNone) {
        RemoveBackupDirectory(path);
        return nullptr;
    }
    // Switching between the two type-list types keeps the list, while going from itOnlyListedTypes
    // to itAllFiles empties it. The strings are changed directly, so the modified mark has to be
    // set by hand.
    if (IsTypeListType(setting->includeType.value) != IsTypeListType(type) && setting->fileList.strings.Count() > 0) {
        setting->fileList.strings.Clear(true);
        setting->fileList.modified = true;
    }
    setting->includeType.Set(type);
    setting->includeSubdirs.Set(includeSubdirs);
    return setting;
}

BackupDirectoryConfig* BackupJobOracle::SetBackupAdvancedOptions(const char* path, const char* basePath,
                                                                 const KelvorStringArray& folderWildcards,
                                                                 const KelvorStringArray& fileWildcards,
                                                                 bool backupUnchanged) {
    BackupDirectoryConfig* setting = GetExactBackupDirForDirectory(path);
    // The folder needs its own setting first, which SetBackupOptions makes; a covering parent is
    // not enough. The wildcard lists given here replace the old ones as a whole, and the plain
    // exclusion lists stay as they are.
    if (!setting) KD_THROW_MSG(xAssertFailed, "NULL != backupDir");
    setting->basePath.Set(basePath);
    setting->excludeDirectoriesWildcard.Set(folderWildcards);
    setting->excludeFilesWildcard.Set(fileWildcards);
    setting->alwaysBackup.Set(backupUnchanged);
    return setting;
}

void BackupJobOracle::GetBackupAdvancedOptions(const char* path, CStr& basePath, KelvorStringArray& folderWildcards,
                                               KelvorStringArray& fileWildcards, bool& backupUnchanged) const {
    const BackupDirectoryConfig* setting = GetExactBackupDirForDirectory(path);
    // Thrown before any output is written, so the caller's variables keep their values.
    if (!setting) KD_THROW_MSG(xAssertFailed, "NULL != backupDir");
    basePath = setting->basePath.value;
    folderWildcards = setting->excludeDirectoriesWildcard.strings;
    fileWildcards = setting->excludeFilesWildcard.strings;
    backupUnchanged = setting->alwaysBackup.value;
}

// The full path goes into the list of the nearest covering setting. A folder that no setting
// covers is left alone without an error.
void BackupJobOracle::ExcludeDirectoryFromBackup(const char* path) {
    if (BackupDirectoryConfig* parent = GetParentBackupDirForDirectory(path))
        AddUnique(parent->excludeDirectories, path);
}

// Takes back only a plain entry; a folder that also matches a wildcard list stays excluded.
void BackupJobOracle::UnexcludeDirectoryFromBackup(const char* path) {
    if (BackupDirectoryConfig* parent = GetParentBackupDirForDirectory(path))
        RemoveAll(parent->excludeDirectories, path);
}

void BackupJobOracle::AddFileToListOfFiles(const char* name, BackupDirectoryConfig* setting) {
    RequireSetting(setting);
    AddUnique(setting->fileList, name);
}

// Entries are compared as text, so name must be written just as it was when added.
void BackupJobOracle::RemoveFileFromListOfFiles(const char* name, BackupDirectoryConfig* setting) {
    RequireSetting(setting);
    RemoveAll(setting->fileList, name);
}

void BackupJobOracle::ExcludeFileFromBackup(const char* fullPath, BackupDirectoryConfig* setting) {
    RequireSetting(setting);
    AddUnique(setting->excludeFiles, fullPath);
}

void BackupJobOracle::UnexcludeFileFromBackup(const char* fullPath, BackupDirectoryConfig* setting) {
    RequireSetting(setting);
    RemoveAll(setting->excludeFiles, fullPath);
}

// Works from the outside in: the folders above path are judged before path itself. With setting
// "/data" and "/data/tmp" excluded, "/data/tmp/a/b" recurses to "/data/tmp", which gives
// besExcluded; "a" turns that into besParentExcluded and "b" passes it on.
BackupExcludeStatus BackupJobOracle::CheckExcludeStatus(const char* path, bool isDirectory,
                                                        BackupDirectoryConfig* setting) const {
    if (!setting) setting = GetParentBackupDirForDirectory(path);
    // A folder is never excluded by its own rules: the walk starts inside it.
    if (!setting || setting->directoryName.value == path) return besNotExcluded;
    CStr parent, name;
    if (!SplitPath(path, parent, name, '/')) return besNotExcluded;
    // Ends the recursion at the setting's folder: for "/data/tmp" the parent "/data" is no longer
    // than the setting's name, so nothing above it is tested. The setting is handed down, so every
    // level is judged by the same lists.
    if (parent.GetLength() > setting->directoryName.value.GetLength()) {
        const BackupExcludeStatus above = CheckExcludeStatus(parent, true, setting);
        if (above == besExcluded || above == besParentExcluded) return besParentExcluded;
        if (above == besWildcard) return besWildcard;
    }
    const ConfigStringArray& plain = isDirectory ? setting->excludeDirectories : setting->excludeFiles;
    const ConfigStringArray& wildcards =
        isDirectory ? setting->excludeDirectoriesWildcard : setting->excludeFilesWildcard;
    if (plain.strings.Count() == 0 && wildcards.strings.Count() == 0) return besNotExcluded;
    // Plain entries come first, so a path on both lists reports besExcluded, which
    // GetCheckStateForDirectory shows as a manual exclusion.
    if (ShouldExclude(parent, name, plain.strings, false, '/')) return besExcluded;
    if (ShouldExclude(parent, name, wildcards.strings, true, '/')) return besWildcard;
    return besNotExcluded;
}

// A folder's own setting decides first, even where an outer setting excludes the folder. Only
// without one do the covering parent's exclusions and then its narrower rules count.
BackupNodeCheckState BackupJobOracle::GetCheckStateForDirectory(const char* path) const {
    BackupDirMatch match = bdmExact;
    const BackupDirectoryConfig* setting = GetBackupDirForDirectory(path, match);
    if (setting && match == bdmExact) {
        const bool custom =
            setting->includeType.value != itAllFiles || setting->excludeDirectories.strings.Count() > 0 ||
            setting->excludeDirectoriesWildcard.strings.Count() > 0 || setting->excludeFiles.strings.Count() > 0 ||
            setting->excludeFilesWildcard.strings.Count() > 0 || !setting->includeSubdirs.value;
        return custom ? ncsCheckedCustom : ncsChecked;
    }
    if (!setting) return HasChildBackupDirs(path) ? ncsChildChecked : ncsUnchecked;
    // The cast only fits the parameter type; CheckExcludeStatus does not change the setting.
    switch (CheckExcludeStatus(path, true, const_cast<BackupDirectoryConfig*>(setting))) {
        case besExcluded:
            return ncsManualExcluded;
        case besWildcard:
            return ncsWildcardExcluded;
        case besParentExcluded:
            return ncsParentManualExcluded;
        case besNotExcluded:
            break;
    }
    // A type list or a wildcard can leave out files anywhere below, so the folder cannot be shown
    // as fully checked, even if nothing in it matches now.
    if (setting->includeType.value != itAllFiles || setting->excludeDirectoriesWildcard.strings.Count() > 0 ||
        setting->excludeFilesWildcard.strings.Count() > 0)
        return ncsParentCheckedCustom;
    // Looks for exclusions at or below this folder. For "/data/photos", an excluded
    // "/data/photos/a.jpg" gives ncsParentCheckedCustom, while an excluded "/data/music" leaves
    // ncsParentChecked.
    const CStr folder(path);
    for (const ConfigStringArray* list : {&setting->excludeFiles, &setting->excludeDirectories})
        for (int i = 0; i < list->strings.Count(); ++i)
            if (const CStr* entry = list->strings.GetAt(i); entry && DirectoryCovers(folder, *entry))
                return ncsParentCheckedCustom;
    return ncsParentChecked;
}

void BackupJobOracle::StartDirectoryEnumeration(BackupSearchFileFinder* receiver, const char* path,
                                                BackupDirectoryConfig* setting) const {
    if (!setting) {
        ReportPlainFiles(receiver, path, bfiNotSelected);
        return;
    }
    // When the folder itself is ruled out, all its files share one state and no file rules are
    // tried. A wildcard match is also reported as bfiParentExcluded.
    if (CheckExcludeStatus(path, true, setting) != besNotExcluded) {
        ReportPlainFiles(receiver, path, bfiParentExcluded);
        return;
    }
    BackupDirectorySearch search(setting, false, BackupDirectorySearch::ServiceOf(setting));
    search.EnumerateFiles(receiver, false, path, true, false, true, true);
}

void BackupJobOracle::StartBackupEnumeration(BackupDirectoryConfig* config, bool countTypes) {
    // Comes before the null check, so even a call that fails ends the previous count.
    CancelBackupEnumeration();
    if (!config) KD_THROW_MSG(xAssertFailed, "NULL != config");
    // The thread reads this copy while the caller may go on editing the original. The copy is not
    // in the job's list, so its owner is set by hand.
    auto copy = std::make_unique<BackupDirectoryConfig>(*config, true);
    copy->owner = job_.get();
    auto enumerator = std::make_unique<AsyncBackupEnumerator>(std::move(copy), countTypes);
    const int error = enumerator->StartAsyncThread();
    if (error != 0) KD_THROW(xFailed, "Unable to start the file count (%d)", error);
    // Stored only once the thread runs; after a failed start enumerator_ stays null and the counts
    // read 0.
    enumerator_ = std::move(enumerator);
}

// Destroys the enumerator and its results with it, so the counts go back to 0.
void BackupJobOracle::CancelBackupEnumeration() { enumerator_.reset(); }

// A finished enumerator is kept, so its totals stay readable until a cancel or the next start. The
// two values are read one after the other and may differ by a few files while the thread runs.
void BackupJobOracle::GetEnumerationCounts(int& count, int64_t& size) {
    count = enumerator_ ? static_cast<int>(enumerator_->IncludedCount()) : 0;
    size = enumerator_ ? enumerator_->IncludedBytes() : 0;
}

bool BackupJobOracle::BackupEnumerationActive() { return enumerator_ && enumerator_->AsyncThreadRunning(); }

int64_t BackupJobOracle::GetFileCountUpdateValue() const { return enumerator_ ? enumerator_->FilesSeen() : 0; }

// Without an enumerator the callback is not called.
void BackupJobOracle::EnumerateFileTypes(AsyncBackupEnumerator::TypeCallback callback, void* context) const {
    if (enumerator_) enumerator_->EnumerateFileTypes(callback, context);
}

// Holds the edits made so far; later ones do not reach the copy.
std::unique_ptr<BackupJobConfig> BackupJobOracle::CreateBackupJobConfig() const {
    return std::make_unique<BackupJobConfig>(*job_, true);
}

bool BackupJobOracle::AddOrUpdateNetworkShare(const char* path, const char* userName, const char* password) {
    return job_->AddOrUpdateNetworkShare(path, userName, password);
}

NetworkShareConfig* BackupJobOracle::GetNetworkShareByPath(const char* path) const {
    return job_->GetNetworkShareByPath(path);
}

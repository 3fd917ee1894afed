// The selected folder's file list, clicks on files and file types, and the
// folder option edits of the selection editor.
#include "backup/BackupSelectionController.h"
#include "configuration/BackupDirectoryConfig.h"
#include "foundation/KDException.h"
#include "foundation/KFoundFile.h"
#include "foundation/KMimeTypes.h"
#include "foundation/KPathUtil.h"

namespace {

constexpr char kUnableToAddFile[] = "Unable to add file to backup";

// Null for the states a click can act on; OnFileChecked asks only for the three that it refuses.
const char* FileStateMessage(BackupFileIncludeState state) {
    switch (state) {
        case bfiWildcardExcluded:
            return "This file is excluded based on a wildcard filter.\n"
                   "You must remove the wildcard filter to backup this file.";
        case bfiTypeExcluded:
            return "This file is excluded because it is not in the list of file types included in your backup.\n"
                   "You must remove add this type of file to your list of file types to backup.";
        case bfiParentExcluded:
            return "The file you selected has been excluded because a parent folder is excluded.\n"
                   "You must remove the parent folder exclusion to backup this file.";
        default:
            return nullptr;
    }
}

}  // namespace

// Receives the walk that RefreshFileList starts. The values are taken out of entry at once, as it
// must not be kept after the call.
void BackupSelectionController::OnFile(const char* /*directory*/, KFoundFile* entry, BackupFileIncludeState state,
                                       bool& abort) {
    if (abort) return;
    buffer_.Append(entry->fileName, entry->fileSize, state);
    // With 250,000 files, two batches of 100,000 go out from here and the last 50,000 from the
    // flush in RefreshFileList.
    if (buffer_.Count() >= kFileBatch) FlushFiles();
}

// Folders are shown in the tree, so the file list ignores them.
void BackupSelectionController::OnDirectory(const char* /*directory*/, KFoundFile* /*entry*/,
                                            BackupFileIncludeState /*state*/, bool& /*abort*/) {}

// The empty check spares the views an AddFiles with nothing in it; clearing afterwards keeps these
// files out of the next batch.
void BackupSelectionController::FlushFiles() {
    if (buffer_.Count() == 0) return;
    dual_->AddFiles(buffer_);
    buffer_.Clear();
}

void BackupSelectionController::RefreshFileList(SelectionTreeNode* node) {
    dual_->ClearFileList();
    BackupDirMatch match = bdmExact;
    // The setting may belong to a folder further up, and is null when none covers this one; the
    // walk is then started with null.
    BackupDirectoryConfig* setting = oracle_->GetBackupDirForDirectory(node->path, match);
    // Drops files left behind if an earlier walk ended in an exception before its flush.
    buffer_.Clear();
    oracle_->StartDirectoryEnumeration(this, node->path, setting);
    FlushFiles();
}

void BackupSelectionController::OnFileChecked(const CStr& name) {
    BackupJobOracle& oracle = RequireOracle();
    SelectionTreeNode* node = FolderNode(selectedNode_);
    BackupFileIncludeState state = bfiIncluded;
    // The state held by local_ picks the edit below, so each case must also report the new state,
    // or the next click would repeat the same edit.
    if (!node || !local_->GetSelectedFile(name, state)) return;
    BackupDirMatch match = bdmExact;
    BackupDirectoryConfig* setting = oracle.GetBackupDirForDirectory(node->path, match);
    const CStr fullPath = CombinePath(node->path, name);
    switch (state) {
        case bfiIncluded:
            if (!setting) KD_THROW_MSG(xAssertFailed, "NULL != backupDir");
            // A file list belongs to one folder and takes the bare name, while an exclusion may be
            // kept in a setting further up and needs the full path: "a.txt" against
            // "/home/anna/a.txt".
            if (setting->includeType.value == itOnlyFileList) {
                oracle.RemoveFileFromListOfFiles(name, setting);
                dual_->SetFileCheckState(name, bfiNotInFileList);
            } else {
                oracle.ExcludeFileFromBackup(fullPath, setting);
                dual_->SetFileCheckState(name, bfiManualExcluded);
            }
            break;
        case bfiNotSelected:
            // No setting includes the file yet, so the folder gets one of its own that takes only
            // listed files and no subfolders. The pointer from the lookup above is replaced by the
            // one returned here.
            setting = oracle.SetBackupOptions(node->path, itOnlyFileList, false);
            oracle.AddFileToListOfFiles(name, setting);
            dual_->SetFileCheckState(name, bfiIncluded);
            // False because the file's new state has just been sent; only the options view and the
            // type list need to follow the new setting.
            OnSelectedNodeChanged(node->id, false);
            break;
        case bfiNotInFileList:
            if (!setting || setting->includeType.value != itOnlyFileList)
                KD_THROW_MSG(xAssertFailed, "NULL != backupDir && backupDir->includeType.value == listOfFiles");
            oracle.AddFileToListOfFiles(name, setting);
            dual_->SetFileCheckState(name, bfiIncluded);
            break;
        case bfiManualExcluded:
            if (!setting) KD_THROW_MSG(xAssertFailed, "backupDir");
            oracle.UnexcludeFileFromBackup(fullPath, setting);
            dual_->SetFileCheckState(name, bfiIncluded);
            break;
        case bfiWildcardExcluded:
        case bfiTypeExcluded:
        case bfiParentExcluded:
            dual_->DisplayErrorMessage(FileStateMessage(state), kUnableToAddFile);
            break;
    }
    // An edit to one file can change the check state of its folder and of the folders above.
    UpdateTreeCheckStates(node, true);
}

void BackupSelectionController::OnFileTypeChecked(const CStr& type) {
    BackupJobOracle& oracle = RequireOracle();
    SelectionTreeNode* node = FolderNode(selectedNode_);
    if (!node) return;
    // Types are edited only in a setting on this very folder; an inherited one is left alone and
    // the click is ignored.
    BackupDirectoryConfig* setting = oracle.GetExactBackupDirForDirectory(node->path);
    if (!setting) return;
    switch (local_->GetFileTypeChecked(type)) {
        case ftcsUnchecked:
            oracle.AddFileToListOfFiles(type, setting);
            // The group covers its extensions, so their single entries are removed. Otherwise they
            // would stay listed, and included, after the group is unchecked.
            if (FileTypeCounts::IsGroup(type)) {
                const std::unique_ptr<KelvorStringArray> members =
                    GetExtensionsForGroup(FileTypeCounts::GetGroupIndex(type));
                for (int i = 0; i < members->Count(); ++i)
                    if (const CStr* member = members->GetAt(i)) oracle.RemoveFileFromListOfFiles(*member, setting);
            }
            dual_->UpdateFileTypeChecked(type, ftcsChecked);
            break;
        // The type has no entry of its own to remove; the group has to be unchecked instead.
        case ftcsCheckedByGroup:
            dual_->DisplayErrorMessage(
                CStr::FormatStatic("This file type is selected because you have selected %s, it cannot be unchecked "
                                   "by itself",
                                   FileGroupToString(GetFileGroupForFile(type))),
                "Unable to uncheck");
            break;
        case ftcsChecked:
            oracle.RemoveFileFromListOfFiles(type, setting);
            dual_->UpdateFileTypeChecked(type, ftcsUnchecked);
            break;
    }
    RefreshFileList(node);
}

void BackupSelectionController::OnBackupOptionsChanged(int nodeID, IncludeTypeSetting type, bool includeSubdirs) {
    BackupJobOracle& oracle = RequireOracle();
    SelectionTreeNode* node = FolderNode(nodeID);
    if (!node) return;
    oracle.SetBackupOptions(node->path, type, includeSubdirs);
    // Must come before the selection, since ShowFolderView chooses the view from the node's check
    // state. The edited node becomes the selected one, even if another was selected before.
    UpdateTreeCheckStates(node, true);
    OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::OnBackupAdvancedOptionsChanged(int nodeID, const char* basePath,
                                                               const KelvorStringArray& folderWildcards,
                                                               const KelvorStringArray& fileWildcards,
                                                               bool backupUnchanged) {
    BackupJobOracle& oracle = RequireOracle();
    SelectionTreeNode* node = FolderNode(nodeID);
    if (!node) return;
    // The values are passed on as they came, with no check here.
    oracle.SetBackupAdvancedOptions(node->path, basePath, folderWildcards, fileWildcards, backupUnchanged);
    // The selection below lists the folder's files anew under the new rules.
    UpdateTreeCheckStates(node, true);
    OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::OnFolderExcludedChanged(int nodeID, bool excluded) {
    BackupJobOracle& oracle = RequireOracle();
    SelectionTreeNode* node = FolderNode(nodeID);
    if (!node) return;
    // Follows the flag given, unlike a click in the tree, where OnNodeChecked derives the action
    // from the present state.
    if (excluded)
        oracle.ExcludeDirectoryFromBackup(node->path);
    else
        oracle.UnexcludeDirectoryFromBackup(node->path);
    UpdateTreeCheckStates(node, true);
    OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::GetBackupAdvancedOptions(int nodeID, CStr& basePath, KelvorStringArray& folderWildcards,
                                                         KelvorStringArray& fileWildcards,
                                                         bool& backupUnchanged) const {
    BackupJobOracle& oracle = RequireOracle();
    // Cleared before the node is looked up, so a caller's old contents do not survive for a node
    // that is no folder. Before Init the exception comes first and the arguments stay untouched.
    basePath.Empty();
    folderWildcards.Clear(true);
    fileWildcards.Clear(true);
    backupUnchanged = false;
    if (const SelectionTreeNode* node = FolderNode(nodeID))
        oracle.GetBackupAdvancedOptions(node->path, basePath, folderWildcards, fileWildcards, backupUnchanged);
}

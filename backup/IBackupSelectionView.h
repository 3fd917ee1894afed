#pragma once
// IBackupSelectionView: what the selection editor tells a view of the job's
// selection: tree nodes and their check boxes, the selected folder's files,
// the file types with counts, the option panel and messages. The controller
// sends every change to the local view (which it reads back) and the remote
// view (events for the front end); the operations keep this order.
//
// "placeholder" tells the front end that a node can be expanded and its
// children are not loaded yet. Texts are UTF-8; null reads as empty.

#include <cstdint>

#include "backup/BackupFileIncludeState.h"
#include "backup/BackupSelectionTypes.h"
#include "backup/FileTypeCounts.h"
#include "configuration/BackupEnums.h"

class KFoundBackupFileList;
class KelvorStringArray;

class IBackupSelectionView {
public:
    virtual ~IBackupSelectionView() = default;
    // Returns the node id.
    virtual int AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name, const char* path,
                                  bool placeholder, BackupNodeCheckState state, FolderIconType icon,
                                  const char* data) = 0;
    virtual void AddFile(const char* name, int64_t size, BackupFileIncludeState state) = 0;
    virtual void AddFiles(KFoundBackupFileList& files) = 0;
    virtual void ExpandDefaultTreeNode() = 0;
    virtual void SelectTreeNode(int nodeID) = 0;
    virtual void SetBackupView(BackupViewType view) = 0;
    virtual void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) = 0;
    virtual void SetBackupOptionsIncludeType(IncludeTypeSetting type, bool includeSubdirs) = 0;
    virtual void SetBackupOptionsExcludeFolder(bool excluded) = 0;
    virtual void SetBackupOptionsNetworkShareLogin(const char* userName, const char* password) = 0;
    // Removes the node's children (recursively).
    virtual void CollapseToPlaceholder(int nodeID) = 0;
    virtual void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) = 0;
    virtual void SetFileCheckState(const char* name, BackupFileIncludeState state) = 0;
    // members: a group's extensions seen, or null for a single type.
    virtual void UpdateFileTypeCount(const char* type, int count, int64_t size, const KelvorStringArray* members) = 0;
    virtual void UpdateFileTypeChecked(const char* type, FileTypeCheckState state) = 0;
    virtual void ClearFileList() = 0;
    virtual void ClearTypesList() = 0;
    virtual void DisplayErrorMessage(const char* message, const char* title) = 0;
};

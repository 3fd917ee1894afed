#pragma once
// LocalSelectionView: the selection editor's own copy of what the front end
// sees, which the controller reads back: the folder tree, the listed files
// with their states, and the chosen file types. Operations that only steer
// the front end's display do nothing here.
//
// Types: a record per type key (letter case ignored), absent meaning
// unchecked. Checking a group key checks its extensions by group (2);
// unchecking it returns them to unchecked; the remote view hears of the
// group key alone.
//
// Ownership: owns its nodes (the tree only links them). Thread safety: one
// thread. Failures (KDException 90 "xAssertFailed"): "NULL != parentNode" for
// an unknown parent, "folderTreeHash.Lookup(nodeID) == NULL" for an id in
// use, "NULL != node" for the state of an unknown node.

#include <memory>
#include <string>
#include <unordered_map>

#include "backup/IBackupSelectionView.h"
#include "backup/SelectionTreeNode.h"
#include "foundation/KelvorTree.h"

class LocalSelectionView : public IBackupSelectionView {
public:
    LocalSelectionView();
    ~LocalSelectionView() override;
    LocalSelectionView(const LocalSelectionView&) = delete;
    LocalSelectionView& operator=(const LocalSelectionView&) = delete;

    int AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState state, FolderIconType icon, const char* data) override;
    void AddFile(const char* name, int64_t size, BackupFileIncludeState state) override;
    void AddFiles(KFoundBackupFileList& files) override;
    void ExpandDefaultTreeNode() override {}
    void SelectTreeNode(int /*nodeID*/) override {}
    void SetBackupView(BackupViewType /*view*/) override {}
    void SetBackupOptionsExcludedReason(BackupNodeCheckState /*reason*/) override {}
    void SetBackupOptionsIncludeType(IncludeTypeSetting /*type*/, bool /*includeSubdirs*/) override {}
    void SetBackupOptionsExcludeFolder(bool /*excluded*/) override {}
    void SetBackupOptionsNetworkShareLogin(const char* /*userName*/, const char* /*password*/) override {}
    void CollapseToPlaceholder(int nodeID) override;
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override;
    void SetFileCheckState(const char* name, BackupFileIncludeState state) override;
    void UpdateFileTypeCount(const char* /*type*/, int /*count*/, int64_t /*size*/,
                             const KelvorStringArray* /*members*/) override {}
    void UpdateFileTypeChecked(const char* type, FileTypeCheckState state) override;
    void ClearFileList() override { files_.clear(); }
    void ClearTypesList() override { types_.clear(); }
    void DisplayErrorMessage(const char* /*message*/, const char* /*title*/) override {}

    SelectionTreeNode* Root() const { return tree_.Root(); }
    SelectionTreeNode* GetNodeByID(int nodeID) const;
    // False when the name is not listed.
    bool GetSelectedFile(const char* name, BackupFileIncludeState& state) const;
    FileTypeCheckState GetFileTypeChecked(const char* type) const;
    size_t FileCount() const { return files_.size(); }

private:
    // The type's own record only; false when it stopped at once.
    bool SetTypeState(const std::string& key, FileTypeCheckState state);
    void DeleteChildren(SelectionTreeNode* node);

    KelvorTree<SelectionTreeNode> tree_;                                 // links the nodes
    std::unordered_map<int, std::unique_ptr<SelectionTreeNode>> nodes_;  // every node by id, the root included
    std::unordered_map<std::string, BackupFileIncludeState> files_;      // listed files by exact name
    std::unordered_map<std::string, FileTypeCheckState> types_;          // by lower-cased key
};

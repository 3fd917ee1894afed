/*
 * Lets one caller drive two selection views as if they were one. Operations without a result go
 * through the Both template, which calls the same member on each view in turn; AddFolderTreeNode
 * is written out because it has to return an id. The class keeps no state besides the two
 * pointers, so the views stay alike only if each operation reaches both.
 */
#pragma once
// DualBackupSelectionView: passes every view operation to the first view (the
// controller's local view), then to the second (the front end's). Owns
// neither; both must outlive it. AddFolderTreeNode answers the second's id.

#include "backup/IBackupSelectionView.h"

class DualBackupSelectionView : public IBackupSelectionView {
public:
    // Neither pointer is checked here or before use, so both must be non-null.
    DualBackupSelectionView(IBackupSelectionView* first, IBackupSelectionView* second)
        : first_(first), second_(second) {}

    int AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState state, FolderIconType icon,
                          const char* data) override {
        // The first view's id is dropped. Both views get the same nodeID and parentID, so later
        // calls that name a node by nodeID mean the same node in each.
        first_->AddFolderTreeNode(nodeID, parentID, type, name, path, placeholder, state, icon, data);
        return second_->AddFolderTreeNode(nodeID, parentID, type, name, path, placeholder, state, icon, data);
    }
    void AddFile(const char* name, int64_t size, BackupFileIncludeState state) override {
        Both(&IBackupSelectionView::AddFile, name, size, state);
    }
    // Both views receive the same list object by reference, so the second sees any change the
    // first makes to it.
    void AddFiles(KFoundBackupFileList& files) override { Both(&IBackupSelectionView::AddFiles, files); }
    void ExpandDefaultTreeNode() override { Both(&IBackupSelectionView::ExpandDefaultTreeNode); }
    void SelectTreeNode(int nodeID) override { Both(&IBackupSelectionView::SelectTreeNode, nodeID); }
    void SetBackupView(BackupViewType view) override { Both(&IBackupSelectionView::SetBackupView, view); }
    void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) override {
        Both(&IBackupSelectionView::SetBackupOptionsExcludedReason, reason);
    }
    void SetBackupOptionsIncludeType(IncludeTypeSetting type, bool includeSubdirs) override {
        Both(&IBackupSelectionView::SetBackupOptionsIncludeType, type, includeSubdirs);
    }
    void SetBackupOptionsExcludeFolder(bool excluded) override {
        Both(&IBackupSelectionView::SetBackupOptionsExcludeFolder, excluded);
    }
    void SetBackupOptionsNetworkShareLogin(const char* userName, const char* password) override {
        Both(&IBackupSelectionView::SetBackupOptionsNetworkShareLogin, userName, password);
    }
    void CollapseToPlaceholder(int nodeID) override { Both(&IBackupSelectionView::CollapseToPlaceholder, nodeID); }
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override {
        Both(&IBackupSelectionView::SetFolderTreeNodeCheckState, nodeID, state);
    }
    void SetFileCheckState(const char* name, BackupFileIncludeState state) override {
        Both(&IBackupSelectionView::SetFileCheckState, name, state);
    }
    void UpdateFileTypeCount(const char* type, int count, int64_t size, const KelvorStringArray* members) override {
        Both(&IBackupSelectionView::UpdateFileTypeCount, type, count, size, members);
    }
    void UpdateFileTypeChecked(const char* type, FileTypeCheckState state) override {
        Both(&IBackupSelectionView::UpdateFileTypeChecked, type, state);
    }
    void ClearFileList() override { Both(&IBackupSelectionView::ClearFileList); }
    void ClearTypesList() override { Both(&IBackupSelectionView::ClearTypesList); }
    void DisplayErrorMessage(const char* message, const char* title) override {
        Both(&IBackupSelectionView::DisplayErrorMessage, message, title);
    }

private:
    // P comes from the member's signature and A from the arguments, deduced separately because
    // they may differ: SelectTreeNode gives P as int but A as int&, and a single pack would fail
    // to deduce. The arguments are passed on as plain lvalues, not forwarded, so the first call
    // cannot move away a value the second still needs. Calls through the member pointer are
    // virtual and reach each view's own override. If the first view throws, the second is not
    // called.
    template <class... P, class... A>
    void Both(void (IBackupSelectionView::*operation)(P...), A&&... args) {
        (first_->*operation)(args...);
        (second_->*operation)(args...);
    }

    IBackupSelectionView* first_;   // the local view; not owned
    IBackupSelectionView* second_;  // the front end's view; not owned
};

#pragma once
// DualBackupSelectionView: passes every view operation to the first view (the
// controller's local view), then to the second (the front end's). Owns
// neither; both must outlive it. AddFolderTreeNode answers the second's id.

#include "backup/IBackupSelectionView.h"

class DualBackupSelectionView : public IBackupSelectionView {
public:
    DualBackupSelectionView(IBackupSelectionView* first, IBackupSelectionView* second)
        : first_(first), second_(second) {}

    int AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState state, FolderIconType icon,
                          const char* data) override {
        first_->AddFolderTreeNode(nodeID, parentID, type, name, path, placeholder, state, icon, data);
        return second_->AddFolderTreeNode(nodeID, parentID, type, name, path, placeholder, state, icon, data);
    }
    void AddFile(const char* name, int64_t size, BackupFileIncludeState state) override {
        first_->AddFile(name, size, state);
        second_->AddFile(name, size, state);
    }
    void AddFiles(KFoundBackupFileList& files) override {
        first_->AddFiles(files);
        second_->AddFiles(files);
    }
    void ExpandDefaultTreeNode() override {
        first_->ExpandDefaultTreeNode();
        second_->ExpandDefaultTreeNode();
    }
    void SelectTreeNode(int nodeID) override {
        first_->SelectTreeNode(nodeID);
        second_->SelectTreeNode(nodeID);
    }
    void SetBackupView(BackupViewType view) override {
        first_->SetBackupView(view);
        second_->SetBackupView(view);
    }
    void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) override {
        first_->SetBackupOptionsExcludedReason(reason);
        second_->SetBackupOptionsExcludedReason(reason);
    }
    void SetBackupOptionsIncludeType(IncludeTypeSetting type, bool includeSubdirs) override {
        first_->SetBackupOptionsIncludeType(type, includeSubdirs);
        second_->SetBackupOptionsIncludeType(type, includeSubdirs);
    }
    void SetBackupOptionsExcludeFolder(bool excluded) override {
        first_->SetBackupOptionsExcludeFolder(excluded);
        second_->SetBackupOptionsExcludeFolder(excluded);
    }
    void SetBackupOptionsNetworkShareLogin(const char* userName, const char* password) override {
        first_->SetBackupOptionsNetworkShareLogin(userName, password);
        second_->SetBackupOptionsNetworkShareLogin(userName, password);
    }
    void CollapseToPlaceholder(int nodeID) override {
        first_->CollapseToPlaceholder(nodeID);
        second_->CollapseToPlaceholder(nodeID);
    }
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override {
        first_->SetFolderTreeNodeCheckState(nodeID, state);
        second_->SetFolderTreeNodeCheckState(nodeID, state);
    }
    void SetFileCheckState(const char* name, BackupFileIncludeState state) override {
        first_->SetFileCheckState(name, state);
        second_->SetFileCheckState(name, state);
    }
    void UpdateFileTypeCount(const char* type, int count, int64_t size, const KelvorStringArray* members) override {
        first_->UpdateFileTypeCount(type, count, size, members);
        second_->UpdateFileTypeCount(type, count, size, members);
    }
    void UpdateFileTypeChecked(const char* type, FileTypeCheckState state) override {
        first_->UpdateFileTypeChecked(type, state);
        second_->UpdateFileTypeChecked(type, state);
    }
    void ClearFileList() override {
        first_->ClearFileList();
        second_->ClearFileList();
    }
    void ClearTypesList() override {
        first_->ClearTypesList();
        second_->ClearTypesList();
    }
    void DisplayErrorMessage(const char* message, const char* title) override {
        first_->DisplayErrorMessage(message, title);
        second_->DisplayErrorMessage(message, title);
    }

private:
    IBackupSelectionView* first_;   // the local view; not owned
    IBackupSelectionView* second_;  // the front end's view; not owned
};

/*
 * Each override turns its arguments into one string and passes it to Add, which appends to a
 * public list that tests read directly, drain with Take or filter with With. Error texts and node
 * ids also go into two side containers, which Take leaves alone. No lock guards any of them, so
 * calls and reads must not overlap between threads.
 */
#pragma once
// A selection view for tests: one line per call in call order, e.g.
// "AddFolderTreeNode 3 1 7 docs /t/docs 1 1 0 ", "SetFolderTreeNodeCheckState 3 3",
// "AddFiles 100000", "DisplayErrorMessage <title>", and the node ids by path.

#include <map>
#include <string>
#include <vector>

#include "backup/IBackupSelectionView.h"

// Calls are recorded but not applied: a check state set on a node exists only in its line, so a
// test of the final state has to look at the last matching line.
class RecordingSelectionView : public IBackupSelectionView {
public:
    int AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState state, FolderIconType icon, const char* data) override;
    void AddFile(const char* name, int64_t size, BackupFileIncludeState state) override;
    void AddFiles(KFoundBackupFileList& files) override;
    void ExpandDefaultTreeNode() override { Add("ExpandDefaultTreeNode"); }
    void SelectTreeNode(int nodeID) override { Add("SelectTreeNode " + std::to_string(nodeID)); }
    void SetBackupView(BackupViewType view) override { Add("SetBackupView " + std::to_string(view)); }
    void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) override {
        Add("SetBackupOptionsExcludedReason " + std::to_string(reason));
    }
    // Type 2 with subfolders gives "SetBackupOptionsIncludeType 2 1".
    void SetBackupOptionsIncludeType(IncludeTypeSetting type, bool includeSubdirs) override {
        Add("SetBackupOptionsIncludeType " + std::to_string(type) + " " + std::to_string(includeSubdirs));
    }
    void SetBackupOptionsExcludeFolder(bool excluded) override {
        Add("SetBackupOptionsExcludeFolder " + std::to_string(excluded));
    }
    // Both texts are appended as C strings, so neither may be null; two empty ones leave two
    // spaces at the end of the line.
    void SetBackupOptionsNetworkShareLogin(const char* userName, const char* password) override {
        Add(std::string("SetBackupOptionsNetworkShareLogin ") + userName + " " + password);
    }
    void CollapseToPlaceholder(int nodeID) override { Add("CollapseToPlaceholder " + std::to_string(nodeID)); }
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override {
        Add("SetFolderTreeNodeCheckState " + std::to_string(nodeID) + " " + std::to_string(state));
    }
    void SetFileCheckState(const char* name, BackupFileIncludeState state) override {
        Add(std::string("SetFileCheckState ") + name + " " + std::to_string(state));
    }
    void UpdateFileTypeCount(const char* type, int count, int64_t size, const KelvorStringArray* members) override;
    void UpdateFileTypeChecked(const char* type, FileTypeCheckState state) override {
        Add(std::string("UpdateFileTypeChecked ") + type + " " + std::to_string(state));
    }
    void ClearFileList() override { Add("ClearFileList"); }
    void ClearTypesList() override { Add("ClearTypesList"); }
    void DisplayErrorMessage(const char* message, const char* title) override {
        // The line holds only the title, and the text goes to messages. The two lists match up by
        // position only until Take clears the lines.
        Add(std::string("DisplayErrorMessage ") + title);
        messages.push_back(message);
    }

    // The lines recorded since the last call, which clears them.
    std::vector<std::string> Take();
    // The lines beginning with prefix among those recorded and not taken.
    std::vector<std::string> With(const std::string& prefix) const;

    std::vector<std::string> lines;         // in call order
    std::vector<std::string> messages;      // texts of DisplayErrorMessage
    // Look paths up with find or at: the [] operator would insert a missing path with id 0.
    std::map<std::string, int> nodeByPath;  // last id added for each path

private:
    void Add(std::string line) { lines.push_back(std::move(line)); }
};

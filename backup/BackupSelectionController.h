#pragma once
// BackupSelectionController: the backup selection editor a front end drives
// by object handle ("backupsel." methods). It keeps the folder tree, turns
// every click into an edit of the job's directory settings through its
// BackupJobOracle, and reports every change of what the user sees to two
// views at once: its LocalSelectionView, which it reads back, and the view
// given to Init (the RemoteSelectionView it owns when driven remotely, whose
// events "backupsel.Think" hands out).
//
// Init comes first; before it every operation that needs the oracle raises
// 90 "xAssertFailed" "NULL != oracle". Unknown node ids, files not in the
// list and clicks without a selected folder are ignored. A node is expanded
// once: expanding a node that already has children adds nothing.
//
// Ownership: owns its views, its oracle (and through it the job and the
// enumerator thread, stopped and joined on deletion) and its file buffer; the
// dispatcher owns the controller once registered. Thread safety: one
// management call at a time; only the oracle's enumerator runs beside it.
// Failures (KDException): 90 "xAssertFailed" with the expression of a failed
// consistency check; 114 "Method %s not found" for unknown "backupsel." names;
// what the settings and XML-RPC layers raise for bad parameters.

#include <memory>
#include <vector>

#include "backup/BackupJobOracle.h"
#include "backup/BackupSearchFileFinder.h"
#include "backup/CommonFolderInfo.h"
#include "backup/DualBackupSelectionView.h"
#include "backup/KFoundBackupFileList.h"
#include "backup/LocalSelectionView.h"
#include "backup/RemoteSelectionView.h"
#include "foundation/KelvorStringArray.h"
#include "xmlrpc/KXRCallable.h"

class BackupJobConfig;

class BackupSelectionController : public BackupSearchFileFinder, public KXRCallable {
public:
    static constexpr size_t kFileBatch = 100000;  // files per "AddFiles"

    BackupSelectionController();
    ~BackupSelectionController() override;
    BackupSelectionController(const BackupSelectionController&) = delete;
    BackupSelectionController& operator=(const BackupSelectionController&) = delete;

    // The listing's receiver: buffers files, sends full batches.
    void OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;

    // view: the front end's view (not owned; the remote view when null).
    void Init(IBackupSelectionView* view, std::unique_ptr<BackupJobConfig> job, const KelvorStringArray& mountPaths,
              const char* systemUserName);
    std::unique_ptr<BackupJobConfig> CreateBackupJobConfig() const;
    void ExpandPlaceholderParent(int nodeID) { Expand(nodeID, true); }
    void ExpandPath(const char* path);
    void OnSelectedNodeChanged(int nodeID, bool refreshFileList);
    void OnNodeChecked(int nodeID);
    void OnFileChecked(const CStr& name);
    void OnFileTypeChecked(const CStr& type);
    void OnBackupOptionsChanged(int nodeID, IncludeTypeSetting type, bool includeSubdirs);
    void OnBackupAdvancedOptionsChanged(int nodeID, const char* basePath, const KelvorStringArray& folderWildcards,
                                        const KelvorStringArray& fileWildcards, bool backupUnchanged);
    void OnFolderExcludedChanged(int nodeID, bool excluded);
    // An empty password keeps the one stored for an existing share.
    void AddNetworkShare(const char* path, const char* userName, const char* password);
    void UpdateNetworkShare(const char* path, const char* userName, const char* password);
    void ThinkBackground();
    void ThinkForeground() {}
    // Empty values for a node that is not a folder.
    void GetBackupAdvancedOptions(int nodeID, CStr& basePath, KelvorStringArray& folderWildcards,
                                  KelvorStringArray& fileWildcards, bool& backupUnchanged) const;
    std::vector<CommonFolderInfo> GetCommonFoldersList(const char* user) const {
        return GetPlatformCommonFoldersList(user);
    }

    // The "backupsel." methods.
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) override;

    const LocalSelectionView& LocalView() const { return *local_; }
    RemoteSelectionView& RemoteView() { return *remote_; }
    BackupJobOracle* Oracle() const { return oracle_.get(); }
    int AllFoldersNode() const { return allFoldersNode_; }
    int OtherUsersNode() const { return otherUsersNode_; }
    int SelectedNode() const { return selectedNode_; }

private:
    BackupJobOracle& RequireOracle() const;
    bool OtherUsersCanBeOffered() const;
    void Expand(int nodeID, bool placeholders);
    void ExpandUsers(SelectionTreeNode* node, bool placeholders);
    void ExpandUser(SelectionTreeNode* node, bool placeholders);
    void PopulateFolder(SelectionTreeNode* node, const CStr& path, bool placeholders);
    int AddNode(int parentID, BackupNodeType type, const char* name, const char* path, bool placeholder,
                BackupNodeCheckState state, FolderIconType icon, const char* data);
    void UpdateTreeCheckStates(SelectionTreeNode* node, bool withAncestors);
    void UpdateNodeCheckState(SelectionTreeNode* node);
    void UpdateSubtreeCheckStates(SelectionTreeNode* node);
    // The folder node of that id, or null.
    SelectionTreeNode* FolderNode(int nodeID) const;
    // The node under which path lies, searched from node; null when absent.
    SelectionTreeNode* FindPathBelow(SelectionTreeNode* node, const char* path);
    void ShowFolderView(SelectionTreeNode* node);
    void RefreshFileList(SelectionTreeNode* node);
    void FlushFiles();
    void StoreNetworkShare(const char* path, const char* userName, const char* password);

    std::unique_ptr<RemoteSelectionView> remote_;    // the front end's events
    std::unique_ptr<LocalSelectionView> local_;      // what the controller reads back
    std::unique_ptr<DualBackupSelectionView> dual_;  // local first, then the Init view; null before Init
    std::unique_ptr<BackupJobOracle> oracle_;        // made by Init
    KelvorStringArray mountPaths_;                   // folders never shown
    int nextNodeId_ = 1;                             // ids are never reused
    int selectedNode_ = -1;
    int allFoldersNode_ = -1;    // -1 while absent
    int otherUsersNode_ = -1;    // -1 while absent
    int64_t lastFilesSeen_ = 0;  // the enumerator's files-seen value last reported
    CStr systemUser_;            // left out of the user list
    bool offerOtherUsers_ = false;
    KFoundBackupFileList buffer_;  // files not yet sent
};

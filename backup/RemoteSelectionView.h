#pragma once
// RemoteSelectionView: the front end's view of a selection editor. Every view
// operation queues one event "<event type=\"TYPE\">PAYLOAD</event>" (payload
// empty, a decimal number, or an XML-RPC struct in the struct serializer's
// member order), which "backupsel.Think" hands out in order.
//
// A network share's password never leaves the service: the login event
// carries the user name and an empty "password".
//
// Thread safety: the queue takes its own lock per append and pop. Failures:
// none beyond exhausted memory.

#include "backup/IBackupSelectionView.h"
#include "foundation/CStr.h"
#include "xmlrpc/SimpleEventQueue.h"

class RemoteSelectionView : public IBackupSelectionView {
public:
    static constexpr int kMaxEventBytes = 131072;  // one Think answer, unless its first event alone is larger

    RemoteSelectionView() : events_(0) {}

    int AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState state, FolderIconType icon, const char* data) override;
    void AddFile(const char* name, int64_t size, BackupFileIncludeState state) override;
    void AddFiles(KFoundBackupFileList& files) override;
    void ExpandDefaultTreeNode() override;
    void SelectTreeNode(int nodeID) override;
    void SetBackupView(BackupViewType view) override;
    void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) override;
    void SetBackupOptionsIncludeType(IncludeTypeSetting type, bool includeSubdirs) override;
    void SetBackupOptionsExcludeFolder(bool excluded) override;
    void SetBackupOptionsNetworkShareLogin(const char* userName, const char* password) override;
    void CollapseToPlaceholder(int nodeID) override;
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override;
    void SetFileCheckState(const char* name, BackupFileIncludeState state) override;
    void UpdateFileTypeCount(const char* type, int count, int64_t size, const KelvorStringArray* members) override;
    void UpdateFileTypeChecked(const char* type, FileTypeCheckState state) override;
    void ClearFileList() override;
    void ClearTypesList() override;
    void DisplayErrorMessage(const char* message, const char* title) override;

    // Whole events from the front, at most kMaxEventBytes unless the first alone is larger.
    CStr PopEvents() { return events_.PopEvents(kMaxEventBytes); }
    int Count() const { return events_.Count(); }

private:
    void Add(const char* type, const char* payload) { events_.AddEvent(type, payload, false); }

    SimpleEventQueue events_;  // unbounded
};

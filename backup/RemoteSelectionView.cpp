/*
 * Turns each view call into one event on a shared queue, which PopEvents later empties from the
 * front. Calls with several values fill a KXRStruct and queue its serialized text, those with a
 * single number or flag queue bare decimal text, and those without values queue an empty payload.
 * No selection state is kept, so the order of calls is all that tells the reader how events build
 * on each other.
 */
#include "backup/RemoteSelectionView.h"

#include <memory>

#include "backup/KFoundBackupFileList.h"
#include "foundation/KelvorStringArray.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRValueArray.h"

namespace {

CStr Number(int value) { return CStr::FormatStatic("%d", value); }

}  // namespace

int RemoteSelectionView::AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name,
                                           const char* path, bool placeholder, BackupNodeCheckState state,
                                           FolderIconType icon, const char* data) {
    // Neither the parent nor the id is checked here, unlike in LocalSelectionView; the caller's id
    // is simply handed back. Null strings go out as empty ones.
    KXRStruct s;
    s.Insert("nodeID", nodeID);
    s.Insert("parent", parentID);
    s.Insert("type", static_cast<int>(type));
    s.Insert("name", name ? name : "");
    s.Insert("path", path ? path : "");
    s.Insert("placeholder", placeholder);
    s.Insert("checkState", static_cast<int>(state));
    s.Insert("folderType", static_cast<int>(icon));
    s.Insert("data", data ? data : "");
    Add("AddFolderTreeNode", s.Serialize());
    return nodeID;
}

void RemoteSelectionView::AddFile(const char* name, int64_t size, BackupFileIncludeState state) {
    KXRStruct s;
    s.Insert("filename", name ? name : "");
    s.Insert("size", size);
    s.Insert("checkState", static_cast<int>(state));
    Add("AddFile", s.Serialize());
}

void RemoteSelectionView::AddFiles(KFoundBackupFileList& files) {
    CStr payload;
    // The list writes its own payload, so all its files travel in one event. That event is never
    // split, even when it is larger than kMaxEventBytes.
    files.SerializeTo(payload);
    Add("AddFiles", payload);
}

void RemoteSelectionView::ExpandDefaultTreeNode() { Add("ExpandDefaultTreeNode", ""); }

void RemoteSelectionView::SelectTreeNode(int nodeID) {
    KXRStruct s;
    s.Insert("nodeID", nodeID);
    Add("SelectTreeNode", s.Serialize());
}

void RemoteSelectionView::SetBackupView(BackupViewType view) { Add("SetBackupView", Number(view)); }

void RemoteSelectionView::SetBackupOptionsExcludedReason(BackupNodeCheckState reason) {
    Add("SetBackupOptionsExcludedReason", Number(reason));
}

void RemoteSelectionView::SetBackupOptionsIncludeType(IncludeTypeSetting type, bool includeSubdirs) {
    KXRStruct s;
    s.Insert("includeType", static_cast<int>(type));
    s.Insert("includeSubdirs", includeSubdirs);
    Add("SetBackupOptionsIncludeType", s.Serialize());
}

void RemoteSelectionView::SetBackupOptionsExcludeFolder(bool excluded) {
    // Flags sent alone use the text "1" or "0"; flags inside a struct are inserted as bool.
    Add("SetBackupOptionsExcludeFolder", excluded ? "1" : "0");
}

void RemoteSelectionView::SetBackupOptionsNetworkShareLogin(const char* userName, const char* /*password*/) {
    KXRStruct s;
    s.Insert("username", userName ? userName : "");
    // The member stays in the struct although it is empty, so the event keeps its shape. The
    // parameter is unnamed so that its value cannot be used here by accident.
    s.Insert("password", "");
    Add("SetBackupOptionsNetworkShareLogin", s.Serialize());
}

void RemoteSelectionView::CollapseToPlaceholder(int nodeID) { Add("CollapseToPlaceholder", Number(nodeID)); }

void RemoteSelectionView::SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) {
    KXRStruct s;
    s.Insert("nodeID", nodeID);
    s.Insert("checkState", static_cast<int>(state));
    Add("SetFolderTreeNodeCheckState", s.Serialize());
}

void RemoteSelectionView::SetFileCheckState(const char* name, BackupFileIncludeState state) {
    KXRStruct s;
    s.Insert("filename", name ? name : "");
    s.Insert("checkState", static_cast<int>(state));
    Add("SetFileCheckState", s.Serialize());
}

void RemoteSelectionView::UpdateFileTypeCount(const char* type, int count, int64_t size,
                                              const KelvorStringArray* members) {
    KXRStruct s;
    // The type key travels under "filename", as it does in UpdateFileTypeChecked; a reader tells
    // the two from AddFile by the event type.
    s.Insert("filename", type ? type : "");
    s.Insert("count", count);
    s.Insert("size", size);
    auto list = std::make_unique<KXRValueArray>();
    // Without members an empty list is still sent, and null elements are skipped.
    if (members)
        for (int i = 0; i < members->Count(); ++i)
            if (const CStr* member = members->GetAt(i)) list->Append(new KXRValue(*member));
    // Until this release the unique_ptr frees the array if building it throws; from here the
    // struct has it.
    s.Insert("list", list.release());
    Add("UpdateFileTypeCount", s.Serialize());
}

void RemoteSelectionView::UpdateFileTypeChecked(const char* type, FileTypeCheckState state) {
    KXRStruct s;
    s.Insert("filename", type ? type : "");
    s.Insert("checkState", static_cast<int>(state));
    Add("UpdateFileTypeChecked", s.Serialize());
}

// File events queued earlier stay in the queue; the clearing takes effect by its place in the
// order.
void RemoteSelectionView::ClearFileList() { Add("ClearFileList", ""); }

void RemoteSelectionView::ClearTypesList() { Add("ClearTypesList", ""); }

void RemoteSelectionView::DisplayErrorMessage(const char* message, const char* title) {
    KXRStruct s;
    s.Insert("message", message ? message : "");
    // The title goes out under "name".
    s.Insert("name", title ? title : "");
    Add("DisplayErrorMessage", s.Serialize());
}

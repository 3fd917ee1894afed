/*
 * Keeps a selection in memory so that it can be read back by node id, file name or type. The node
 * map owns the tree's nodes while the tree links them, so adding and deleting must touch both.
 * File states can be changed only for names already listed, so AddFile or AddFiles comes first. A
 * change to a file type group is carried on to its extensions through SetTypeState.
 */
#include "backup/LocalSelectionView.h"

#include <algorithm>
#include <cctype>

#include "backup/KFoundBackupFileList.h"
#include "foundation/KDException.h"
#include "foundation/KMimeTypes.h"
#include "foundation/KelvorStringArray.h"

namespace {

std::string TypeKey(const char* type) {
    std::string key(type ? type : "");
    // The unsigned char parameter keeps std::tolower defined for bytes above 127.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

}  // namespace

LocalSelectionView::LocalSelectionView() {
    auto root = std::make_unique<SelectionTreeNode>();
    tree_.SetRootNode(root.get());
    // Filing the root under id 0 lets AddFolderTreeNode take 0 as the parent of top-level folders.
    nodes_.emplace(0, std::move(root));
}

LocalSelectionView::~LocalSelectionView() = default;

int LocalSelectionView::AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name,
                                          const char* path, bool /*placeholder*/, BackupNodeCheckState state,
                                          FolderIconType /*icon*/, const char* data) {
    // Both checks run before the node is created, so a refused call changes neither tree nor map.
    SelectionTreeNode* parent = GetNodeByID(parentID);
    if (!parent) KD_THROW_MSG(xAssertFailed, "NULL != parentNode");
    if (GetNodeByID(nodeID)) KD_THROW_MSG(xAssertFailed, "folderTreeHash.Lookup(nodeID) == NULL");
    auto node = std::make_unique<SelectionTreeNode>();
    node->id = nodeID;
    node->type = type;
    node->name = name;
    node->path = path;
    node->checkState = state;
    node->data = data;
    tree_.AddNode(parent, node.get());
    nodes_.emplace(nodeID, std::move(node));
    return nodeID;
}

SelectionTreeNode* LocalSelectionView::GetNodeByID(int nodeID) const {
    const auto found = nodes_.find(nodeID);
    return found == nodes_.end() ? nullptr : found->second.get();
}

// Unlinks each child, empties its subtree, then erases its map entry, which frees it. Erasing
// before the recursion would leave it walking a freed node. The node passed in survives.
void LocalSelectionView::DeleteChildren(SelectionTreeNode* node) {
    while (SelectionTreeNode* child = node->children.RemoveFirst()) {
        DeleteChildren(child);
        nodes_.erase(child->id);
    }
}

void LocalSelectionView::CollapseToPlaceholder(int nodeID) {
    // An unknown id is ignored here, whereas SetFolderTreeNodeCheckState throws.
    if (SelectionTreeNode* node = GetNodeByID(nodeID)) DeleteChildren(node);
}

void LocalSelectionView::SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) {
    SelectionTreeNode* node = GetNodeByID(nodeID);
    if (!node) KD_THROW_MSG(xAssertFailed, "NULL != node");
    node->checkState = state;
}

void LocalSelectionView::AddFile(const char* name, int64_t /*size*/, BackupFileIncludeState state) {
    // A name added twice keeps the later state.
    files_[name ? name : ""] = state;
}

void LocalSelectionView::AddFiles(KFoundBackupFileList& files) {
    files_.reserve(files_.size() + files.Count());
    for (const KFoundBackupFile& file : files.files) files_[file.name.GetString()] = file.state;
}

void LocalSelectionView::SetFileCheckState(const char* name, BackupFileIncludeState state) {
    const auto found = files_.find(name ? name : "");
    // A name that is not listed is ignored, not added.
    if (found != files_.end()) found->second = state;
}

bool LocalSelectionView::GetSelectedFile(const char* name, BackupFileIncludeState& state) const {
    const auto found = files_.find(name ? name : "");
    if (found == files_.end()) return false;
    state = found->second;
    return true;
}

FileTypeCheckState LocalSelectionView::GetFileTypeChecked(const char* type) const {
    const auto found = types_.find(TypeKey(type));
    return found == types_.end() ? ftcsUnchecked : found->second;
}

bool LocalSelectionView::SetTypeState(const std::string& key, FileTypeCheckState state) {
    const auto found = types_.find(key);
    if (state == ftcsUnchecked) {
        if (found == types_.end()) return false;
        types_.erase(found);
        return true;
    }
    // An extension checked on its own becomes checked by group, while ftcsChecked leaves an
    // existing record as it is.
    if (found == types_.end())
        types_.emplace(key, state);
    else if (state == ftcsCheckedByGroup)
        found->second = state;
    return true;
}

void LocalSelectionView::UpdateFileTypeChecked(const char* type, FileTypeCheckState state) {
    const std::string key = TypeKey(type);
    // Unchecking a group without a record stops here, so extensions checked singly keep their
    // state.
    if (!SetTypeState(key, state) || !FileTypeCounts::IsGroup(type)) return;
    const FileTypeCheckState groupState = GetFileTypeChecked(type);
    const FileTypeCheckState memberState = groupState == ftcsChecked ? ftcsCheckedByGroup : ftcsUnchecked;
    const std::unique_ptr<KelvorStringArray> members = GetExtensionsForGroup(FileTypeCounts::GetGroupIndex(type));
    for (int i = 0; i < members->Count(); ++i)
        if (const CStr* member = members->GetAt(i)) SetTypeState(TypeKey(*member), memberState);
}

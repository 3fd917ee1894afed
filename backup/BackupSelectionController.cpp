/*
 * Keeps a folder tree, built level by level, in step with a job's directory settings. Init makes
 * the views, the oracle and the top nodes; Expand then lists users or directories below a node
 * opened without children. A click becomes an edit on oracle_, after which the check states of the
 * affected nodes are read back from oracle_ and pushed through dual_, which changes the local_
 * nodes that later calls read. Selecting a folder whose setting lists file types also starts a
 * count, and ThinkBackground must be called repeatedly to carry its results to the views.
 */
#include "backup/BackupSelectionController.h"

#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFileFinder.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortUsers.h"

namespace {

constexpr char kExcludedByWildcard[] =
    "The folder you selected has been excluded by a wildcard filter on the parent folder.\n"
    "You must change the wildcard filter to backup this folder.";
constexpr char kExcludedByParent[] =
    "The folder you selected has been excluded because a parent folder is excluded.\n"
    "You must remove the parent folder exclusion to backup this folder.";
constexpr char kUnableToAddFolder[] = "Unable to add folder to backup";

bool HasSubfolder(const char* path) {
    KFileFinder finder;
    for (KFoundFile* entry = finder.FindFirst(path, "*", true, false, false); entry; entry = finder.FindNext())
        if (entry->IsDirectory()) return true;
    return false;
}

CStr Capitalized(const CStr& name) {
    CStr result(name);
    if (result.NotEmpty()) {
        CStr first;
        result.GetLeft(1, first);
        first.MakeUpper();
        result.SetAt(0, first[0]);
    }
    return result;
}

}  // namespace

BackupSelectionController::BackupSelectionController()
    : remote_(std::make_unique<RemoteSelectionView>()), local_(std::make_unique<LocalSelectionView>()) {}

BackupSelectionController::~BackupSelectionController() = default;

// Const, yet hands out a changeable oracle, so const readers such as CreateBackupJobConfig can
// share the check. dual_ is tested too because callers use it right afterwards without a test of
// their own.
BackupJobOracle& BackupSelectionController::RequireOracle() const {
    if (!oracle_ || !dual_) KD_THROW_MSG(xAssertFailed, "NULL != oracle");
    return *oracle_;
}

void BackupSelectionController::Init(IBackupSelectionView* view, std::unique_ptr<BackupJobConfig> job,
                                     const KelvorStringArray& mountPaths, const char* systemUserName) {
    mountPaths_ = mountPaths;
    systemUser_ = systemUserName;
    // A second Init starts a fresh tree; node ids keep counting.
    oracle_.reset();
    // dual_ is built on plain pointers to its views, so local_ must exist first, and a new local_
    // needs a new dual_.
    local_ = std::make_unique<LocalSelectionView>();
    dual_ = std::make_unique<DualBackupSelectionView>(local_.get(), view ? view : remote_.get());
    oracle_ = std::make_unique<BackupJobOracle>(std::move(job));
    selectedNode_ = otherUsersNode_ = allFoldersNode_ = -1;
    lastFilesSeen_ = 0;
    buffer_.Clear();
    offerOtherUsers_ = OtherUsersCanBeOffered();
    // Parent id 0 is never a node made here, since nextNodeId_ starts at 1. A first Init gives
    // Other Users id 1 and All Folders id 2.
    if (offerOtherUsers_) otherUsersNode_ = AddNode(0, bntOtherUsers, "Other Users", "", true, ncsNone, fitFolder, "");
    allFoldersNode_ = AddNode(0, bntAllFolders, "All Folders", "", true, ncsNone, fitFolder, "");
    dual_->ExpandDefaultTreeNode();
}

// One user with too few folders hides the whole node: each user except systemUser_ needs at least
// two existing common folders that are not font folders. A user with only Documents and Fonts on
// disk counts 1, so the result is false.
bool BackupSelectionController::OtherUsersCanBeOffered() const {
    KelvorStringArray users;
    GetRegularUsers(users);
    if (users.Count() <= 1) return false;
    for (int i = 0; i < users.Count(); ++i) {
        const CStr* user = users.GetAt(i);
        if (!user || *user == systemUser_) continue;
        int found = 0;
        for (const CommonFolderInfo& folder : GetPlatformCommonFoldersList(*user)) {
            if (!DirectoryExistsUTF8(folder.path) || folder.path.EndsWith("Fonts") || folder.path.EndsWith("fonts"))
                continue;
            if (kelvorDebugLevel > 4) ExternDebugPrint("Found user folder: %s", folder.path.GetString());
            ++found;
        }
        if (found < 2) return false;
    }
    return true;
}

std::unique_ptr<BackupJobConfig> BackupSelectionController::CreateBackupJobConfig() const {
    return RequireOracle().CreateBackupJobConfig();
}

int BackupSelectionController::AddNode(int parentID, BackupNodeType type, const char* name, const char* path,
                                       bool placeholder, BackupNodeCheckState state, FolderIconType icon,
                                       const char* data) {
    const int id = nextNodeId_++;
    dual_->AddFolderTreeNode(id, parentID, type, name, path, placeholder, state, icon, data);
    return id;
}

// RequireOracle comes first because the cases below use dual_, which is null before Init. A folder
// found to hold no directories still has no children, so the next call lists it again and picks up
// folders made since.
void BackupSelectionController::Expand(int nodeID, bool placeholders) {
    RequireOracle();
    SelectionTreeNode* node = local_->GetNodeByID(nodeID);
    if (!node || node->children.Count() > 0) return;
    switch (node->type) {
        case bntOtherUsers:
            ExpandUsers(node, placeholders);
            break;
        case bntAllFolders:
            // Opening one top branch folds the other, here and in ExpandUsers. The id is tested
            // because Other Users may be absent.
            if (otherUsersNode_ >= 0) dual_->CollapseToPlaceholder(otherUsersNode_);
            PopulateFolder(node, "", placeholders);
            break;
        case bntUser:
            ExpandUser(node, placeholders);
            break;
        case bntFolder:
            PopulateFolder(node, node->path, placeholders);
            break;
        case bntRoot:
            return;
    }
    // New folder nodes were added as ncsUnchecked; this gives them their real state. Ancestors are
    // left out because listing a folder changes no setting.
    UpdateTreeCheckStates(node, false);
}

void BackupSelectionController::ExpandUsers(SelectionTreeNode* node, bool placeholders) {
    if (allFoldersNode_ >= 0) dual_->CollapseToPlaceholder(allFoldersNode_);
    KelvorStringArray users;
    GetRegularUsers(users);
    for (int i = 0; i < users.Count(); ++i) {
        const CStr* user = users.GetAt(i);
        if (!user || *user == systemUser_) continue;
        // The display name is for show only. The raw user name goes into the node's data, where
        // ExpandUser needs it to look up the folders.
        const CStr display = GetDisplayNameForUser(*user, false);
        if (display.IsEmpty()) continue;
        AddNode(node->id, bntUser, Capitalized(display), "", placeholders, ncsNone, fitFolder, *user);
    }
}

void BackupSelectionController::ExpandUser(SelectionTreeNode* node, bool placeholders) {
    const std::vector<CommonFolderInfo> folders = GetPlatformCommonFoldersList(node->data);
    for (size_t i = 0; i < folders.size(); ++i) {
        bool inside = false;
        // A folder inside another one of the list is skipped, as it is reached by opening the
        // outer one: of /home/anna and /home/anna/Music only the first gets a node. Comparing the
        // paths keeps two equal entries from dropping each other.
        for (size_t j = 0; j < folders.size() && !inside; ++j)
            inside = j != i && folders[j].path != folders[i].path && PathContains(folders[j].path, folders[i].path);
        if (inside || !DirectoryExistsUTF8(folders[i].path)) continue;
        const CStr name = folders[i].displayName.NotEmpty() ? folders[i].displayName : GetFilename(folders[i].path);
        // The disk is probed only when placeholders are wanted, and a folder without subfolders is
        // then not offered for opening. PopulateFolder passes the flag on without this probe.
        AddNode(node->id, bntFolder, name, folders[i].path, placeholders && HasSubfolder(folders[i].path), ncsUnchecked,
                folders[i].icon, "");
    }
}

void BackupSelectionController::PopulateFolder(SelectionTreeNode* node, const CStr& path, bool placeholders) {
    KFileFinder finder;
    // An empty path stands for the root. Only the listing uses "/"; children are built from the
    // empty path, so "etc" becomes "/etc" and not "//etc".
    const CStr listed = path.IsEmpty() ? CStr("/") : path;
    for (KFoundFile* entry = finder.FindFirst(listed, "*", true, false, false); entry; entry = finder.FindNext()) {
        if (!entry->IsDirectory()) continue;
        CStr child(path);
        child += "/";
        child += entry->fileName;
        if (mountPaths_.Contains(child)) continue;
        AddNode(node->id, bntFolder, entry->fileName, child, placeholders, ncsUnchecked, fitFolder, "");
    }
}

// Nodes other than folders keep ncsNone, which OnNodeChecked relies on to ignore clicks on them.
// An equal state is not sent, so refreshing a large tree reports only real changes.
void BackupSelectionController::UpdateNodeCheckState(SelectionTreeNode* node) {
    if (node->type != bntFolder) return;
    const BackupNodeCheckState state = oracle_->GetCheckStateForDirectory(node->path);
    if (state != node->checkState) dual_->SetFolderTreeNodeCheckState(node->id, state);
}

void BackupSelectionController::UpdateSubtreeCheckStates(SelectionTreeNode* node) {
    UpdateNodeCheckState(node);
    for (SelectionTreeNode* child : node->children.Walk()) UpdateSubtreeCheckStates(child);
}

// An edit can change what the folders above show, so callers that edit settings pass true.
// Siblings are not visited.
void BackupSelectionController::UpdateTreeCheckStates(SelectionTreeNode* node, bool withAncestors) {
    if (withAncestors)
        for (SelectionTreeNode* ancestor = node->parent; ancestor; ancestor = ancestor->parent)
            UpdateNodeCheckState(ancestor);
    UpdateSubtreeCheckStates(node);
}

SelectionTreeNode* BackupSelectionController::FolderNode(int nodeID) const {
    SelectionTreeNode* node = local_->GetNodeByID(nodeID);
    return node && node->type == bntFolder ? node : nullptr;
}

void BackupSelectionController::OnNodeChecked(int nodeID) {
    BackupJobOracle& oracle = RequireOracle();
    SelectionTreeNode* node = local_->GetNodeByID(nodeID);
    if (!node || node->checkState == ncsNone) return;
    const SelectionTreeNode* selected = local_->GetNodeByID(selectedNode_);
    // Kept as a value because UpdateTreeCheckStates changes checkState in place; afterwards the
    // old state could not be read from the node.
    const BackupNodeCheckState selectedBefore = selected ? selected->checkState : ncsNone;
    switch (node->checkState) {
        case ncsUnchecked:
            oracle.SetBackupOptions(node->path, itAllFiles, true);
            break;
        case ncsChildChecked:
            oracle.SetBackupOptions(node->path, itAllFiles, false);
            break;
        case ncsChecked:
        case ncsCheckedCustom:
            oracle.SetBackupOptions(node->path, itNone, false);
            break;
        // The folder is covered by a setting further up, so it is taken out by an exclusion
        // instead of by itNone on its own path.
        case ncsParentChecked:
        case ncsParentCheckedCustom:
            oracle.ExcludeDirectoryFromBackup(node->path);
            break;
        case ncsManualExcluded:
            oracle.UnexcludeDirectoryFromBackup(node->path);
            break;
        case ncsWildcardExcluded:
            dual_->DisplayErrorMessage(kExcludedByWildcard, kUnableToAddFolder);
            return;
        case ncsParentManualExcluded:
            dual_->DisplayErrorMessage(kExcludedByParent, kUnableToAddFolder);
            return;
        case ncsNone:
            return;
    }
    UpdateTreeCheckStates(node, true);
    if (selected && selected->checkState != selectedBefore) OnSelectedNodeChanged(nodeID, true);
}

// The id is stored before the type is looked at, so after a user or top node is selected
// FolderNode(selectedNode_) gives null and clicks on files or types are ignored.
void BackupSelectionController::OnSelectedNodeChanged(int nodeID, bool refreshFileList) {
    RequireOracle();
    SelectionTreeNode* node = local_->GetNodeByID(nodeID);
    if (!node) return;
    selectedNode_ = nodeID;
    switch (node->type) {
        case bntOtherUsers:
        case bntUser:
            dual_->SetBackupView(bvtUserList);
            return;
        case bntAllFolders:
            dual_->SetBackupView(bvtAllFolders);
            return;
        case bntRoot:
            return;
        case bntFolder:
            break;
    }
    ShowFolderView(node);
    if (refreshFileList) RefreshFileList(node);
    dual_->ClearTypesList();
    // A setting inherited from above does not count here, because OnFileTypeChecked edits only the
    // folder's own list. Without a type list, a count still running for an earlier folder is
    // cancelled.
    BackupDirectoryConfig* exact = oracle_->GetExactBackupDirForDirectory(node->path);
    if (!exact || (exact->includeType.value != itOnlyListedTypes && exact->includeType.value != itAllButListedTypes)) {
        oracle_->CancelBackupEnumeration();
        return;
    }
    // Listed types appear first with zero counts and a check mark, so a chosen type stays visible
    // even if the count finds no file of it.
    for (int i = 0; i < exact->fileList.strings.Count(); ++i) {
        const CStr* entry = exact->fileList.strings.GetAt(i);
        if (!entry) continue;
        dual_->UpdateFileTypeCount(*entry, 0, 0, nullptr);
        dual_->UpdateFileTypeChecked(*entry, ftcsChecked);
    }
    oracle_->StartBackupEnumeration(exact, true);
    // ThinkBackground skips an unchanged value. Had the last count ended at 500 and this one been
    // polled at 500, its results would be passed over without this reset.
    lastFilesSeen_ = 0;
}

void BackupSelectionController::ShowFolderView(SelectionTreeNode* node) {
    if (const NetworkShareConfig* share = oracle_->GetNetworkShareByPath(node->path))
        dual_->SetBackupOptionsNetworkShareLogin(share->username.value, share->password.value);
    BackupDirMatch match = bdmExact;
    const BackupDirectoryConfig* setting = oracle_->GetBackupDirForDirectory(node->path, match);
    if (!setting) {
        dual_->SetBackupView(bvtFolderOptions);
        dual_->SetBackupOptionsIncludeType(itNone, false);
    } else if (match == bdmExact) {
        dual_->SetBackupView(bvtFolderOptions);
        dual_->SetBackupOptionsIncludeType(setting->includeType.value, setting->includeSubdirs.value);
    } else if (node->checkState >= ncsParentChecked && node->checkState <= ncsManualExcluded) {
        // The condition above is a range and depends on the order of BackupNodeCheckState: a value
        // inserted between ncsParentChecked and ncsManualExcluded would land here too.
        dual_->SetBackupView(bvtInsideBackup);
        dual_->SetBackupOptionsExcludeFolder(node->checkState == ncsManualExcluded);
    } else if (node->checkState == ncsWildcardExcluded || node->checkState == ncsParentManualExcluded) {
        dual_->SetBackupView(bvtExcluded);
        dual_->SetBackupOptionsExcludedReason(node->checkState);
    } else {
        // A setting inherited from above must show in the node as included or excluded. Check
        // states therefore have to be current before such a node is selected; a stale ncsUnchecked
        // would end here.
        KD_THROW_MSG(xAssertFailed, "0");
    }
}

// Opens one level per round and follows the child that contains path. For /home/anna/Music from
// All Folders the steps are /home, /home/anna, then the equal path, which is returned unopened.
// When no child contains path, next is null and so is the result.
SelectionTreeNode* BackupSelectionController::FindPathBelow(SelectionTreeNode* node, const char* path) {
    while (node) {
        Expand(node->id, true);
        SelectionTreeNode* next = nullptr;
        for (SelectionTreeNode* child : node->children.Walk()) {
            if (child->path.NotEmpty() && PathContains(child->path, path)) {
                next = child;
                break;
            }
        }
        if (next && next->path == path) return next;
        node = next;
    }
    return nullptr;
}

// Users are tried before All Folders, so a path reachable from a user's common folders is selected
// there. A user whose branch fails is folded again. If the path is nowhere, no node is selected.
void BackupSelectionController::ExpandPath(const char* path) {
    RequireOracle();
    if (!path || !*path) return;
    SelectionTreeNode* found = nullptr;
    if (SelectionTreeNode* users = local_->GetNodeByID(otherUsersNode_)) {
        Expand(users->id, false);
        for (SelectionTreeNode* user : users->children.Walk()) {
            found = FindPathBelow(user, path);
            if (found) break;
            dual_->CollapseToPlaceholder(user->id);
        }
    }
    if (!found) found = FindPathBelow(local_->GetNodeByID(allFoldersNode_), path);
    if (found) dual_->SelectTreeNode(found->id);
}

void BackupSelectionController::ThinkBackground() {
    if (!oracle_) return;
    // Read before the records are copied: files counted after this raise the value again, so the
    // next call reports them.
    const int64_t seen = oracle_->GetFileCountUpdateValue();
    if (seen == lastFilesSeen_) return;
    lastFilesSeen_ = seen;
    // A snapshot, so the view work runs without the enumerator's lock.
    struct Record {
        CStr name;
        int count;
        int64_t size;
        KelvorStringArray members;
        FileTypeCheckState state;
    };
    std::vector<Record> records;
    oracle_->EnumerateFileTypes(
        [](const FileTypeCounts* record, void* context) {
            static_cast<std::vector<Record>*>(context)->push_back(
                Record{record->name, record->count, record->totalSize, record->subEntries, record->checkState});
            return true;
        },
        &records);
    for (const Record& record : records) {
        dual_->UpdateFileTypeCount(record.name, record.count, record.size,
                                   FileTypeCounts::IsGroup(record.name) ? &record.members : nullptr);
        if (record.state == ftcsCheckedByGroup) dual_->UpdateFileTypeChecked(record.name, ftcsCheckedByGroup);
    }
}

void BackupSelectionController::StoreNetworkShare(const char* path, const char* userName, const char* password) {
    BackupJobOracle& oracle = RequireOracle();
    // A copy, because AddOrUpdateNetworkShare may change the entry the old password was read from.
    // With no share stored for the path, an empty password stays empty.
    CStr kept(password);
    // The front end never receives a stored password, so an empty one means "unchanged".
    if (kept.IsEmpty())
        if (const NetworkShareConfig* share = oracle.GetNetworkShareByPath(path)) kept = share->password.value;
    oracle.AddOrUpdateNetworkShare(path, userName, kept);
}

void BackupSelectionController::AddNetworkShare(const char* path, const char* userName, const char* password) {
    // This platform has no network-shares node, so the share is only stored.
    StoreNetworkShare(path, userName, password);
}

void BackupSelectionController::UpdateNetworkShare(const char* path, const char* userName, const char* password) {
    StoreNetworkShare(path, userName, password);
}

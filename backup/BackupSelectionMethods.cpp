// The "backupsel." methods of a selection controller reached by object handle.
#include <memory>

#include "backup/BackupSelectionController.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRValue.h"
#include "xmlrpc/KXRValueArray.h"

namespace {

KelvorStringArray StringArrayParam(const KXRMethodCall* call, const char* name) {
    KelvorStringArray strings;
    call->GetValueParam(name)->GetCheckedCStrArray(&strings);
    return strings;
}

// The job written as settings XML under the root "document".
CStr JobText(BackupJobConfig& job) {
    KXMLDoc document;
    KXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
    job.SaveToXML(root, nullptr);
    return document.Encode();
}

std::unique_ptr<KXRValueArray> FoldersValue(const std::vector<CommonFolderInfo>& folders) {
    auto list = std::make_unique<KXRValueArray>();
    for (const CommonFolderInfo& folder : folders) {
        auto entry = std::make_unique<KXRStruct>();
        entry->Insert("displayName", folder.displayName);
        entry->Insert("path", folder.path);
        entry->Insert("ftype", static_cast<int>(folder.icon));
        list->Append(entry.release());
    }
    return list;
}

}  // namespace

void BackupSelectionController::HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call,
                                                 KXRMethodResponse* response) {
    const CStr& method = call->GetMethodName();
    if (method == "backupsel.Init") {
        // Everything is read before anything changes, so a bad call leaves the model as it was.
        std::unique_ptr<BackupJobConfig> job(
            BackupJobConfig::CreateFromXML(call->GetStringParam("configuration"), nullptr, 0));
        const CStr user = call->GetStringParam("systemUsername");
        const std::unique_ptr<KelvorStringArray> mounts = call->GetStringParam("mountPaths").Split("|", true);
        Init(remote_.get(), std::move(job), *mounts, user);
    } else if (method == "backupsel.CreateBackupJobConfig") {
        const std::unique_ptr<BackupJobConfig> job = CreateBackupJobConfig();
        response->AddParam("configuration", JobText(*job));
    } else if (method == "backupsel.ExpandPlaceholderParent") {
        ExpandPlaceholderParent(call->GetIntParam("nodeID"));
    } else if (method == "backupsel.ExpandPath") {
        ExpandPath(call->GetStringParam("path"));
    } else if (method == "backupsel.OnSelectedNodeChanged") {
        OnSelectedNodeChanged(call->GetIntParam("nodeID"), call->GetBoolParam("resfreshFileList"));
    } else if (method == "backupsel.OnNodeChecked") {
        OnNodeChecked(call->GetIntParam("nodeID"));
    } else if (method == "backupsel.OnFileChecked") {
        OnFileChecked(call->GetStringParam("filename"));
    } else if (method == "backupsel.OnFileTypeChecked") {
        OnFileTypeChecked(call->GetStringParam("filename"));
    } else if (method == "backupsel.OnBackupOptionsChanged") {
        OnBackupOptionsChanged(call->GetIntParam("nodeID"),
                               static_cast<IncludeTypeSetting>(call->GetIntParam("includeType")),
                               call->GetBoolParam("includeSubdirs"));
    } else if (method == "backupsel.OnBackupAdvancedOptionsChanged") {
        const KelvorStringArray folders = StringArrayParam(call, "folderWildcards");
        const KelvorStringArray files = StringArrayParam(call, "fileWildcards");
        OnBackupAdvancedOptionsChanged(call->GetIntParam("nodeID"), call->GetStringParam("path"), folders, files,
                                       call->GetBoolParam("backupUnchanged"));
    } else if (method == "backupsel.OnFolderExcludedChanged") {
        OnFolderExcludedChanged(call->GetIntParam("nodeID"), call->GetBoolParam("excluded"));
    } else if (method == "backupsel.AddNetworkShare" || method == "backupsel.UpdateNetworkShare") {
        const CStr path = call->GetStringParam("path");
        const CStr user = call->GetStringParam("username");
        const CStr password = call->GetStringParam("password");
        if (method == "backupsel.AddNetworkShare")
            AddNetworkShare(path, user, password);
        else
            UpdateNetworkShare(path, user, password);
    } else if (method == "backupsel.Think") {
        ThinkBackground();
        response->AddParamRaw("events", remote_->PopEvents());
    } else if (method == "backupsel.GetBackupAdvancedOptions") {
        CStr basePath;
        KelvorStringArray folders, files;
        bool backupUnchanged = false;
        GetBackupAdvancedOptions(call->GetIntParam("nodeID"), basePath, folders, files, backupUnchanged);
        response->AddParam("path", basePath);
        const KXRValue folderValue(folders);
        const KXRValue fileValue(files);
        response->AddParam("folderWildcards", &folderValue);
        response->AddParam("fileWildcards", &fileValue);
        response->AddParam("backupUnchanged", backupUnchanged);
    } else if (method == "backupsel.GetPlatformCommonFoldersList") {
        const KXRValue folders(FoldersValue(GetCommonFoldersList(call->GetStringParam("username"))).release());
        response->AddParam("folders", &folders);
    } else if (method == "backupsel.Delete") {
        // The enumerator stops now; the dispatcher frees the controller once this call is answered.
        if (oracle_) oracle_->CancelBackupEnumeration();
        dispatcher->UnregisterCallable(this, false);
        dispatcher->pendingDeletions.Append(this);
    } else {
        KD_THROW(xMethodNotFound, "Method %s not found", method.GetString());
    }
}

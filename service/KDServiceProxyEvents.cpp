// The manager's events: each becomes one queued element for "GetEvents".
// Texts from outside are XML-encoded (invalid UTF-8 is converted first).
#include "foundation/KDException.h"
#include "foundation/KXMLEscape.h"
#include "service/KDServiceProxy.h"
#include "xmlrpc/KXRMethodResponse.h"

// Builds one element with the three numbers as attributes and both lists inside it, scan before
// deleted. A null list is left out, so two null lists still queue an element, without content.
void KDServiceProxy::OnBackupFileList(std::unique_ptr<BackupFileListPart> scan,
                                      std::unique_ptr<BackupFileListPart> deleted, int bucketId, int backupJobId,
                                      int notifyParam) {
    CStr data = CStr::FormatStatic("<backupFileList bucketId=\"%d\" backupJobId=\"%d\" notifyParam=\"%d\">", bucketId,
                                   backupJobId, notifyParam);
    if (scan) scan->SaveToXML(data);
    if (deleted) deleted->SaveToXML(data);
    data += "</backupFileList>";
    eventQueue_.AddEvent("backupFileList", data, false);
}

// Carries no data: the front end learns that the settings changed, not what changed.
void KDServiceProxy::OnConfigurationChanged() { eventQueue_.AddEvent("configurationChanged", "", false); }

void KDServiceProxy::OnDebugPrint(const char* text) { eventQueue_.AddEvent("debugPrint", XMLEncode(text), false); }

// Only the description is encoded here. The exception part is already XML, and encoding it again
// would turn its tags into plain text.
void KDServiceProxy::OnException(ExceptionType type, const KDException& exception, const char* text) {
    const CStr data = CStr::FormatStatic("<type>%d</type>%s<description>%s</description>", static_cast<int>(type),
                                         KXRMethodResponse::ExceptionToXML(&exception), XMLEncode(text));
    eventQueue_.AddEvent("exception", data, false);
}

void KDServiceProxy::OnClearException(int activityId) {
    // The payload is the bare number as text, so activity 42 is sent as "42" with no element
    // around it.
    eventQueue_.AddEvent("clearException", CStr::FormatStatic("%d", activityId), false);
}

// The one unique event: a drive mapped twice before a poll is reported once.
void KDServiceProxy::OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) {
    // Both texts stand inside quoted attributes, so an unencoded quote would end the attribute
    // early. The flag is written as 1 or 0.
    const CStr data =
        CStr::FormatStatic("<mapping skipPrefix=\"%s\" port=\"%d\" localPath=\"%s\" localhostDriveMapping=\"%d\" />",
                           XMLEncode(skipPrefix), port, XMLEncode(localPath), localhostDriveMapping ? 1 : 0);
    eventQueue_.AddEvent("mapDrive", data, true);
}

void KDServiceProxy::OnUnmapDrive(const char* path) { eventQueue_.AddEvent("unmapDrive", XMLEncode(path), false); }

// Entity and operation travel as their enumerators' numeric values, so renumbering either enum
// changes what the front end receives.
void KDServiceProxy::OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation) {
    const CStr data = CStr::FormatStatic("<sync path=\"%s\" fse=\"%d\" fso=\"%d\" />", XMLEncode(path),
                                         static_cast<int>(entity), static_cast<int>(operation));
    eventQueue_.AddEvent("fileSync", data, false);
}

void KDServiceProxy::OnRefreshSyncFolderIcon(const char* path) {
    eventQueue_.AddEvent("refreshSyncFolderIcon", CStr::FormatStatic("<sync path=\"%s\" />", XMLEncode(path)), false);
}

// Only queues the request; nothing on disk is touched here.
void KDServiceProxy::OnMoveToTrashOrDelete(const char* path) {
    eventQueue_.AddEvent("moveToTrashOrDelete", CStr::FormatStatic("<data path=\"%s\" />", XMLEncode(path)), false);
}

// As with file syncs, the enumerator's number is sent, not its name, so its value is part of what
// the front end relies on.
void KDServiceProxy::OnShowConfiguration(ShowableConfiguration configuration) {
    eventQueue_.AddEvent("showConfiguration",
                         CStr::FormatStatic("<configuration sc=\"%d\" />", static_cast<int>(configuration)), false);
}

// Backup events.
#include "foundation/KDebugLog.h"
#include "network/BackupUtil.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"

// Tag and message are encoded separately before they enter the query, so an "&" or "=" inside them
// cannot be read as a parameter separator. The body is sent as given and must already be JSON.
void BackupUtil::ReportBackupEvent(const CStr& proxy, const CStr& tag, const CStr& message, const CStr& body) {
    const CStr path = CStr::FormatStatic("/api/event?tag=%s&message=%s", EncodeQueryValue(tag).GetString(),
                                         EncodeQueryValue(message).GetString());
    NotifyBackupEvent(proxy, path, body);
}

// Sending is best effort: a KDException is swallowed here, and logged only above debug level 2, so
// callers cannot learn from this method whether the event arrived.
void BackupUtil::NotifyBackupEvent(const CStr& proxy, const CStr& path, const CStr& body) {
    try {
        KelvorHTTP http;
        http.SetProxyServer(proxy);
        KelvorHTTPResult result;
        http.PostString(result, true, KDEndpoints::Get(KDEndpoint::ReportEvents), path,
                        "Content-Type: application/json\r\n", body, kRequestTimeout);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("NotifyBackupEvent: Failed to send notification to server: %s", e.message.GetString());
    }
}

// Backup-vault garbage collection on the plus server: the server downloads,
// repacks and uploads chunks itself, so no chunk data passes the service.
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "foundation/KXMLDoc.h"
#include "network/KelvorServerRequest.h"

// Builds the path shared by the requests that follow GCStart: the request path for this machine
// plus the session id that GCStart returned.
CStr KelvorServerRequest::GCPath(const char* path, const char* machineKey, const char* sessionId) {
    // The id comes from the server's answer: encoded, it cannot change the query.
    return BuildRequestPath(path, machineKey) +
           "&sessionid=" + URLEncode(sessionId, false, true, kURLSafeGeneral, kURLHexLower);
}

// Opens a collection session for one backup and returns the server's id for it, which the chunk
// requests and GCComplete then pass to GCPath.
CStr KelvorServerRequest::GCStart(const char* machineKey, const char* backupGuid) {
    const CStr path = BuildRequestPath("/kelvortools/gcstart", machineKey) +
                      "&backupguid=" + URLEncode(backupGuid, false, true, kURLSafeGeneral, kURLHexLower);
    KelvorHTTPResult result;
    RunWithRetry([&] { client.Get(result, true, plusServer, path, nullptr, gcShortTimeout_); }, result);
    // The status is not examined: a refusal comes as a document without a session.
    KXMLDoc doc;
    if (doc.ParseDocument(result.body.GetString(), result.body.GetLength(), false) != 1)
        KD_THROW(xXMLParseFailed, "Failed to parse GCStart XML: %s", result.body);
    KXMLElement* session = doc.GetElementByPath("gcstart\\sessionid");
    // A missing element and an empty one are refused alike, so no caller goes on with an empty
    // session id.
    if (session == nullptr || session->GetData()[0] == '\0')
        KD_THROW(xBadXML, "GCStart XML missing sessionid: %s", result.body);
    return CStr(session->GetData());
}

// Sends one chunk request for either direction. The body comes as a function and is called inside
// the retried lambda, so each run of that lambda forms its post data anew instead of resending a
// string built beforehand.
bool KelvorServerRequest::PostChunkRequest(const char* path, const char* machineKey, const char* sessionId,
                                           const char* announcement, const char* chunkObjectName,
                                           const std::function<CStr()>& body) {
    if (kelvorDebugLevel > 4) ExternDebugPrint("%s\"%s\"", announcement, chunkObjectName);
    const CStr fullPath = GCPath(path, machineKey, sessionId);
    KelvorHTTPResult result;
    RunWithRetry([&] { client.PostString(result, true, plusServer, fullPath, nullptr, body(), GCChunkTimeout); },
                 result);
    // An answer of 300 or above is reported here as false, not thrown: 200 gives true, 404 gives
    // false.
    return result.status < 300;
}

bool KelvorServerRequest::GCDownloadAndRepackChunk(const char* machineKey, const char* sessionId, CStr& instructions,
                                                   const char* chunkObjectName) {
    // The lambda captures by reference, which holds because PostChunkRequest uses it during the
    // call and does not keep it.
    return PostChunkRequest("/kelvortools/gcdownload", machineKey, sessionId,
                            "Backup: Sending chunk repack request to server for ", chunkObjectName,
                            [&] { return GetDownloadChunkPostData(chunkObjectName, instructions); });
}

bool KelvorServerRequest::GCUploadChunk(const char* machineKey, const char* sessionId, int64_t chunkId,
                                        const char* chunkObjectName) {
    return PostChunkRequest("/kelvortools/gcupload", machineKey, sessionId,
                            "Backup: Sending chunk upload request to server for ", chunkObjectName,
                            [&] { return GetUploadChunkPostData(chunkId, chunkObjectName); });
}

// Closes the session that GCStart opened. It returns nothing, and the answer's status is not
// looked at here.
void KelvorServerRequest::GCComplete(const char* machineKey, const char* sessionId) {
    const CStr path = GCPath("/kelvortools/gccomplete", machineKey, sessionId);
    KelvorHTTPResult result;
    RunWithRetry([&] { client.Get(result, true, plusServer, path, nullptr, gcShortTimeout_); }, result);
}

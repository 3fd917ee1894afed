// KDClient: the request flow, routing, special requests and failure answers.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "diskcore/KelvorDiskAPI.h"
#include "diskformats/KelvorDiskNorm.h"
#include "foundation/KDExceptionText.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "foundation/KTimeText.h"
#include "foundation/KelvorPortHost.h"
#include "localaccess/KDClient.h"
#include "localaccess/KDServer.h"

namespace {

// Takes one local HTTP request from arrival to answer. ProcessRequest refuses requests not
// addressed to this machine, lets CheckSkipPrefix choose the disk and the path below it, answers
// the special "/~" pages and hands the rest to DAVClient::ProcessRequest. Handlers report failure
// by throwing, and HandleProcessRequestException turns the exception into a status. Routing leaves
// its results in members such as disk_, path_ and trailingSlashRemoved_, so it has to run before
// the handlers.
constexpr char kOfflineText[] = "No Internet Connection Detected (offline mode)";
constexpr char kWorkaroundSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";

// Code 17 is answered like a missing object; it has no name of its own here.
constexpr int kCodeNotFound17 = 17;

}  // namespace

const char* const KDClient::webAccessProductName = "Kelvor Disk Vantrel";

KDClient::KDClient(KelvorDiskAPI* disk) { SetKelvorDisk(disk); }

KDClient::~KDClient() = default;

// The old wrapper goes first, so a null disk leaves disk_ empty and RequireDisk fails instead of
// serving the disk of an earlier request. Platform 1 uses decomposed names locally, the others
// composed ones.
void KDClient::SetKelvorDisk(KelvorDiskAPI* disk) {
    disk_.reset();
    if (!disk) return;
    const NormalForm local = static_cast<int>(GetPlatform()) == 1 ? NormalFormDecomposed : NormalFormComposed;
    disk_ = std::make_unique<KelvorDiskNorm>(disk, local, NormalFormComposed);
}

KDServer* KDClient::Server() const { return static_cast<KDServer*>(GetServer()); }

// Does not return: RequireDisk relies on the throw before it hands out the pointer. If the
// exception reaches HandleProcessRequestException, the response has already started and no second
// answer goes out.
void KDClient::FailNotConfigured(const char* message) {
    // The engine drops code 75 without an answer, so it is answered here.
    KDException e(xNotConfigured, __FILE__, __LINE__, "", "xNotConfigured", nullptr, message);
    if (!IsResponseStarted()) SendError(500, FormatExceptionDetailed(etError, &e, "Request failed").GetString());
    throw e;
}

KelvorDiskAPI* KDClient::RequireDisk() {
    if (!disk_) FailNotConfigured("No online disk is published at this address");
    return disk_.get();
}

bool KDClient::BodyComplete() const {
    // The engine's own cleanup tells whether the body was read to its end.
    return const_cast<KDClient*>(this)->ProcessRequestCleanup();
}

CStr KDClient::URLEncodeWorkaround(const char* text, bool spaceAsPlus, bool encodeSlash) {
    return URLEncode(text, spaceAsPlus, encodeSlash, kWorkaroundSafe, kURLHexLower);
}

// Strips one slash at most, so "/a/" becomes "/a" and "/" becomes empty. The flag is cleared on
// each call, and OnGet reads it to tell a directory URL from a file URL.
void KDClient::RemoveTrailingSlash(CStr& path) {
    trailingSlashRemoved_ = false;
    const unsigned length = path.GetLength();
    if (length > 0 && path.GetString()[length - 1] == '/') {
        path.TruncateAt(length - 1);
        trailingSlashRemoved_ = true;
    }
}

void KDClient::CheckSkipPrefix() {
    CStr full = GetCurrentPath();
    RemoveTrailingSlash(full);
    KelvorDiskAPI* disk = nullptr;
    // Matching runs on the path without its final slash. With a skipPrefix_ of "/x", "/x/a/b.txt"
    // leaves "/a/b.txt" in path_; without a match the whole path stays.
    prefixMatched_ = Server()->CheckSkipPrefix(full.GetString(), skipPrefix_, disk, diskFlag_);
    SetKelvorDisk(disk);
    path_ = prefixMatched_ ? CStr(full.GetString() + skipPrefix_.GetLength()) : full;
}

// Returns true once the 403 is out. Browsers add Origin to many cross-site requests, and a foreign
// name that resolves to loopback shows up in Host, so both are checked. On port 8080
// "localhost:8080" passes and plain "localhost" does not.
bool KDClient::RefuseForeignRequest() {
    const char* host = GetHeader("Host", nullptr);
    bool allowed = host && !GetHeader("Origin", nullptr);
    if (allowed) {
        char ip[32], name[32];
        const unsigned port = Server()->ListenPort();
        snprintf(ip, sizeof ip, "127.0.0.1:%u", port);
        snprintf(name, sizeof name, "localhost:%u", port);
        allowed = strcmp(host, ip) == 0 || strcasecmp(host, name) == 0;
    }
    if (allowed) return false;
    SendError(403, "Forbidden");
    return true;
}

bool KDClient::ProcessRequest() {
    bodyMismatch_ = false;
    try {
        if (RefuseForeignRequest()) return false;
        CheckSkipPrefix();
        Server()->AddLogEntry(Now(), CStr::FormatStatic("%s %s", GetMethodToken(), GetCurrentPath()));
        bool keepAlive = true;
        // Tested before the online check, so these pages still answer when the server is offline.
        if (CheckSpecialRequest(keepAlive)) return keepAlive && BodyComplete();
        if (!Server()->IsOnline()) {
            SendError(500, kOfflineText);
            return BodyComplete();
        }
        if (LogAbove(4)) ExternDebugPrint("WebDAV: BEGIN request %d for \"%s\"", GetMethod(), path_.GetString());
        bool result = false;
        try {
            result = DAVClient::ProcessRequest();
        } catch (KDException&) {
            if (LogAbove(4))
                ExternDebugPrint("WebDAV: END request %d for \"%s\"(%s)", GetMethod(), path_.GetString(), "failure");
            throw;
        }
        if (LogAbove(4))
            ExternDebugPrint("WebDAV: END request %d for \"%s\"(%s)", GetMethod(), path_.GetString(), "success");
        return result;
    } catch (KDException& e) {
        return HandleProcessRequestException(e);
    }
}

bool KDClient::HandleProcessRequestException(KDException& e) {
    // Nested exceptions count too, since OnGetData wraps a failed send. With the client gone there
    // is nobody to answer, so this comes before any SendError.
    if (e.HasNestedException(xClientDisconnected)) {
        if (LogAbove(2))
            ExternDebugPrint("Process Request Client disconnect: %s %s", GetMethodToken(), path_.GetString());
        return false;
    }
    if (e.HasNestedException(xOperationAborted)) return false;
    const KDException* http = e.FindNestedException(xHTTPBadResult);
    if ((http && http->httpStatus == 404) || e.code == static_cast<KDExceptionCode>(kCodeNotFound17)) {
        if (LogAbove(2))
            ExternDebugPrintException(etWarning, e, "Request 404: %s %s", GetMethodToken(), path_.GetString());
        if (!IsResponseStarted()) SendError(404, "Not Found");
        try {
            // The cleanup can throw as well, and an exception from here would escape
            // ProcessRequest's own catch.
            return BodyComplete();
        } catch (KDException&) {
            return false;
        }
    }
    if (e.code == xInvalidHTTPRange) {
        if (LogAbove(3)) ExternDebugPrint("Request Failed: %s %s", GetMethodToken(), path_.GetString());
    } else if (LogAbove(2)) {
        ExternDebugPrintException(etError, e, "Request Failed: %s %s", GetMethodToken(), path_.GetString());
    }
    // Once the headers are out, a 500 would land inside the body the client is reading, so
    // returning false is all that is left.
    if (!IsResponseStarted()) {
        const CStr text = FormatExceptionDetailed(etError, &e, "Request failed");
        SendError(500, text.GetString());
    }
    return false;
}

// True means the request was answered here. Other "/~" paths return false and continue as ordinary
// disk paths.
bool KDClient::CheckSpecialRequest(bool& keepAlive) {
    keepAlive = true;
    if (GetMethod() != mtGet || strncmp(path_.GetString(), "/~", 2) != 0) return false;
    const char* path = path_.GetString();
    if (strstr(path, "/~hello")) {
        SendResponse(200, "text/plain", "Hello world!", -1);
        return true;
    }
    if (strstr(path, "/~publish")) {
        HandlePublishFiles();
        return true;
    }
    if (strncmp(path, "/~operations", 12) == 0) {
        const CStr report = RequireDisk()->GetOperationReportXML();
        SendResponse(200, "text/xml", report.GetString(), report.GetLength());
        return true;
    }
    if (strcmp(path, "/~logentries") == 0) {
        const CStr data = Server()->GetLogData(GetQueryStringIntValue("remove=", 0) == 1);
        SendResponse(200, "text/plain", data.GetString(), data.GetLength());
        return true;
    }
    return false;
}

// KDClient: GET and HEAD of files, PUT, DELETE, MKCOL, COPY and MOVE.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KCharset.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMimeTypes.h"
#include "foundation/KTimeText.h"
#include "localaccess/KDClient.h"
#include "localaccess/KDNames.h"
#include "localaccess/KDServer.h"
#include "network/HTTPCallbacks.h"

namespace {

// Carries out the file requests of the client against the disk that routing has chosen. Downloads
// are pushed: ReadFile calls OnGetData for each piece, with a GetInfo holding the position and
// range. Uploads are pulled: WriteFile calls GetExactBodyStub, which counts the body against its
// declared size in bodyExpected_ and bodyDelivered_. The changing requests check their paths and
// the parent directory before they touch the disk. Expected failures are answered on the spot, and
// others are thrown on to the request flow.
constexpr int kSendTimeoutSeconds = 20;
constexpr unsigned kMaxDestinationLength = 1023;
constexpr char kDsStore[] = ".DS_Store";

// Accepts plain decimal digits and nothing else: "12" gives 12, while "", "+12", " 12" and "12x"
// fail. The first-digit test is needed because strtoll skips spaces and takes a sign; errno
// catches values too large for 64 bits. A failed parse may still have changed value.
bool StrictInt64(const char* text, int64_t& value) {
    if (!text || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 10);
    return errno == 0 && *end == 0;
}

}  // namespace

void KDClient::OnGet() {
    if (GetQueryStringIntValue("delete=", 0) == 1) return OnWebDelete();
    if (GetQueryStringIntValue("createdir=", 0) == 1) return OnWebCreateDirectory();
    if (GetQueryStringIntValue("publish=", 0) == 1) {
        HandlePublishFiles();
        return;
    }
    // The slash was cut from path_ during routing, so this flag is the remaining sign that the URL
    // named a directory.
    if (trailingSlashRemoved_) return OnGetDirectoryListing();
    KelvorDiskAPI* disk = RequireDisk();
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path_.GetString()));
    // Unless diskFlag_ is set, .DS_Store paths look missing here and in OnHead, which matches
    // OnPut discarding them.
    if (!entry || (!diskFlag_ && path_.Contains(kDsStore))) return SendError(404, "Not Found");
    if (entry->isDirectory) {
        // A directory named without its "/": its page lives at the directory URL.
        trailingSlashRemoved_ = true;
        return RedirectToCurrent();
    }
    // Lives on the stack and is passed to ReadFile by address, so it has to outlast the whole
    // transfer.
    GetInfo info;
    info.client = this;
    info.lastModified = static_cast<time_t>(entry->GetLocalModifiedTime(entry->modifiedTime));
    info.totalSize = entry->size;
    if (const char* range = GetHeader("Range", nullptr)) {
        int64_t start = -1, length = -1;
        // A Range header that does not parse is ignored, and the whole file is sent with status
        // 200.
        if (ParseRangeHeader(range, &start, &length)) {
            if (!Server()->CheckRangeRequestAllowed(this, GetCurrentPath()))
                return SendError(500, "Too many simultaneous range requests");
            if (start >= entry->size) {
                const CStr header = CStr::FormatStatic("Content-Range: bytes */%ld\r\n", entry->size);
                SendResponse(416, "text/plain", nullptr, 0, header.GetString(), static_cast<int>(header.GetLength()));
                if (LogAbove(3))
                    ExternDebugPrint("Requested start offset %ld is greater than file size %ld", start, entry->size);
                return;
            }
            info.rangeStart = start;
            info.rangeLength = length;
        }
    }
    disk->ReadFile(path_.GetString(), OnGetDataStub, &info, false, false, 0);
    // OnGetData sends the headers with the first piece. If no piece came, as can happen with an
    // empty file, the request still needs an answer.
    if (!IsResponseStarted()) SendResponse(200, "application/octet-stream", nullptr, 0);
}

void KDClient::OnGetDataStub(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* info = static_cast<GetInfo*>(context.userData);
    info->client->OnGetData(data, length, *info);
}

// Headers wait for the first piece, so a read that fails earlier can still be answered with an
// error status. ReadFile is not told about the range: pieces are counted from the start of the
// file and cut to the range here.
void KDClient::OnGetData(const char* data, int length, GetInfo& info) {
    const int64_t total = info.totalSize;
    if (!IsResponseStarted()) {
        const char* type = GetMimeTypeForFile(path_.GetString());
        if (info.rangeStart < 0) {
            SendResponse(200, type, nullptr, total, nullptr, -1, info.lastModified);
        } else {
            // A negative length means up to the end, and a longer one is cut there. With 1000
            // bytes, start 900 and length 500, the length becomes 100 and the header says "bytes
            // 900-999/1000".
            if (info.rangeLength < 0 || info.rangeStart + info.rangeLength > total)
                info.rangeLength = total - info.rangeStart;
            const CStr header = CStr::FormatStatic("Content-Range: bytes %ld-%ld/%ld\r\n", info.rangeStart,
                                                   info.rangeStart + info.rangeLength - 1, total);
            SendResponse(206, type, nullptr, info.rangeLength, header.GetString(), static_cast<int>(header.GetLength()),
                         info.lastModified);
        }
    }
    int64_t from = info.seen;
    int64_t to = info.seen + length;
    info.seen = to;
    // Take start 300, length 200 and pieces of 256 bytes. The first piece gives 300 to 256 and is
    // skipped; the second covers 256 to 512 and is cut to 300 to 500, sent from offset 44; the
    // third gives 512 to 500 and is skipped.
    if (info.rangeStart >= 0) {
        const int64_t end = info.rangeStart + info.rangeLength;
        if (from < info.rangeStart) from = info.rangeStart;
        if (to > end) to = end;
    }
    if (to <= from) return;
    try {
        // info.seen has already moved past this piece, so its start in the file is info.seen -
        // length.
        DoSend(data + (from - (info.seen - length)), static_cast<int>(to - from), kSendTimeoutSeconds);
    } catch (KDException& e) {
        // The wrapping lets HandleProcessRequestException recognise a lost client and end the
        // request quietly, without trying to send an error.
        KD_THROW_WRAP(xClientDisconnected, e, "Client disconnected during a download");
    }
}

void KDClient::OnHead() {
    KelvorDiskAPI* disk = RequireDisk();
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path_.GetString()));
    if (!entry || (!diskFlag_ && path_.Contains(kDsStore))) return SendError(404, "Not Found");
    const char* type = entry->isDirectory ? "text/html" : GetMimeTypeForFile(path_.GetString());
    SendResponse(200, type, nullptr, entry->size, nullptr, -1,
                 static_cast<time_t>(entry->GetLocalModifiedTime(entry->modifiedTime)));
}

// Hands WriteFile the next piece of the body; false means the declared size has been delivered. A
// size mismatch sets bodyMismatch_ and throws, so that the write fails instead of ending normally.
bool KDClient::GetExactBodyStub(char* buffer, int* length, int maximum, void* user) {
    auto* client = static_cast<KDClient*>(user);
    *length = 0;
    const int64_t remaining = client->bodyExpected_ - client->bodyDelivered_;
    if (remaining <= 0) return false;
    // Asking for no more than what remains keeps the count from passing the declared size.
    const int want = static_cast<int>(remaining < maximum ? remaining : maximum);
    int got = 0;
    if (!client->GetSocketData(buffer, &got, want, IoTimeoutSeconds) || got <= 0) {
        client->bodyMismatch_ = true;
        KD_THROW_MSG(xInsufficientData, "Request body ended before its declared size");
    }
    client->bodyDelivered_ += got;
    if (client->bodyDelivered_ == client->bodyExpected_) {
        // The last piece: a body going on past its size must not be stored cut short.
        char extra = 0;
        // With 10 bytes declared and 11 sent, this probe gets the extra byte and throws before the
        // last piece is handed over.
        int more = 0;
        if (client->GetSocketData(&extra, &more, 1, IoTimeoutSeconds) && more > 0) {
            client->bodyMismatch_ = true;
            KD_THROW_MSG(xInvalidHTTPRequest, "Request body is longer than its declared size");
        }
    }
    *length = got;
    return true;
}

void KDClient::OnPut() {
    KelvorDiskAPI* disk = RequireDisk();
    if (path_.IsEmpty() || HasRefusedComponent(path_.GetString())) return SendError(400, "Invalid file name");
    if (!diskFlag_ && path_.Contains(kDsStore)) {
        // The upload is read and dropped, yet answered as a success, so the client sees no error
        // for a file that is not stored.
        ReadRemainingIncomingData();
        return SendResponse(200);
    }
    if (const char* encoding = GetHeader("Content-Encoding", nullptr); encoding && strcasecmp(encoding, "deflate") == 0)
        return SendError(415, "Compressed uploads are not accepted: their size is unknown");
    if (RefuseMissingParent(disk, path_.GetString())) return;
    int64_t size = GetContentLength();
    // A body sent with Transfer-Encoding states its size in X-Expected-Entity-Length instead.
    // WriteFile needs the size up front, so a missing header gets 411 and a malformed or too large
    // one 400.
    if (GetHeader("Transfer-Encoding", nullptr)) {
        const char* expected = GetHeader("X-Expected-Entity-Length", nullptr);
        if (!expected) return SendError(411, "Invalid transfer encoding");
        if (!StrictInt64(expected, size) || size > MaxContentLength) return SendError(400, "Invalid expected length");
    }
    CStr attributes;
    const int64_t now = Now();
    attributes.SetInt64KV("ctime", now);
    attributes.SetInt64KV("mtime", now);
    // Set before WriteFile, because the callback reads these through the client pointer it is
    // given.
    bodyExpected_ = size;
    bodyDelivered_ = 0;
    bodyMismatch_ = false;
    try {
        disk->WriteFile(path_.GetString(), size, GetExactBodyStub, this, false, false, &attributes, nullptr, nullptr, 0,
                        nullptr);
    } catch (KDException&) {
        // The flag separates a bad body, which is the client's error, from a disk failure, which
        // goes on to the general handler.
        if (!bodyMismatch_) throw;
        return SendError(400, "Request body does not match its declared size");
    }
    SendResponse(200);
}

// True means the 409 has been sent and the caller must stop. An empty parent is the root, which
// needs no lookup. Missing parents are not created: "/a/b" needs "/a" to be there as a directory.
bool KDClient::RefuseMissingParent(KelvorDiskAPI* disk, const char* path) {
    const CStr parent = GetBucketParentDirectory(path, false);
    if (parent.IsEmpty()) return false;
    const std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(parent.GetString()));
    if (entry && entry->isDirectory) return false;
    SendError(409, "Conflict: the parent directory does not exist");
    return true;
}

void KDClient::OnDelete() {
    KelvorDiskAPI* disk = RequireDisk();
    // Deleting the root would empty the whole disk in one request.
    if (path_.IsEmpty()) return SendError(403, "The root directory cannot be deleted");
    if (HasRefusedComponent(path_.GetString())) return SendError(400, "Invalid path");
    try {
        disk->Delete(path_.GetString(), 0, nullptr);
    } catch (KDException& e) {
        // A missing file gets its own status; other failures go on to the general handler.
        if (!e.HasNestedException(xFileNotFound)) throw;
        return SendError(404, "Not Found");
    }
    SendResponse(204);
}

void KDClient::OnMkCol() {
    KelvorDiskAPI* disk = RequireDisk();
    if (path_.IsEmpty() || HasRefusedComponent(path_.GetString())) return SendError(400, "Invalid directory name");
    if (RefuseMissingParent(disk, path_.GetString())) return;
    disk->CreateDirectory(path_.GetString(), 0);
    SendResponse(201);
}

void KDClient::OnCopy() { OnCopyOrMove(false); }
void KDClient::OnMove() { OnCopyOrMove(true); }

void KDClient::OnCopyOrMove(bool move) {
    KelvorDiskAPI* disk = RequireDisk();
    const char* header = GetHeader("Destination", nullptr);
    if (!header) KD_THROW_MSG(xMissingDestination, "No Destination header");
    if (strlen(header) > kMaxDestinationLength) return SendError(414, "Destination too long");
    const char* scheme = strstr(header, "://");
    if (!scheme) KD_THROW(xInvalidDesintation, "Path: %s", header);
    const char* slash = strchr(scheme + 3, '/');
    if (!slash) KD_THROW_MSG(xInvalidDesintation, "Destination has no path");
    // Another host is another server: nothing is copied there or re-routed here.
    CStr host;
    host.CoreAddChars(scheme + 3, static_cast<unsigned>(slash - scheme - 3));
    const char* ownHost = GetHeader("Host", "");
    if (strcasecmp(host.GetString(), ownHost) != 0) return SendError(502, "Destination is on another server");
    CStr destination = slash;
    // The query is cut before decoding, so an encoded "%3F" inside a file name is not mistaken for
    // its start.
    if (const int query = destination.Find('?'); query >= 0) destination.TruncateAt(static_cast<unsigned>(query));
    const bool slashRemoved =
        destination.GetLength() > 1 && destination.GetString()[destination.GetLength() - 1] == '/';
    if (slashRemoved) destination.TruncateAt(destination.GetLength() - 1);
    // Decodes in place, which works because the text cannot grow; ReleaseBuffer then sets the
    // shorter length.
    char* text = destination.GetBuffer(static_cast<int>(destination.GetLength()));
    const int decoded = RemoveHex(text, false);
    destination.ReleaseBuffer(decoded);
    // Checked after decoding, so control characters written as "%0A" are caught too. A decoded
    // zero byte would otherwise end the C string early, and the checks below would see a shorter
    // path.
    for (int i = 0; i < decoded; ++i)
        if (static_cast<unsigned char>(destination.GetString()[i]) < 0x20) return SendError(400, "Invalid destination");
    if (!IsValidUTF8(destination.GetString())) {
        const CStr converted = LocalToUTF8(destination.GetString());
        if (LogAbove(2))
            ExternDebugPrint("ParseHeaders: Invalid UTF (converted): %s -> %s", destination.GetString(),
                             converted.GetString());
        destination = converted;
    }
    // The destination must route to this request's disk, under the same prefix.
    CStr prefix;
    KelvorDiskAPI* routed = nullptr;
    bool flag = false;
    const bool matched = Server()->CheckSkipPrefix(destination.GetString(), prefix, routed, flag);
    // Both sides must have matched the same prefix, or both none, because the copy runs on this
    // request's disk and routed is not used for it.
    if (matched != prefixMatched_ || (matched && strcmp(prefix.GetString(), skipPrefix_.GetString()) != 0))
        return SendError(502, "Destination is on another online disk");
    // Cuts the prefix as CheckSkipPrefix did for path_, so both paths are relative to the same
    // disk.
    if (matched) destination = CStr(destination.GetString() + prefix.GetLength());
    if (destination.IsEmpty() || HasRefusedComponent(destination.GetString()) || path_.IsEmpty() ||
        HasRefusedComponent(path_.GetString()))
        return SendError(400, "Invalid path");
    if (RefuseMissingParent(disk, destination.GetString())) return;
    // A missing Overwrite header counts as "T", so existing targets are replaced unless the client
    // says otherwise.
    const bool overwrite = GetHeader("Overwrite", "T")[0] == 'T';
    try {
        disk->CopyMovePath(path_.GetString(), destination.GetString(), overwrite, move, false, 0);
    } catch (KDException& e) {
        // The target exists and may not be replaced, which the client learns as 412 rather than as
        // a general failure.
        if (!e.HasNestedException(xFileExists)) throw;
        return SendError(412, "Destination exists");
    }
    SendResponse(201);
}

// Copies and moves of the bulk disk: whole trees, single files on the server
// (fast) or downloaded and uploaded again through the "BulkCopy" pool (slow).
//
// The slow copy hands one block of at most 2048 bytes at a time from the
// downloading worker to the uploading caller: "room" means the buffer may be
// refilled, "data" that it holds bytes or the copy ended. Whichever side
// fails or sees the cancel sets the flags and posts the other side's
// semaphore, so neither waits for the other after a failure.
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "configuration/BucketConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskBulk.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "network/BaseStorageRequest.h"
#include "network/HTTPCallbacks.h"
#include "network/KelvorServerRequest.h"
#include "network/StorageHeaders.h"

namespace {

constexpr size_t kMaxDestinationLength = 1024;
constexpr int kSlowCopyAttempts = 5;
constexpr int kLastRetriedAttempt = 3;

// attempt counts from 0, so attempts 0 to 3 may be followed by another and attempt 4, the fifth,
// is final. Lost connections, a failed remote copy and HTTP status 500 are repeated; a 404, for
// example, is not.
bool WorthAnotherAttempt(const KDException& e, int attempt) {
    if (attempt > kLastRetriedAttempt) return false;
    if (e.IsConnectionException() || e.code == xRemoteFileCopyFailed) return true;
    return e.code == xHTTPBadResult && e.httpStatus == 500;
}

// One header line of an object, as FastObjectCopy reads them.
struct HeaderLine {
    CStr name;
    CStr value;
};

// Name up to ':', value up to CR without one leading blank; a LF before the
// next name is skipped.
std::vector<HeaderLine> SplitHeaderLines(const char* text) {
    std::vector<HeaderLine> lines;
    const char* at = text;
    while (*at != '\0') {
        // Also steps over the CR and LF left behind by the previous value, because at is set to
        // the value's end and not to the next line.
        if (*at == '\n' || *at == '\r') {
            ++at;
            continue;
        }
        // The search runs over the whole remaining text, so the colon found may belong to a later
        // line; comparing it with lineEnd tells. "HTTP/1.1 200 OK" is skipped this way, and in
        // "Date: 10:20" the first colon ends the name.
        const char* colon = strchr(at, ':');
        const char* lineEnd = strpbrk(at, "\r\n");
        if (colon == nullptr || (lineEnd != nullptr && lineEnd < colon)) {  // a status line or junk
            if (lineEnd == nullptr) break;
            at = lineEnd;
            continue;
        }
        HeaderLine line;
        line.name.CoreAddChars(at, unsigned(colon - at));
        const char* value = colon + 1;
        if (*value == ' ') ++value;
        // The last line may lack a line end; its value then runs to the end of the text. An empty
        // value gives a length of 0 and is still kept as a line.
        const char* valueEnd = lineEnd ? lineEnd : value + strlen(value);
        line.value.CoreAddChars(value, unsigned(valueEnd - value));
        lines.push_back(std::move(line));
        at = valueEnd;
    }
    return lines;
}

bool HasPrefixNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// The upload side's hold on a slow copy: on every way out it ends the copy
// for the reader and waits until the reader is done with it (the reader's
// own share keeps the state alive through its last post).
class SlowCopyHandOver {
public:
    explicit SlowCopyHandOver(CopyFileInfo& info) : info_(info) {}
    ~SlowCopyHandOver() {
        // Wakes a reader that waits for the buffer; it then finds end, failed or the cancel and
        // stops. Without this post it would wait for a block that nobody takes, and the wait below
        // would not return.
        info_.room.Post();
        info_.readerDone.Wait();
    }
    SlowCopyHandOver(const SlowCopyHandOver&) = delete;
    SlowCopyHandOver& operator=(const SlowCopyHandOver&) = delete;

private:
    CopyFileInfo& info_;  // lives on the caller's stack until the reader is done
};

}  // namespace

void KelvorDiskBulk::NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                              ActiveOperation* operation, int logId) {
    try {
        // Made before the children so that they have a directory to go into. There is no undo: a
        // failure or cancel part way leaves the finished children at the destination, and in a
        // move their sources are already gone.
        CreateDirectory(destination, logId);
        if (entry->attributes.NotEmpty()) SetFileAttributes(destination, entry->attributes, logId);
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(GetDirectoryListing(entry->path, nullptr),
                                                                         DeleteDirectoryList);
        // Added rather than assigned, because the nested calls share this operation and each adds
        // its own children to the total.
        operation->maxProgress += listing->Count();
        const size_t sourceLength = strlen(entry->path);
        const size_t destinationLength = strlen(destination);
        for (DirectoryEntry* child : listing->RemovalWalk()) {
            if (operation->cancelled) KD_THROW_MSG(xOperationAborted, "");
            // The source's path is cut off as a prefix: with source /a/src and destination /b/dst,
            // the child /a/src/1.txt leaves /1.txt and becomes /b/dst/1.txt.
            const char* rest = child->path + sourceLength;
            // Checked before formatting and before the child is touched; a total of exactly 1024
            // characters still passes.
            if (destinationLength + strlen(rest) > kMaxDestinationLength)
                KD_THROW(xInvalidFilename, "Destination path too long: %s%s", destination, rest);
            const CStr childDestination = CStr::FormatStatic("%s%s", destination, rest);
            if (child->isDirectory)
                NetworkCopyMoveDirectory(child, childDestination, move, noCache, operation, logId);
            else
                NetworkCopyMoveFile(child, childDestination, move, noCache, logId);
            listing->RemoveAndDelete(child);
            operation->ReportProgress(1, -1);
        }
        listing.reset();
        if (move) {
            // Only emptied directories are left: the flag as it stands now.
            bool cancel = operation->cancelled;
            // Runs only after the whole loop succeeded, and nested directories have by then
            // removed themselves in their own call. DeleteDirectory sees the copied flag, so a
            // later cancel of the operation does not reach it.
            DeleteDirectory(entry, &cancel, logId, nullptr);
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void KelvorDiskBulk::NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                         int logId) {
    // In a move onto itself the delete at the end would remove the only copy, so equal paths end
    // here as a success.
    if (strcmp(entry->path, destination) == 0) return;
    {
        // The inner block ends this operation before the source is deleted, so the delete does not
        // run inside the copy's entry in activeOperations_.
        ActiveOperation operation(&activeOperations_, move ? MoveFile : CopyFile, destination, clock_.get());
        const OperationStart startTime = OperationStartTime();
        try {
            bool copied = false;
            // The flag belongs to the disk and not to this file: once one copy has cleared it,
            // later copies skip the fast way altogether.
            if (fastCopy_) {
                try {
                    FastFileCopy(entry, destination, &operation, noCache, move, logId);
                    copied = true;
                } catch (KDException&) {
                    if (entry->size >= 0) throw;
                    if (kelvorDebugLevel > 2) ExternDebugPrint("Fast File Copy failed (reverting to slower method)");
                    fastCopy_ = false;
                    operation.maxProgress = entry->size;
                }
            }
            if (!copied) SlowFileCopy(entry, destination, &operation, noCache, logId);
        } catch (KDException& e) {
            // A move is logged as CopyFile too, since only its copying half happens here;
            // DeleteFile receives the same logId for the other half.
            LogOperationFailure(logId, CopyFile, destination, entry->size, entry->size, startTime, e);
            KD_RETHROW(e);
        }
        LogOperationSuccess(logId, CopyFile, destination, entry->size, entry->size, startTime);
    }
    // Reached only when the copy succeeded, as failures are rethrown above. If the delete itself
    // fails, both source and destination exist and the copy is already logged as a success.
    if (move) DeleteFile(entry, logId, nullptr);
}

void KelvorDiskBulk::SlowFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                                  bool noCache, int logId) {
    // Each round starts from the first byte with fresh shared state. The hand-over's destructor
    // has run before the outer catch, so the previous reader is finished before another one is
    // queued.
    for (int attempt = 0;; ++attempt) {
        try {
            // Checked again before each attempt, since a copy queued after the pool has stopped
            // would find no worker to serve it.
            if (stopped_) KD_THROW_MSG(xOperationAborted, "The disk is shutting down");
            operation->SetProgress(0, entry->size);
            auto shared = std::make_shared<CopyFileInfo>();
            CopyFileInfo& info = *shared;
            info.sourceDisk = this;
            info.sourcePath = entry->path;
            info.operation = operation;
            info.noCache = noCache;
            info.logId = logId;
            // The state holds a share of itself until the worker moves it out; the queue carries
            // only a bare pointer, so this share is what the worker relies on.
            info.readerShare = shared;
            // The buffer starts empty, so the reader may fill it once without waiting for the
            // uploader.
            info.room.Post();
            copyQueue_.PutRear(&info);
            copyPool_.WorkerSignal();
            // Declared after shared, so it is destroyed first and its wait still finds the state
            // alive. From here on every exit waits for the worker.
            SlowCopyHandOver handOver(info);
            // Waits for the first block, or for the end of an empty or failed download, because
            // WriteFile needs totalSize before it starts. The post that follows gives the signal
            // back, so that the first SlowCopyGetData call does not wait for a second one.
            info.data.Wait();
            info.data.Post();
            // A download that failed before its first block is reported here, before any write to
            // the destination begins.
            if (info.failed && info.failure) {
                info.end = true;
                KD_RETHROW(*info.failure);
            }
            try {
                CStr attributes = entry->attributes;
                WriteFile(destination, info.totalSize, SlowCopyGetData, &info, noCache, true, &attributes, nullptr,
                          nullptr, logId, nullptr);
                // Set before the hand-over posts room: a reader woken by that post must find the
                // end, or it would refill the buffer for an upload that is over.
                info.end = true;
            } catch (KDException&) {
                // Makes the reader's next block fail with xCopyWriteFailed instead of downloading
                // the rest. The uploader's own exception is the one that goes on to the retry
                // decision.
                info.failed = true;
                throw;
            }
            return;
        } catch (KDException& e) {
            if (attempt + 1 >= kSlowCopyAttempts || !WorthAnotherAttempt(e, attempt)) KD_RETHROW(e);
        }
    }
}

void* CopyFileReader(void* disk) {
    auto* bulk = static_cast<KelvorDiskBulk*>(disk);
    while (KThreadPool::WorkerWait()) {
        // May answer null, in which case the worker simply waits for the next signal.
        CopyFileInfo* info = bulk->copyQueue_.RemoveFirst();
        if (info != nullptr) KelvorDiskBulk::RunCopyReader(info);
    }
    return nullptr;
}

void KelvorDiskBulk::RunCopyReader(CopyFileInfo* info) {
    // Moving the share out breaks the state's hold on itself; the local copy then keeps the state
    // alive until after the last post below, even if the uploader has already let go.
    const std::shared_ptr<CopyFileInfo> keep = std::move(info->readerShare);
    try {
        info->sourceDisk->ReadFile(info->sourcePath, CopyFileOnData, info, true, info->noCache, info->logId);
    } catch (KDException& e) {
        // The failure is stored before failed is set, and the uploader looks at failed first, so
        // it does not read a half-written pointer.
        if (!info->failure) {
            info->failure = e.Copy();
            info->failure->AddStackTrace(__FILE__, __LINE__, "");
        }
        info->failed = true;
        info->end = true;
    } catch (...) {
        // nothing else may leave a pool worker
        if (!info->failure) info->failure = std::make_unique<KDException>(xFailed);
        info->failed = true;
        info->end = true;
    }
    if (!info->end) {
        // Without this wait, end could be set while the last block is still in the buffer, and
        // SlowCopyGetData would answer false and lose it. For an empty file the post made when
        // queuing satisfies the wait at once.
        info->room.Wait();  // the uploader took the last block
        info->end = true;
    }
    // Wakes an uploader waiting for data so that it sees the end or the failure. readerDone comes
    // last, as it lets the uploading side leave.
    info->data.Post();
    info->readerDone.Post();
}

// Splits what arrives into blocks that fit the buffer: 5000 bytes go over as 2048, 2048 and 904,
// with a wait for room before each.
void CopyFileOnData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* info = static_cast<CopyFileInfo*>(context.userData);
    while (length > 0) {
        if (info->end) return;  // the copy ended: the rest is dropped
        info->room.Wait();
        // The flags are looked at again after the wait, since the post may have come from the
        // uploader giving up and not from an emptied buffer.
        if (info->operation->cancelled) KD_THROW_MSG(xOperationAborted, "");
        if (info->failed) break;
        if (info->end) return;
        // Written before data is posted, so the uploader has the size as soon as its first wait
        // returns.
        info->totalSize = context.totalLength;
        const int n = length < int(sizeof info->buffer) ? length : int(sizeof info->buffer);
        info->operation->ReportProgress(n, info->totalSize);
        memcpy(info->buffer, data, size_t(n));
        info->bytesInBuffer = n;
        info->readPosition = 0;
        data += n;
        length -= n;
        info->data.Post();
    }
    // Bytes are left only when failed broke the loop; throwing stops the download, where a plain
    // return would let it run on.
    if (length > 0) KD_THROW_MSG(xCopyWriteFailed, "");
}

// Hands out the current block in pieces of at most maximum. A block of 2048 bytes read with a
// maximum of 1500 gives 1500 and posts data again for the remaining 548; only then is room posted
// for the next block.
bool SlowCopyGetData(char* buffer, int* length, int maximum, void* context) {
    auto* info = static_cast<CopyFileInfo*>(context);
    info->data.Wait();
    if (info->operation->cancelled) {
        info->data.Post();  // later calls see the cancel too
        KD_THROW_MSG(xOperationAborted, "");
    }
    if (info->failed && info->failure) {
        info->data.Post();
        KD_RETHROW(*info->failure);
    }
    // Tested before the buffer is looked at: once the copy ended there is no new block. The signal
    // is given back so that a further call also gets false instead of waiting.
    if (info->end) {
        info->data.Post();
        return false;
    }
    const int unread = info->bytesInBuffer - info->readPosition;
    const int n = unread < maximum ? unread : maximum;
    memcpy(buffer, info->buffer + info->readPosition, size_t(n));
    info->readPosition += n;
    *length = n;
    if (info->readPosition >= info->bytesInBuffer)
        info->room.Post();
    else
        info->data.Post();
    return true;
}

// Reads the source's headers, builds the copy's headers from them and has the plus server copy the
// content. Both requests must have been set; a null sourceRequest means the source lies in this
// disk's own storage.
void KelvorDiskBulk::FastObjectCopy(const char* sourcePath, const char* sourceObject, const char* destinationObject,
                                    const char* fileName, ActiveOperation* operation, int64_t& size,
                                    BaseStorageRequest* sourceRequest) {
    try {
        BaseStorageRequest* source = sourceRequest ? sourceRequest : storageRequest_;
        const CStr objectHeaders = source->GetFileHeaders(sourceObject);
        // Set before the copy is started, so size is filled in even when the copy itself then
        // fails.
        size = GetContentLengthFromHeaders(objectHeaders);
        const char* prefix = GetMetadataPrefix();
        const size_t prefixLength = strlen(prefix);
        // All headers first: the salt may come before or after the crypt header.
        const std::vector<HeaderLine> lines = SplitHeaderLines(objectHeaders);
        bool rc4 = false;
        bool salted = false;
        CStr contentType;
        for (const HeaderLine& line : lines) {
            if (line.name.CompareNoCase("Content-Type") == 0) contentType = line.value;
            // Apart from Content-Type, only headers with the metadata prefix are carried over; the
            // rest, such as the length or the date, is left out.
            if (!HasPrefixNoCase(line.name, prefix)) continue;
            const char* bare = line.name.GetString() + prefixLength;
            if (strcasecmp(bare, "crypt-salt") == 0) salted = true;
            // The whole remaining name is compared, so "crypt-salt" does not count as "crypt". An
            // existing salt header is carried over unchanged in the next loop.
            if (strcasecmp(bare, "crypt") == 0 && line.value.StartsWith("rc4")) rc4 = true;
        }
        CStr headers;
        for (const HeaderLine& line : lines)
            if (HasPrefixNoCase(line.name, prefix))
                headers.AppendFormat("%s: %s\r\n", line.name.GetString(), line.value.GetString());
        if (rc4 && !salted) {
            // An unsalted object is read with its path as salt; the copy lives elsewhere.
            const CStr salt = URLEncode(sourcePath, false, true, kURLSafeGeneral, kURLHexLower);
            headers.AppendFormat("%scrypt-salt: %s\r\n", prefix, salt.GetString());
        }
        if (fileName != nullptr) AppendFileNameHeader(headers, fileName);
        if (contentType.NotEmpty()) headers.AppendFormat("Content-Type: %s\r\n", contentType.GetString());
        operation->ReportProgress(0, 0);
        plusServerRequest_->CopyFile(sourceObject, destinationObject, headers, CopyProgress, operation, sourceRequest);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void KelvorDiskBulk::AppendFileNameHeader(CStr& headers, const char* fileName) {
    // The encoded name is a temporary that lives until the call ends, so its pointer is valid
    // while the line is formatted.
    headers.AppendFormat("Content-Disposition: file; filename=%s\r\n",
                         URLEncode(fileName, true, true, kURLSafeGeneral, kURLHexLower).GetString());
}

// The disk base's read side: files through the file cache or a download,
// entries and listings through the directory cache.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "diskcore/ActiveOperation.h"
#include "diskcore/CryptTransfer.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

constexpr size_t CachePieceBytes = 1048576;  // cached files are streamed in pieces of this size

// The download's header callback in the shape the formats take.
void OnReadHeader(int status, int64_t length, const CStr& headers, void* record) {
    OnNetworkReadHeader(status, length, headers, record);
}

// ReadCacheFile's work; fileFailed tells a failure of the cache file itself
// from one of the caller's callback or a cancel.
void StreamCacheFile(FILE* file, OnFileDataFunc onData, void* user, ActiveOperation* operation, bool& fileFailed) {
    fileFailed = false;
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) {
        const int error = errno;
        fileFailed = true;
        KD_THROW(xFileOpenFailed, "Cannot size the cached file (%d): %s", error, strerror(error));
    }
    const int64_t size = info.st_size;
    std::unique_ptr<char[]> buffer(new char[CachePieceBytes]);
    HTTPDataReceivedContext context;
    context.contentLength = size;
    context.totalLength = size;
    context.userData = user;
    int64_t delivered = 0;
    for (;;) {
        const size_t count = fread(buffer.get(), 1, CachePieceBytes, file);
        if (count == 0) break;
        if (operation) {
            operation->ReportProgress(static_cast<int64_t>(count), size);
            if (operation->cancelled.load(std::memory_order_relaxed)) KD_THROW_MSG(xOperationAborted, "");
        }
        try {
            onData(buffer.get(), static_cast<int>(count), context);
        } catch (const KDException& e) {
            KD_RETHROW(e);
        }
        delivered += static_cast<int64_t>(count);
    }
    // A read error or a file shorter than it was must not look like the whole file.
    if (ferror(file)) {
        const int error = errno;
        fileFailed = true;
        KD_THROW(xFileReadFailed, "Failed to read the cached file at %ld of %ld bytes (%d): %s",
                 static_cast<long>(delivered), static_cast<long>(size), error, strerror(error));
    }
    if (delivered != size) {
        fileFailed = true;
        KD_THROW(xFileReadFailed, "The cached file ended at %ld of %ld bytes", static_cast<long>(delivered),
                 static_cast<long>(size));
    }
}

}  // namespace

void ReadCacheFile(FILE* file, OnFileDataFunc onData, void* user, ActiveOperation* operation) {
    bool fileFailed = false;
    StreamCacheFile(file, onData, user, operation, fileFailed);
}

void KelvorDiskBase::ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache,
                              int logId) {
    ActiveOperation operation(OperationList(noTrack), Read, path, clock_.get());
    CheckBucketAccess(daRead);

    if (CacheFileHandle cached = fileCache_->GetReadHandle(path, true, nullptr)) {
        bool fileFailed = false;
        try {
            StreamCacheFile(cached.File(), onData, user, &operation, fileFailed);
        } catch (const KDException& e) {
            cached.Close();
            if (fileFailed) fileCache_->RemoveCachedFile(path);
            KD_RETHROW(e);
        }
        cached.Close();
        return;
    }

    // Dropped without Keep (a failed read), the incoming copy is discarded.
    CacheFileHandle incoming;
    if (!noCache) {
        try {
            incoming = fileCache_->GetWriteHandle();
        } catch (const KDException& e) {
            // A full or unwritable cache folder costs the copy, not the read.
            if (kelvorDebugLevel.load() > 1)
                ExternDebugPrint("Reading %s without caching: %s", path, e.message.GetString());
        }
    }
    const OperationStart startTime = OperationStartTime();
    ReadFileUserData record;
    record.onData = onData;
    record.userData = user;
    record.cacheFile = incoming.Descriptor();
    record.operation = &operation;
    record.keyManager = &keyManager_;
    record.metaPrefix = GetMetadataPrefix();
    CStr tag;
    try {
        NetworkReadFile(path, OnNetworkReadData, OnReadHeader, &record, tag);
    } catch (const KDException& e) {
        LogOperationFailure(logId, Read, path, record.totalSize, record.received, startTime, e);
        KD_RETHROW(e);
    }
    if (incoming) {
        const CStr& etag = tag.IsEmpty() ? record.etag : tag;
        try {
            incoming.Keep(path, etag.GetString());
        } catch (const KDException& e) {
            // Every byte reached the caller; only the copy is lost.
            if (kelvorDebugLevel.load() > 1)
                ExternDebugPrint("Failed to keep the cached copy of %s: %s", path, e.message.GetString());
        }
    }
    LogOperationSuccess(logId, Read, path, record.totalSize, record.received, startTime);
}

DirectoryEntry* KelvorDiskBase::GetDirectoryEntry(const char* path) {
    if (!path || !*path) return new DirectoryEntry("", true, 0, static_cast<int64_t>(clock_->WallTime()), 0);
    const char* slash = strrchr(path, '/');
    if (!slash) return nullptr;
    CStr directory(path);
    directory.TruncateAt(static_cast<unsigned>(slash - path));
    try {
        return directoryCache_->GetCachedDirectoryEntry(directory.GetString(), slash + 1);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

DirectoryList* KelvorDiskBase::GetDirectoryListing(const char* path, bool* found) {
    DirectoryList* list = nullptr;
    try {
        list = directoryCache_->GetCachedDirectoryListing(path ? path : "");
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
    if (found) *found = list != nullptr;
    return list ? list : new DirectoryList();
}

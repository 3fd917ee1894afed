/*
 * Keeps local copies of remote file contents as numbered files matched to database rows, and lends
 * them out as counted handles. Init has to run first, because it sets the provider, database and
 * folder that later calls use without checking. A read goes from a path to its row, asks the
 * provider about it when it is stale, and ends in an opened file counted under its id. A write
 * starts with a fresh row and file and ends bound to a path, queued or discarded. Binding,
 * queueing and discarding hold the size lock, so the rows and the byte total change together.
 */
#include "diskcore/FileCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "diskcore/CacheEntryPtr.h"
#include "diskcore/IDirectoryProvider.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"
#include "foundation/KelvorHashFunctions.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr int64_t BytesPerMebibyte = 1048576;

}  // namespace

FileCache::FileCache(std::shared_ptr<KDClock> clock)
    : AsyncThread("FileCache"), clock_(std::move(clock)), openFiles_(Int64Hash, Int64Compare) {}

FileCache::~FileCache() {
    // The import thread works on this object's members, so it has to end before any of them is
    // torn down.
    ShutdownAndWait();
    // The handler captures this, and the database outlives the cache, so a row displaced later
    // would call into a destroyed object. The pointer is still null when Init never ran.
    if (cacheDB_) cacheDB_->SetDisplacedEntryHandler(nullptr);
    openFiles_.Clear(false);
}

int64_t FileCache::MaxCacheBytesFromSetting(int64_t mebibytes) {
    if (mebibytes <= 0) return 0;
    // Dividing the limit keeps the test itself from overflowing. INT64_MAX / 1048576 is
    // 8796093022207, so that many mebibytes still multiply exactly, while 8796093022208 would be
    // 2^63 and is capped at INT64_MAX.
    if (mebibytes > INT64_MAX / BytesPerMebibyte) return INT64_MAX;
    return mebibytes * BytesPerMebibyte;
}

void FileCache::PrepareCacheFolder(const char* folderPath) {
    // A trailing '/' would make the last component's link be followed.
    std::string trimmed(folderPath ? folderPath : "");
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The size test above leaves one character, so "/" stays the root while "/a/b//" becomes
    // "/a/b". The pointer is valid only as long as trimmed is neither changed nor destroyed.
    const char* folder = trimmed.c_str();
    FileSystemCalls& fs = FileSystemCalls::Current();
    if (fs.Mkdir(folder, 0700) == 0) return;
    // Saved at once, because the open below overwrites errno. A failed mkdir is not final: the
    // folder usually exists already.
    const int mkdirError = errno;
    UniqueFd dir(fs.Open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    if (!dir) {
        // After EEXIST the open's errno tells why the existing name is unusable, such as ENOTDIR
        // for a regular file. Otherwise the mkdir error is the cause, such as EACCES, where the
        // open would merely report ENOENT.
        const int err = mkdirError == EEXIST ? errno : mkdirError;
        KD_THROW(xInvalidDirectory, "Cache folder %s cannot be used: %s (%d)", folder, strerror(err), err);
    }
    struct stat st;
    // Works on the descriptor, so the folder that was checked is the one that is changed. Mode
    // 0755 & 077 gives 055 and is tightened; 0700 gives 0 and needs no chmod.
    if (::fstat(dir.Get(), &st) != 0 || ((st.st_mode & 077) != 0 && fs.Fchmod(dir.Get(), 0700) != 0)) {
        const int err = errno;
        KD_THROW(xInvalidDirectory, "Cache folder %s cannot be made private: %s (%d)", folder, strerror(err), err);
    }
}

void FileCache::Init(IDirectoryProvider* provider, CacheDB* cacheDB, const char* cacheFolder, int checkInterval,
                     int64_t maxCacheSize) {
    provider_ = provider;
    cacheDB_ = cacheDB;
    cacheFolder_ = cacheFolder ? cacheFolder : "";
    // The length test comes first so that an empty name is not indexed at -1.
    if (cacheFolder_.GetLength() == 0 || cacheFolder_.GetString()[cacheFolder_.GetLength() - 1] != '/')
        cacheFolder_ += "/";
    checkInterval_ = checkInterval;
    maxCacheSize_ = maxCacheSize < 0 ? 0 : maxCacheSize;
    {
        KAutoMutex sizeLock(this);
        currentCacheSize_ = 0;
    }
    PrepareCacheFolder(cacheFolder_.GetString());
    // Rows displaced by moves and listings take their local files with them.
    cacheDB_->SetDisplacedEntryHandler(
        [this](const CacheEntry& entry) { DeleteCachedFile(entry.cacheid, entry.size); });
    CleanupIncomingFiles();
    RemoveOrphanFiles();
    {
        // The total is assigned after both clean-ups, not added to, so it counts the rows that
        // remain whatever the clean-ups did to it.
        KAutoMutex sizeLock(this);
        // Queued data counts too: binding and removing it moves the total.
        currentCacheSize_ =
            cacheDB_->GetTotalSizeByType(CacheEntryTypeFile) + cacheDB_->GetTotalSizeByType(CacheEntryTypeQueuedData);
    }
    struct stat st;
    const CStr marker = cacheFolder_ + "0.dir";
    legacyCacheFound_ = FileSystemCalls::Current().Stat(marker.GetString(), &st) == 0;
    if (!legacyCacheFound_) return;
    if (legacyNameDecoder_ == nullptr) {
        if (kelvorDebugLevel > 2)
            ExternDebugPrint("FileCache: older cache layout found in %s; its files are left as they are",
                             cacheFolder_.GetString());
        return;
    }
    // Started last, so the import finds the folder prepared, the handler installed and the total
    // counted.
    StartAsyncThread();
}

void FileCache::SetMaxCacheSize(int64_t bytes) {
    maxCacheSize_ = bytes < 0 ? 0 : bytes;
    CheckCacheSize(0);
}

void FileCache::Shutdown() { ShutdownAndWait(); }

int64_t FileCache::GetCurrentCacheSize() {
    KAutoMutex sizeLock(this);
    return currentCacheSize_;
}

CStr FileCache::GetPathForCachedFile(int64_t cacheid) const {
    return CStr::FormatStatic("%scf-%ld.tmp", cacheFolder_.GetString(), static_cast<long>(cacheid));
}

bool FileCache::IsExpired(const CacheEntry& entry) const {
    return entry.Expired(checkInterval_.load(), static_cast<int64_t>(clock_->WallTime()));
}

CacheEntry* FileCache::GetCurrentEntry(const char* path, bool check) {
    CacheEntryPtr entry = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(path));
    // A listing row has no local file.
    if (!entry || entry->type == CacheEntryTypeDirectory) return nullptr;
    if (check && IsExpired(*entry)) {
        CStr etag(entry->etag);
        // Reached only for an expired row, so a fresh one costs no question to the provider. If
        // the provider throws, the row and its file stay untouched and the failure passes to the
        // caller.
        if (provider_->CheckPathModified(path, false, etag, nullptr)) {
            RemoveEntryAndFile(entry->cacheid, nullptr);
            return nullptr;
        }
        const int64_t now = clock_->WallTime();
        // An unchanged copy starts a new check interval. The entry in hand was read before this
        // update, so its own field is set as well.
        cacheDB_->UpdateEntryCheckTime(entry->cacheid, now);
        entry->lastcheck = now;
    }
    return entry.release();
}

CacheFileHandle FileCache::GetExistingFileHandle(const char* path, bool check, CStr* etagOut, bool append) {
    CacheEntryPtr entry = OwnCacheEntry(cacheDB_, GetCurrentEntry(path, check));
    if (!entry) return {};
    // Filled before the file is opened, so etagOut can hold a value even when the returned handle
    // is empty.
    if (etagOut) *etagOut = entry->etag;
    // Inline bytes are opened as a separate in-memory copy; anything appended there would not
    // reach the row, so appending counts as a miss.
    if (entry->inlineData) return append ? CacheFileHandle() : OpenInlineData(entry->cacheid);
    return OpenCountedFile(entry->cacheid, append);
}

CacheFileHandle FileCache::GetReadHandle(const char* path, bool check, CStr* etagOut) {
    return GetExistingFileHandle(path, check, etagOut, false);
}

CacheFileHandle FileCache::GetAppendHandle(const char* path, bool check, CStr* etagOut) {
    return GetExistingFileHandle(path, check, etagOut, true);
}

bool FileCache::GetPathForCachedFile(const char* path, bool check, CStr& localPath) {
    CacheEntryPtr entry = OwnCacheEntry(cacheDB_, GetCurrentEntry(path, check));
    if (!entry || entry->inlineData) return false;
    localPath = GetPathForCachedFile(entry->cacheid);
    return true;
}

CacheFileHandle FileCache::OpenCountedFile(int64_t cacheid, bool append) {
    const CStr local = GetPathForCachedFile(cacheid);
    OpenCountHold hold(openFiles_, cacheid);
    UniqueFd fd(FileSystemCalls::Current().Open(local.GetString(), (append ? O_RDWR : O_RDONLY) | O_NOFOLLOW, 0));
    // A file removed behind the cache's back is a miss.
    if (!fd) return {};
    FILE* file = fdopen(fd.Get(), append ? "r+b" : "rb");
    if (!file) return {};
    // The stream now owns the descriptor. Without this, UniqueFd would close it under the stream
    // on return.
    fd.Release();
    // Mode "r+b" writes at the current position, which starts at 0, so without the seek appended
    // bytes would overwrite the beginning.
    if (append && fseeko(file, 0, SEEK_END) != 0) {
        fclose(file);
        return {};
    }
    // Counted only when nothing more can fail, so the error returns above have no count to undo.
    AddOpenFile(cacheid);
    return CacheFileHandle(this, file, cacheid, false);
}

CacheFileHandle FileCache::OpenInlineData(int64_t cacheid) {
    std::string bytes;
    if (!cacheDB_->GetInlineData(cacheid, bytes)) return {};
    UniqueFd fd(::memfd_create("kd-queued-data", MFD_CLOEXEC));
    FILE* file = nullptr;
    // Writing leaves the offset at the end, and a reader would see end of file at once without the
    // seek back. If any step fails, file stays null and the one test below catches it.
    if (fd && WriteAll(fd.Get(), bytes.data(), bytes.size()) && ::lseek(fd.Get(), 0, SEEK_SET) == 0)
        file = fdopen(fd.Get(), "rb");
    if (!file) {
        const int err = errno;
        KD_THROW(xFileOpenFailed, "Queued data %ld cannot be read: %s (%d)", static_cast<long>(cacheid), strerror(err),
                 err);
    }
    fd.Release();
    OpenCountHold hold(openFiles_, cacheid);
    AddOpenFile(cacheid);
    return CacheFileHandle(this, file, cacheid, false);
}

bool FileCache::WriteOutInlineData(int64_t cacheid) {
    std::string bytes;
    // No inline bytes means the data is already in the local file, as with a file from
    // GetWriteHandle, so there is nothing to write and that is a success.
    if (!cacheDB_->GetInlineData(cacheid, bytes)) return true;
    const CStr local = GetPathForCachedFile(cacheid);
    FileSystemCalls& fs = FileSystemCalls::Current();
    bool written = false;
    try {
        UniqueFd file = CreateIncomingFile(local);
        // A bound copy is read back as the path's contents: it must not be
        // shorter after a power loss than its row says.
        written = WriteAll(file.Get(), bytes.data(), bytes.size()) && fs.Fsync(file.Get()) == 0;
        // Close stands first so that it runs even after a failed write, and its own failure also
        // makes the result false.
        written = file.Close() == 0 && written;
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Queued data not kept as a cached copy");
    }
    // Also reached when the file could not be created; there may be nothing to remove then, so the
    // result is not looked at.
    if (!written) fs.Unlink(local.GetString());
    CrashPoint("writeout");
    return written;
}

UniqueFd FileCache::CreateIncomingFile(const CStr& localPath) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    // With O_EXCL a leftover file shows up as EEXIST instead of being written into. It is then
    // unlinked and the open tried once more; a second failure is thrown.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = fs.Open(localPath.GetString(), flags, 0600);
    // Only a file left from an earlier database can stand at a fresh id's name.
    if (fd < 0 && errno == EEXIST && fs.Unlink(localPath.GetString()) == 0)
        fd = fs.Open(localPath.GetString(), flags, 0600);
    UniqueFd owned(fd);
    if (!owned) {
        const int err = errno;
        KD_THROW(xFileOpenFailed, "Path: %s Error: %s (%d)", localPath, strerror(err), err);
    }
    return owned;
}

CacheFileHandle FileCache::GetWriteHandle() {
    // The row needs a key before its real path is known, and a random one keeps writers at work at
    // the same time from meeting on one key.
    char key[MaxRandomHexLength + 1];
    GetRandomHexString(key, 32);
    // A crash can only leave this row's file unnamed, which Init removes.
    const int64_t id = cacheDB_->AddIncomingFile(key, clock_->WallTime());
    OpenCountHold hold(openFiles_, id);
    UniqueFd fd = CreateIncomingFile(GetPathForCachedFile(id));
    FILE* file = fdopen(fd.Get(), "wb");
    if (!file) {
        const int err = errno;
        KD_THROW(xFileOpenFailed, "Path: %s Error: %s (%d)", GetPathForCachedFile(id), strerror(err), err);
    }
    fd.Release();
    AddOpenFile(id);
    return CacheFileHandle(this, file, id, true);
}

void FileCache::ReleaseHandle(FILE* file, int64_t cacheid) {
    if (!file) return;
    // The file is closed before the count drops, so an id never appears unused while this stream
    // is still open.
    fclose(file);
    ReleaseOpenFile(cacheid);
}

bool FileCache::CloseWritten(FILE* file, int64_t cacheid, int64_t& length, int& writeError) {
    // Data that did not reach the file must never be bound to a path.
    bool written = fflush(file) == 0 && fseeko(file, 0, SEEK_END) == 0;
    // Measured before fclose, since the stream cannot be asked afterwards. A failing ftello gives
    // -1, which the length test below turns into a failure.
    length = written ? static_cast<int64_t>(ftello(file)) : 0;
    writeError = errno;
    // fclose stands first in the chain so that the stream is closed whatever failed before.
    written = fclose(file) == 0 && written && length >= 0;
    ReleaseOpenFile(cacheid);
    return written;
}

void FileCache::ReleaseHandleAndUpdateCache(FILE* file, int64_t cacheid, bool update, const char* path,
                                            const char* etag, CacheEntryType type) {
    int64_t length = 0;
    int writeError = 0;
    const bool written = CloseWritten(file, cacheid, length, writeError);
    if (update && path && written) {
        // The length was measured on the handed-back stream. For inline data that is the in-memory
        // copy, which has the same bytes as the file written here.
        if (!WriteOutInlineData(cacheid)) {
            DiscardFile(cacheid);
            return;
        }
        BindFile(cacheid, path, etag, length, type, nullptr);
        return;
    }
    // Serves both a requested discard and a failed write. Only the second one throws, because
    // there the caller wanted the data bound to a path.
    DiscardFile(cacheid);
    if (update && path)
        KD_THROW(xFileWriteFailed, "Cache file write failed (%d): %s", writeError, strerror(writeError));
}

void FileCache::ReleaseHandleAndQueue(FILE* file, int64_t cacheid, const char* key, QueuedOperation& operation) {
    int64_t length = 0;
    int writeError = 0;
    if (!CloseWritten(file, cacheid, length, writeError)) {
        DiscardFile(cacheid);
        KD_THROW(xFileWriteFailed, "Cache file write failed (%d): %s", writeError, strerror(writeError));
    }
    try {
        BindFile(cacheid, key, nullptr, length, CacheEntryTypeQueuedData, &operation);
    } catch (const KDException& e) {
        // The handle was emptied before this call, so nobody else would remove the file and its
        // row once the failure passes on.
        DiscardFile(cacheid);
        KD_RETHROW(e);
    }
}

int64_t FileCache::QueueInlineData(const char* key, const void* data, int64_t size, QueuedOperation& operation) {
    KAutoMutex sizeLock(this);
    const int64_t cacheid = cacheDB_->AddQueuedInlineData(key, data, size, operation);
    // Raised only after the database call returned, so a failed insert leaves the total as it was.
    currentCacheSize_ += size;
    return cacheid;
}

void FileCache::BindFile(int64_t cacheid, const char* path, const char* etag, int64_t length, CacheEntryType type,
                         QueuedOperation* queued) {
    KAutoMutex sizeLock(this);
    int64_t previous = 0;
    CacheEntryPtr displaced =
        OwnCacheEntry(cacheDB_, queued ? cacheDB_->BindQueuedData(cacheid, path, length, *queued, previous)
                                       : cacheDB_->ReplaceFileEntry(path, cacheid, etag, length, type, previous));
    // Comes after the database change: if that throws, the old copy's file and the total are still
    // intact.
    if (displaced) DeleteCachedFile(displaced->cacheid, displaced->size);
    // previous is the size this row was already counted with. A new 500-byte file with previous 0
    // adds 500, while queued data already counted at 500 adds 0. A displaced copy of 300 bytes was
    // subtracted separately by DeleteCachedFile, leaving a net gain of 200 in the first case.
    currentCacheSize_ += length - previous;
}

void FileCache::DiscardFile(int64_t cacheid) {
    KAutoMutex sizeLock(this);
    // Starts at 0 so that nothing is subtracted when the row is already gone; the local file is
    // deleted in either case.
    int64_t size = 0;
    TakeRow(cacheid, size);
    DeleteCachedFile(cacheid, size);
}

// --- CacheFileHandle

CacheFileHandle::~CacheFileHandle() { CloseQuietly(); }

// Emptying the source leaves one handle responsible for the file, so the count is lowered once.
CacheFileHandle::CacheFileHandle(CacheFileHandle&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      file_(std::exchange(other.file_, nullptr)),
      cacheId_(std::exchange(other.cacheId_, 0)),
      discard_(std::exchange(other.discard_, false)) {}

CacheFileHandle& CacheFileHandle::operator=(CacheFileHandle&& other) noexcept {
    // Without this test a self-move would close the handle's own file and lose it.
    if (this != &other) {
        CloseQuietly();
        cache_ = std::exchange(other.cache_, nullptr);
        file_ = std::exchange(other.file_, nullptr);
        cacheId_ = std::exchange(other.cacheId_, 0);
        discard_ = std::exchange(other.discard_, false);
    }
    return *this;
}

void CacheFileHandle::Keep(const char* path, const char* etag, CacheEntryType type) {
    // Emptied before the cache is called, so when the call throws, the destructor finds no file
    // and does not close it a second time. A repeated call does nothing.
    FILE* file = std::exchange(file_, nullptr);
    if (file) cache_->ReleaseHandleAndUpdateCache(file, cacheId_, true, path, etag, type);
}

void CacheFileHandle::Queue(const char* key, QueuedOperation& operation) {
    FILE* file = std::exchange(file_, nullptr);
    if (file) cache_->ReleaseHandleAndQueue(file, cacheId_, key, operation);
}

void CacheFileHandle::Close() {
    FILE* file = std::exchange(file_, nullptr);
    if (!file) return;
    // A write handle's file has no path yet and goes with its row. Other handles only close the
    // stream and lower the count.
    if (discard_)
        cache_->ReleaseHandleAndUpdateCache(file, cacheId_, false, nullptr, nullptr, CacheEntryTypeFile);
    else
        cache_->ReleaseHandle(file, cacheId_);
}

void CacheFileHandle::CloseQuietly() noexcept {
    try {
        Close();
    } catch (const KDException& e) {
        // An incoming row left behind is dropped at the next start.
        if (kelvorDebugLevel > 2)
            ExternDebugPrintException(etWarning, e, "Cache handle %lld not given back cleanly",
                                      static_cast<long long>(cacheId_));
    } catch (...) {
        // Nothing may leave a destructor; the row is dropped at the next start.
    }
}

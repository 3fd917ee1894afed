// The one-time import of the older cache layout, on the file cache's thread.
//
// That layout kept every cached body as a file named by the legacy object
// name of its path (".file"), or, for names too long for the file system, a
// ".longfile" with the path in a ".namefile" of the same stem, and every
// cached listing as a ".dir" or ".longdir" file; "0.dir" marks the layout.
// Bodies still current on the bucket become type-0 rows, everything else of
// the layout is deleted, "0.dir" last: a stopped import leaves the marker,
// so the next set-up starts it again on what is left.
//
// Only regular files are touched (listed without following links, the name
// file opened with O_NOFOLLOW), and bodies are renamed inside the folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "diskcore/FileCache.h"
#include "diskcore/IDirectoryProvider.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFileFinder.h"
#include "foundation/KFoundFile.h"
#include "foundation/UniqueFd.h"

namespace {

// Longest path a ".namefile" may hold.
constexpr size_t kMaxLegacyNameLine = 1023;
// Paths below it are the data of the older client's queue, imported with it.
constexpr char kLegacyQueueFolder[] = "/.tmp/";
constexpr char kLegacyArchiveLog[] = "2._-tmp.archivecleanup_-log.file";
constexpr char kLegacyMarker[] = "0.dir";

bool EndsWith(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The regular files of folder (links and special files are not listed).
std::vector<KFoundFile> ListRegularFiles(const CStr& folder) {
    std::vector<KFoundFile> files;
    KFileFinder finder;
    for (KFoundFile* found = finder.FindFirst(folder.GetString(), "*", false, false, false); found;
         found = finder.FindNext())
        files.push_back(*found);
    return files;
}

// The first line of a ".namefile": false when it cannot be opened as a
// regular file, is longer than kMaxLegacyNameLine or is no absolute path.
bool ReadLegacyNameFile(const CStr& nameFile, CStr& path) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    // O_NONBLOCK: a FIFO put in the folder must not stall the thread.
    UniqueFd fd(fs.Open(nameFile.GetString(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    struct stat st;
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buffer[kMaxLegacyNameLine + 2];
    size_t length = 0;
    while (length < sizeof buffer) {
        const ssize_t n = fs.Read(fd.Get(), buffer + length, sizeof buffer - length);
        if (n < 0) return false;
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    const std::string_view text(buffer, length);
    const size_t end = std::min(text.find('\n'), text.size());
    if (end > kMaxLegacyNameLine) return false;
    const std::string_view line = text.substr(0, end);
    if (line.empty() || line[0] != '/' || line.find('\0') != std::string_view::npos) return false;
    path.Empty();
    path.CoreAddChars(line.data(), static_cast<unsigned>(line.size()));
    return true;
}

}  // namespace

void FileCache::ExecuteAsyncThread() {
    if (!ImportLegacyBodies()) return;
    DeleteLegacyLayoutFiles();
}

int64_t FileCache::AdoptLocalFile(const char* localPath, const char* path, const char* etag, int64_t size,
                                  CacheEntryType type) {
    // Under the size lock no eviction sees the row before its file is in place.
    KAutoMutex sizeLock(this);
    RemoveCachedFile(path, nullptr);
    const int64_t cacheid = cacheDB_->AddFile(path, type, static_cast<int64_t>(clock_->WallTime()), etag, size);
    const CStr local = GetPathForCachedFile(cacheid);
    if (FileSystemCalls::Current().Rename(localPath, local.GetString()) != 0) {
        const int err = errno;
        cacheDB_->RemoveCacheEntry(cacheid);
        if (kelvorDebugLevel > 2)
            ExternDebugPrint("FileCache: could not take over %s: %s (%d)", localPath, strerror(err), err);
        return 0;
    }
    currentCacheSize_ += size;
    return cacheid;
}

bool FileCache::ImportLegacyBodies() {
    for (const KFoundFile& file : ListRegularFiles(cacheFolder_)) {
        if (ShutdownRequested()) return false;
        const std::string_view name(file.fileName);
        if (EndsWith(name, ".file"))
            ImportLegacyBody(file, false);
        else if (EndsWith(name, ".longfile"))
            ImportLegacyBody(file, true);
    }
    return !ShutdownRequested();
}

void FileCache::ImportLegacyBody(const KFoundFile& body, bool longName) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    const CStr local = cacheFolder_ + body.fileName;
    CStr path;
    bool named = false;
    if (longName) {
        CStr nameFile(local);
        nameFile.TruncateAt(nameFile.GetLength() - static_cast<unsigned>(strlen(".longfile")));
        nameFile += ".namefile";
        named = ReadLegacyNameFile(nameFile, path);
    } else {
        named = legacyNameDecoder_(body.fileName, path) && path.StartsWith('/');
    }
    if (!named) {
        fs.Unlink(local.GetString());
        return;
    }
    if (path.StartsWith(kLegacyQueueFolder)) return;

    CStr etag;
    int64_t modified = -1;
    try {
        provider_->CheckPathModified(path.GetString(), false, etag, &modified);
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 3) ExternDebugPrint("FileCache: dropping old cached %s: %s", path, e.message);
        modified = -1;
    }
    if (modified != body.modifiedTime ||
        AdoptLocalFile(local.GetString(), path.GetString(), etag.GetString(), body.fileSize, CacheEntryTypeFile) == 0)
        fs.Unlink(local.GetString());
}

bool FileCache::DeleteLegacyLayoutFiles() {
    FileSystemCalls& fs = FileSystemCalls::Current();
    for (const KFoundFile& file : ListRegularFiles(cacheFolder_)) {
        if (ShutdownRequested()) return false;
        const std::string_view name(file.fileName);
        if (name == kLegacyMarker) continue;
        if (EndsWith(name, ".dir") || EndsWith(name, ".longdir") || EndsWith(name, ".namefile") ||
            name == kLegacyArchiveLog)
            fs.Unlink((cacheFolder_ + file.fileName).GetString());
    }
    if (ShutdownRequested()) return false;
    fs.Unlink((cacheFolder_ + kLegacyMarker).GetString());
    return true;
}

/*
 * Holds the rules and steps that a file backup applies to its scan records, without state of its
 * own. Records are ordered and thinned to one per remote name, and the exclusion check passes on
 * its verdict through its return value and, in some cases, the record's status. For an upload, the
 * remote folder chain is built from the top down, the attributes are read from the open file, and
 * the disk then pulls the bytes through a callback. That callback shares the open file and the
 * progress counters with the uploader through the search data.
 */
#include "backup/SimpleBackupSyncUtilities.h"

#include <cstring>
#include <vector>

#include "backup/BackupFile.h"
#include "backup/BackupThreadSearchData.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortStubs.h"
#include "foundation/KelvorUnicode.h"

namespace {

// "/data/cache//" becomes "/data/cache", and "/" becomes an empty text, which is why
// InCacheDirectory tests for emptiness before it compares.
CStr WithoutTrailingSlashes(const char* path) {
    CStr text(path);
    while (text.EndsWith('/')) text.TruncateAt(text.GetLength() - 1);
    return text;
}

// The directory is the cache directory or lies below it. The setting ends
// with '/' and the cached bodies lie in folders below it, so the directory
// and each of its parents are compared with the setting without its '/'.
bool InCacheDirectory(const char* directory, const GlobalConfig* config) {
    if (!config || !directory) return false;
    const CStr cache = WithoutTrailingSlashes(config->cacheDirectory.value);
    if (cache.IsEmpty()) return false;
    CStr path = WithoutTrailingSlashes(directory);
    // Cutting at the last '/' compares whole names: "/data/cache/ab" shortens to "/data/cache" and
    // matches, while "/data/cache2" shortens to "/data" and does not. "/data" is cut to an empty
    // text, which ends the loop.
    while (path.NotEmpty()) {
        if (KelvorUnicode::CanonicalCompareI(path, cache) == 0) return true;
        const char* slash = std::strrchr(path, '/');
        if (!slash) break;
        path.TruncateAt(static_cast<unsigned>(slash - path.GetString()));
    }
    return false;
}

// The length test must come first, or a text shorter than the suffix would be read from before its
// start.
bool EndsWith(const char* text, const char* suffix) {
    const size_t length = std::strlen(text);
    const size_t suffixLength = std::strlen(suffix);
    return length >= suffixLength && std::memcmp(text + length - suffixLength, suffix, suffixLength) == 0;
}

void ReportTooLarge(const char* name) {
    if (kelvorDebugLevel <= 2) return;
    // Made for the report only, never thrown.
    const KDException report = CreateKDException(xFileTooLarge, "Backup: File exceeds maximum size (5GB): %s",
                                                 "xFileTooLarge", __FILE__, __LINE__, "", name);
    ExternDebugPrintException(etWarning, report, "");
}

}  // namespace

// Callers must heed the result and not the status alone: a name with the restoring suffix is
// refused with its status left as it was.
bool SimpleBackupSyncUtilities::CheckHardExclusions(BackupFile* record, const GlobalConfig* config) {
    if (record->status == fsNotCandidate) return false;
    if (ExceedsMaxFileSize(record->size, record->name)) {
        record->status = fsUnchanged;
        return false;
    }
    if (InCacheDirectory(record->localDirectory, config)) {
        record->status = fsUnchanged;
        return false;
    }
    return !EndsWith(record->name, kRestoringSuffix);
}

// The limit itself is allowed: 5368709120 bytes pass, one byte more is refused.
bool SimpleBackupSyncUtilities::ExceedsMaxFileSize(int64_t size, const char* name) {
    if (size <= kMaxFileSize) return false;
    ReportTooLarge(name);
    return true;
}

// With ignoreTZChanges, 7200 seconds later is put down to a shift and gives false, while 7201
// seconds, or 46800 (13 hours), gives true.
bool SimpleBackupSyncUtilities::IsLocalTimeLater(int64_t local, int64_t remote, bool ignoreTZChanges) {
    const int64_t difference = local - remote;
    if (ignoreTZChanges && difference % 3600 == 0 && difference <= kMaxIgnoredShift && difference >= -kMaxIgnoredShift)
        return false;
    return difference > 0;
}

void SimpleBackupSyncUtilities::CreateDirectoryRecursive(KelvorDiskAPI* disk, const char* localDir,
                                                         const char* remoteDir, int logId) {
    try {
        const CStr parentLocal = GetParentDirectory(localDir, false);
        const CStr parentRemote = GetBucketParentDirectory(remoteDir, true);
        // The recursion climbs until a parent exists, and the levels are then created on the way
        // back down. The comparison with remoteDir stops a path that is its own parent from
        // recursing for ever.
        if (parentRemote.NotEmpty() && !(parentRemote == remoteDir) && !disk->PathExists(parentRemote)) {
            const bool mirrors =
                parentLocal.NotEmpty() &&
                KelvorUnicode::CanonicalCompareS(ExtractFileName(localDir, '/'), ExtractFileName(remoteDir, '/')) == 0;
            if (!mirrors) {
                disk->CreateDirectoryRecursive(remoteDir, logId);
                return;
            }
            CreateDirectoryRecursive(disk, parentLocal, parentRemote, logId);
        }
        disk->CreateDirectory(remoteDir, logId);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

CStr SimpleBackupSyncUtilities::UploadAttributes(FileSnapshotManager& snapshots, SnapshotFile* file, bool& known,
                                                 int64_t& modified) {
    CStr attributes;
    int64_t changed = 0;
    unsigned windowsBits = 0, mode = 0;
    modified = 0;
    known = snapshots.GetFileInfo(file, modified, changed, windowsBits, mode);
    if (!known) return attributes;
    // Sanitised before the test for 0, so bits that are cleared here do not produce a "wattr"
    // entry.
    windowsBits = SanitizeWin32FileAttributes(windowsBits, false);
    if (windowsBits != 0) attributes.SetUIntKV("wattr", windowsBits);
    if (mode != 0) attributes.SetUIntKV("mode", mode);
    if (modified != 0) attributes.SetInt64KV("mtime", modified);
    if (changed != 0) attributes.SetInt64KV("ctime", changed);
    return attributes;
}

bool SimpleBackupSyncUtilities::GetBackupFileData(char* buffer, int* length, int capacity, void* context) {
    auto* data = static_cast<BackupThreadSearchData*>(context);
    if (data->AbortRequested()) KD_THROW_MSG(xOperationAborted, "Backup operation aborted");
    if (!data->localFile) KD_THROW_MSG(xAssertFailed, "No local file open for upload");
    const int read = data->snapshots.ReadFile(buffer, capacity, data->localFile.get());
    *length = read;
    // Both counters grow by the same amount, so UploadOneFile can take a failed attempt out of
    // progress by subtracting currentFileBytes.
    data->progress += read;
    data->currentFileBytes += read;
    return read > 0;
}

void SimpleBackupSyncUtilities::BackupResourceFork(KelvorDiskAPI*, BackupThreadSearchData*, const char*, BackupFile*,
                                                   int, BackupJobConfig*) {}

void SimpleBackupSyncUtilities::SortKeepingLater(KelvorArray<BackupFile, KNullMutex>& files,
                                                 const std::function<void(const BackupFile*, bool)>& seen) {
    files.Sort(BackupFileCompare5);
    std::vector<BackupFile*> kept;
    kept.reserve(static_cast<size_t>(files.Count()));
    for (int i = 0; i < files.Count(); ++i) {
        BackupFile* record = files.GetAt(i);
        // Comparing with the last kept record is enough because sorting has put equal records side
        // by side. For A, B, B, C, seen gets false, false, true, false and three records remain.
        const bool duplicate = !kept.empty() && BackupFileCompare5(&kept.back(), &record) == 0;
        if (seen) seen(record, duplicate);
        if (duplicate)
            kept.back() = record;
        else
            kept.push_back(record);
    }
    if (static_cast<int>(kept.size()) == files.Count()) return;
    files.Clear();
    for (BackupFile* record : kept) files.Append(record);
}

// With retries 2 the step runs at most three times; with a negative value it never runs and last
// stays untouched. Exceptions of other types pass straight through.
bool SimpleBackupSyncUtilities::AttemptAtOnce(int retries, const std::function<void()>& step, KDException& last) {
    for (int attempt = 0; attempt <= retries; ++attempt) {
        try {
            step();
            return true;
        } catch (const KDException& e) {
            last = e;
        }
    }
    return false;
}

#include "diskformats/LegacyQueueImport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "diskformats/LegacyQueueLog.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr char kDataFolder[] = "/.tmp/";
constexpr char kDataSuffix[] = ".temp";

// Opens name as a regular file, never through a link and never waiting on a
// FIFO; size receives its length. An invalid descriptor for anything else.
UniqueFd OpenRegularFile(const CStr& name, int64_t& size) {
    UniqueFd fd(FileSystemCalls::Current().Open(name.GetString(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    struct stat st;
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    size = st.st_size;
    return fd;
}

// n of a write's source path "/.tmp/<n>.temp"; false for any other text.
bool DataFileNumber(const CStr& srcpath, unsigned& number) {
    std::string_view s(srcpath.GetString(), srcpath.GetLength());
    const std::string_view folder(kDataFolder), suffix(kDataSuffix);
    if (s.size() <= folder.size() + suffix.size() || s.substr(0, folder.size()) != folder ||
        s.substr(s.size() - suffix.size()) != suffix)
        return false;
    s = s.substr(folder.size(), s.size() - folder.size() - suffix.size());
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), number);
    return error == std::errc() && end == s.data() + s.size();
}

// Operations already queued by an earlier, interrupted import of the log of
// this size.
size_t ReadProgress(CacheDB& cacheDB, int64_t logSize) {
    CStr value;
    if (!cacheDB.GetKeyValue(kLegacyQueueImportKey, value)) return 0;
    unsigned long done = 0;
    long long size = -1;
    if (sscanf(value.GetString(), "%lu %lld", &done, &size) != 2 || size != logSize) return 0;
    return done;
}

// Queues one record; a write's data goes to the file cache first and comes
// back when the queue refuses the operation.
void ImportRecord(const LegacyQueueRecord& record, FileCache& fileCache, const LegacyQueueAdd& add) {
    QueuedOperation fields;
    fields.type = record.type;
    fields.path = record.path;
    if (record.type == CopyFile) fields.srcpath = record.srcpath;
    if (record.type == SetAttr || (record.type == Write && record.hasAttributes)) {
        fields.attributes = record.attributes;
        fields.attrset = true;
    }
    if (record.type != Write) {
        add(fields);
        return;
    }

    char key[MaxRandomHexLength + 1];
    GetRandomHexString(key, 32);
    fields.srcpath = key;
    fields.filesize = record.size;
    CStr data;
    int64_t cacheid = 0;
    unsigned number = 0;
    if (DataFileNumber(record.srcpath, number)) {
        data = CStr::FormatStatic("%s2._-tmp.%u_-temp.file", fileCache.GetCacheFolder(), number);
        int64_t size = 0;
        if (OpenRegularFile(data, size)) {
            cacheid = fileCache.AdoptLocalFile(data.GetString(), key, nullptr, size, CacheEntryTypeQueuedData);
            // The data stays where the log names it, for the next start.
            if (cacheid == 0) KD_THROW(xFileRenameFailed, "Could not take over queued data %s", data);
        }
    }
    if (cacheid == 0 && kelvorDebugLevel > 2)
        ExternDebugPrint("Legacy queue log: no data for the write of %s", record.path);
    try {
        add(fields);
    } catch (...) {
        if (cacheid != 0) fileCache.RemoveCachedFile(key, data.GetString());
        throw;
    }
}

}  // namespace

void CheckQueueImport(FileCache& fileCache, CacheDB& cacheDB, const LegacyQueueAdd& addQueuedOperation) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    const CStr logPath = fileCache.GetCacheFolder() + kLegacyQueueLogName;
    int64_t logSize = 0;
    UniqueFd log = OpenRegularFile(logPath, logSize);
    if (!log) return;

    try {
        const std::vector<LegacyQueueRecord> pending = ReadLegacyQueueLog(log.Get());
        for (size_t i = ReadProgress(cacheDB, logSize); i < pending.size(); ++i) {
            ImportRecord(pending[i], fileCache, addQueuedOperation);
            cacheDB.AddUpdateKeyValue(
                kLegacyQueueImportKey,
                CStr::FormatStatic("%lu %lld", static_cast<unsigned long>(i + 1), static_cast<long long>(logSize)));
        }
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 2)
            ExternDebugPrintException(etWarning, e, "Error while importing KD1.0 queued operations");
        return;
    }
    log.Reset();
    fs.Unlink(logPath.GetString());
    try {
        cacheDB.AddUpdateKeyValue(kLegacyQueueImportKey, "");
    } catch (const KDException&) {
        // A stale count names a log of this size, which is gone.
    }
}

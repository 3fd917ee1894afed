// The disk's life around its operations: cache control, change notices from
// elsewhere, the list of running operations with its reports and cancel, and
// shutdown.
#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KXMLEscape.h"

namespace {

// Keeps the caches in step with outside changes and reports on running operations. The clear and
// expire calls treat the caches as expendable: a KDException there is at most printed and never
// reaches the caller, whereas a failed change notice is rethrown. The XML report walks the same
// activeOperations_ list that the operations register in, and CopyProgress feeds one of those
// operations while it also carries a cancel back into the copy.
constexpr unsigned kReportRoomPerOperation = 500;

// Prints only at debug level 3 or higher; below that the failure leaves no trace here.
void LogCacheFailure(const KDException& e, const char* what) {
    if (kelvorDebugLevel > 2) PrintException(etError, e, "%s", what);
}

}  // namespace

void KelvorDiskBase::ClearFileCache() {
    try {
        fileCache_->ClearFileCache();
    } catch (KDException& e) {
        LogCacheFailure(e, "Failed to clear file cache");
    }
}

void KelvorDiskBase::ClearDirectoryCache() {
    try {
        directoryCache_->ClearDirectoryCache();
    } catch (KDException& e) {
        LogCacheFailure(e, "Failed to clear directory cache");
    }
}

void KelvorDiskBase::ExpireFileCache() {
    try {
        fileCache_->ExpireFileCache();
    } catch (KDException& e) {
        LogCacheFailure(e, "Failed to expire file cache");
    }
}

void KelvorDiskBase::ExpireDirectoryCache() {
    try {
        // Dirty directories are flushed before anything is expired; if the flush throws, the
        // expiry is skipped and the directories stay cached.
        directoryCache_->FlushDirtyDirectories();
        directoryCache_->ExpireDirectoryCache();
    } catch (KDException& e) {
        LogCacheFailure(e, "Failed to expire directory cache");
    }
}

void KelvorDiskBase::ExpireClearCacheForFileChange(const FileChangeEvent& event) {
    try {
        if (event.entity == fseFolder) {
            // The listing has to be taken before the folder is dropped from the directory cache
            // below, because it names the files to expire. GetDirectoryListing gives an empty list
            // rather than null, so the walk needs no check. Files in subfolders are not reached.
            std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(GetDirectoryListing(event.path, nullptr),
                                                                             DeleteDirectoryList);
            for (DirectoryEntry* entry : listing->Walk())
                if (!entry->isDirectory) fileCache_->ExpireFileCache(entry->path);
            directoryCache_->DeleteCachedDirectory(event.path);
        } else if (event.entity == fseFile) {
            // A changed file makes its parent's cached listing stale, so that listing is dropped
            // along with the file's own copy.
            directoryCache_->DeleteCachedDirectory(GetBucketParentDirectory(event.path, false));
            fileCache_->ExpireFileCache(event.path);
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

CStr KelvorDiskBase::GetOperationReportXML() {
    // Reserves room up front so that appending rarely has to grow the text: three operations give
    // 3 * 500 + 128 = 1628.
    CStr text(unsigned(activeOperations_.Count()) * kReportRoomPerOperation + 128);
    text += "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport>";
    text += "<activeOperations>";
    GetActiveOperationXML(text);
    text += "</activeOperations></operationReport>";
    return text;
}

void KelvorDiskBase::GetActiveOperationXML(CStr& text) {
    for (ActiveOperation* operation : activeOperations_.Walk()) {
        const char* name = GetOperationName(operation->type).shortName;
        // The operation's short name becomes the element name, so it must be valid as an XML tag;
        // only the path is escaped.
        text.AppendFormat(
            "<%s id=\"%d\"><path>%s</path><elapsedTime>%d</elapsedTime><progress>%lld</progress>"
            "<maxprogress>%lld</maxprogress></%s>",
            name, int(operation->id), XMLEncode(operation->path).GetString(), int(operation->ElapsedTime()),
            static_cast<long long>(operation->progress.load()), static_cast<long long>(operation->maxProgress.load()),
            name);
    }
}

void CopyProgress(int percent, void* context) {
    auto* operation = static_cast<ActiveOperation*>(context);
    // Turns a percentage into the operation's own units: 40 percent of a maxProgress of 2000 sets
    // 800. A negative percent leaves the progress alone but still reaches the cancel test.
    if (percent >= 0) operation->SetProgress(int64_t(percent) * operation->maxProgress / 100, -1);
    // Throwing is how a cancel gets out of the running copy, so the caller must let
    // xOperationAborted pass.
    if (operation->cancelled) KD_THROW_MSG(xOperationAborted, "");
}

void KelvorDiskBase::AddDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer, int context) {
    directoryCache_->GetDirectoriesFlushedNotifier().AddObserver(observer, context);
}

void KelvorDiskBase::RemoveDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer) {
    directoryCache_->GetDirectoriesFlushedNotifier().RemoveObserver(observer);
}

void KelvorDiskBase::RunConsistencyCheck() {
    int checked = 0, repaired = 0, removed = 0, failed = 0;
    // The four counts are required by the overload and dropped here.
    RunConsistencyCheck(checked, repaired, removed, failed);
}

bool KelvorDiskBase::SupportsAttributes() { return true; }

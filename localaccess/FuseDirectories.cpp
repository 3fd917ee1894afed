// Directories: opendir, readdir, releasedir.
#include <cstring>
#include <memory>

#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskNorm.h"
#include "localaccess/FuseCaller.h"
#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseMount.h"
#include "localaccess/FuseRetry.h"

namespace {

constexpr const char* kVersionArchive = "~VersionArchive";

// Only xHTTPBadResult gets the message about the provider; other codes take the plain one. Callers
// sort out stopped attempts first, so an aborted operation returns -EIO without a report.
int ReportListingFailure(const FuseAttempt& attempt, const char* path) {
    if (attempt.code == xHTTPBadResult)
        return FuseReportFailure(attempt,
                                 "Kelvor Disk could not get a directory listing for %s. The online storage provider "
                                 "is unavailable.",
                                 path);
    return FuseReportFailure(attempt, "opendir(%s) failed to get a directory listing.", path);
}

}  // namespace

// Each attempt resets the list, so a retry frees what an earlier one left. A successful attempt
// can still mean a missing directory: callers check attempt.ok first, then both found and the
// list.
FuseAttempt FetchDirectoryListing(_FuseMount* context, const char* path, FuseListing* list, bool* found) {
    return RunWithRetries(context->retryCount, {xOperationAborted},
                          [&] { list->reset(context->disk->GetDirectoryListing(FuseDiskPath(path), found)); });
}

int FuseOpendir(const char* path, struct fuse_file_info* info) {
    return FuseGuarded("opendir", path, [&] {
        FuseTrace("%03d|---|OPENDIR|---|%s|", path);
        _FuseMount* context = CurrentFuseCaller().mount;
        // No listing is kept for the handle: readdir fetches its own, so releasedir has nothing to
        // free.
        info->fh = 0;
        bool exists = false;
        const FuseAttempt attempt = RunWithRetries(context->retryCount, {xOperationAborted},
                                                   [&] { exists = context->disk->PathExists(FuseDiskPath(path)); });
        if (!attempt.ok) {
            if (attempt.stopped) return -EIO;
            return ReportListingFailure(attempt, path);
        }
        return exists ? 0 : -ENOENT;
    });
}

int FuseReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) {
    return FuseGuarded("readdir", path, [&] {
        FuseTrace("%03d|---|READDIR|---|%s|", path);
        _FuseMount* context = CurrentFuseCaller().mount;
        // Offset 0 is libfuse's way to take the whole directory in one call, which is why the
        // offset parameter goes unused. A nonzero return then means the entry could not be added.
        if (filler(buffer, ".", nullptr, 0) != 0 || filler(buffer, "..", nullptr, 0) != 0) return -ENOMEM;
        FuseListing list(nullptr, DeleteDirectoryList);
        bool found = false;
        const FuseAttempt attempt = FetchDirectoryListing(context, path, &list, &found);
        if (!attempt.ok) {
            if (attempt.stopped) return -EIO;
            return ReportListingFailure(attempt, path);
        }
        if (!found || !list) return -ENOENT;
        for (DirectoryEntry* e = list->GetFirst(); e; e = e->next[0]) {
            const char* name = e->GetFileNameFromPath();
            // The comparison is on the bare name, so an entry called this is left out in whichever
            // directory it lies.
            if (strcmp(name, kVersionArchive) == 0) continue;
            FuseTrace("%03d|---|READDIR:ITER|---|%s|", e->path);
            struct stat st;
            DirectoryEntryToStat(&st, e);
            if (filler(buffer, name, &st, 0) != 0) return -ENOMEM;
        }
        return 0;
    });
}

int FuseReleasedir(const char* path, struct fuse_file_info*) {
    FuseTrace("%03d|---|RELEASEDIR|---|%s|", path ? path : "");
    return 0;
}

// The orders in which the backup and the sync sort paths, listings and scan
// records.
#include "backup/BackupFile.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/KelvorTokenizer.h"
#include "foundation/KelvorUnicode.h"

int SimpleBackupSyncUtilities::dircmpn(const char* a, const char* b, int n) {
    KelvorTokenizer left(a, '/', n, true);
    KelvorTokenizer right(b, '/', n, true);
    for (;;) {
        const char* x = left.NextToken();
        const char* y = right.NextToken();
        if (!x && !y) return 0;
        if (!y) return 1;
        if (!x) return -1;
        const int order = KelvorUnicode::CanonicalCompareS(x, y);
        if (order != 0) return order;
    }
}

int SimpleBackupSyncUtilities::DirectoryEntryCompare(const DirectoryEntry* x, const DirectoryEntry* y) {
    if (x->isDirectory != y->isDirectory) return x->isDirectory ? 1 : -1;
    return KelvorUnicode::CanonicalCompareS(x->path ? x->path : "", y->path ? y->path : "");
}

int SimpleBackupSyncUtilities::DirectoryEntryCompareLarge(DirectoryEntry* const* x, DirectoryEntry* const* y) {
    return DirectoryEntryCompare(*x, *y);
}

int SimpleBackupSyncUtilities::BackupFileCompare5(BackupFile* const* x, BackupFile* const* y) {
    const BackupFile* a = *x;
    const BackupFile* b = *y;
    if (a->isDirectory != b->isDirectory) return a->isDirectory ? -1 : 1;
    if (a->remotePath != b->remotePath) {
        const int order = dircmpn(a->remotePath, b->remotePath, -1);
        if (order != 0) return order;
    }
    return KelvorUnicode::CanonicalCompareS(a->name, b->name);
}

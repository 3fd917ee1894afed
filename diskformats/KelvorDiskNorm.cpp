/*
 * Wraps another disk so that a path written in one Unicode normal form also finds an item stored
 * in the other. Calls that act on a path first settle its spelling in GetPathToUse, which asks the
 * wrapped disk what exists, and then forward. Entry and listing lookups instead try the given
 * spelling and turn to the alternate one only on a miss, and they hand names back in the spelling
 * the caller works with. The forms are set in the constructor, and no lookup result is kept
 * between calls.
 */
#include "diskformats/KelvorDiskNorm.h"

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KCharset.h"
#include "foundation/KDException.h"
#include "foundation/KPathUtil.h"

namespace {

// Folds every value other than composed into decomposed, so the rest of the class has just two
// forms to compare.
NormalForm Canonical(NormalForm form) { return form == NormalFormComposed ? NormalFormComposed : NormalFormDecomposed; }

}  // namespace

// alternateForm_ is computed from localForm_, so localForm_ must be declared first in the class:
// members are initialised in declaration order.
KelvorDiskNorm::KelvorDiskNorm(KelvorDiskAPI* onlineDisk, NormalForm localForm, NormalForm newNameForm)
    : localForm_(Canonical(localForm)),
      alternateForm_(localForm_ == NormalFormComposed ? NormalFormDecomposed : NormalFormComposed),
      newNameForm_(Canonical(newNameForm)),
      disk_(onlineDisk) {
    if (!onlineDisk) KD_THROW_MSG(xAssertFailed, "NULL != onlineDisk");
}

KelvorDiskNorm::~KelvorDiskNorm() = default;

bool KelvorDiskNorm::PathExistsExact(const char* path) { return disk_->PathExists(path); }

// Tries the path as given, then its alternate form, and only when neither exists chooses a form
// for a new item. An "é" may be stored as U+00E9 or as "e" followed by U+0301; both look alike but
// are different names to the disk.
CStr KelvorDiskNorm::GetPathToUse(const char* path) {
    if (!HasUnicodeChars(path) || PathExistsExact(path)) return CStr(path);
    const CStr alternate = KelvorUnicode::NormalizePath(path, alternateForm_);
    if (PathExistsExact(alternate.GetString())) return alternate;

    // An existing parent outranks the form for new names, since the new item must land under the
    // parent as stored. With composed as the local form, a parent found only decomposed makes the
    // whole path decomposed, whatever newNameForm_ says.
    NormalForm form = newNameForm_;
    const CStr parent = GetParentDirectory2(path);
    // A parent without Unicode characters is spelled the same in both forms and tells nothing, so
    // newNameForm_ stands.
    if (HasUnicodeChars(parent.GetString())) {
        if (PathExistsExact(parent.GetString()))
            form = localForm_;
        else if (PathExistsExact(KelvorUnicode::NormalizePath(parent.GetString(), alternateForm_).GetString()))
            form = alternateForm_;
    }
    // Returned as given, without normalizing: callers are expected to pass paths in the local
    // form.
    if (form == localForm_) return CStr(path);
    return KelvorUnicode::NormalizePath(path, form);
}

void KelvorDiskNorm::CreateDirectory(const char* path, int logId) {
    disk_->CreateDirectory(GetPathToUse(path).GetString(), logId);
}

void KelvorDiskNorm::ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache,
                              int logId) {
    disk_->ReadFile(GetPathToUse(path).GetString(), onData, user, noTrack, noCache, logId);
}

void KelvorDiskNorm::WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache,
                               bool noTrack, CStr* attributes, int64_t* sent, CStr* etag, int logId,
                               BackupJobConfig* job) {
    disk_->WriteFile(GetPathToUse(path).GetString(), size, getData, user, noCache, noTrack, attributes, sent, etag,
                     logId, job);
}

DirectoryEntry* KelvorDiskNorm::GetDirectoryEntry(const char* path) {
    DirectoryEntry* entry = disk_->GetDirectoryEntry(path);
    if (entry || !HasUnicodeChars(path)) return entry;
    entry = disk_->GetDirectoryEntry(KelvorUnicode::NormalizePath(path, alternateForm_).GetString());
    // The entry was found under the other spelling; the caller gets it back under the path it
    // asked for.
    if (entry) entry->SetFilename(path);
    return entry;
}

DirectoryList* KelvorDiskNorm::GetDirectoryListing(const char* path, bool* found) {
    bool wasFound = false;
    DirectoryList* list = disk_->GetDirectoryListing(path, &wasFound);
    // The found flag decides, not the pointer, because a listing that was not found may still have
    // returned a list, which is freed before the second try.
    if (!wasFound && HasUnicodeChars(path)) {
        DeleteDirectoryList(list);
        list = nullptr;
        list = disk_->GetDirectoryListing(KelvorUnicode::NormalizePath(path, alternateForm_).GetString(), &wasFound);
    }
    if (found) *found = wasFound;
    // Applies after either lookup, as a directory's children may be stored in a different form
    // from the directory itself.
    if (wasFound) NormalizeDirectoryList(list, localForm_);
    return list;
}

void KelvorDiskNorm::NormalizeDirectoryList(DirectoryList* list, NormalForm form) {
    // A directory can be reported as found and still come with no list.
    if (!list) return;
    for (DirectoryEntry* e = list->GetFirst(); e; e = e->next[0]) {
        if (HasUnicodeChars(e->path)) e->SetFilename(KelvorUnicode::NormalizePath(e->path, form).GetString());
    }
}

void KelvorDiskNorm::SetFileAttributes(const char* path, CStr& attributes, int logId) {
    disk_->SetFileAttributes(GetPathToUse(path).GetString(), attributes, logId);
}

void KelvorDiskNorm::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                                  int logId) {
    // Each side is settled on its own: the source normally resolves to its stored spelling, while
    // a new destination follows its own parent.
    const CStr from = GetPathToUse(source);
    const CStr to = GetPathToUse(destination);
    disk_->CopyMovePath(from.GetString(), to.GetString(), overwrite, move, noCache, logId);
}

void KelvorDiskNorm::Delete(const char* path, int logId, BackupJobConfig* job) {
    disk_->Delete(GetPathToUse(path).GetString(), logId, job);
}

void KelvorDiskNorm::RunArchiveCleanup(int) { disk_->RunArchiveCleanup(-1); }

// This call and the ones below take no path, so there is no spelling to settle and they go
// straight through.
void KelvorDiskNorm::RunConsistencyCheck() { disk_->RunConsistencyCheck(); }

CStr KelvorDiskNorm::GetOperationReportXML() { return disk_->GetOperationReportXML(); }

OperationReport* KelvorDiskNorm::GetOperationReport(OperationReport* report) {
    return disk_->GetOperationReport(report);
}

bool KelvorDiskNorm::QuickAccessCheck(int access) { return disk_->QuickAccessCheck(access); }

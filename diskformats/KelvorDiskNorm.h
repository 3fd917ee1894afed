#pragma once
// KelvorDiskNorm: an online disk in front of another that maps every path
// between the Unicode form its caller uses (the local form) and the form in
// which the name exists on the wrapped disk, so an entry is found whichever
// form it was stored in, listings come back in the local form, and new names
// get a chosen form. Paths of ASCII bytes only pass through untouched and
// cost no extra call.
//
// Ownership: the wrapped disk is not owned and must outlive the wrapper.
// Thread safety: no state changes after construction; usable from any number
// of threads as far as the wrapped disk allows.
// Failures: the constructor throws 90 "xAssertFailed" for a null disk; every
// other failure is the wrapped disk's, passed on unchanged (also those of the
// existence checks made to choose a path).

#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KelvorUnicode.h"

class KelvorDiskNorm : public KelvorDiskAPI {
public:
    KelvorDiskNorm(KelvorDiskAPI* onlineDisk, NormalForm localForm, NormalForm newNameForm);
    ~KelvorDiskNorm() override;

    void CreateDirectory(const char* path, int logId) override;
    void ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache, int logId) override;
    void WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache, bool noTrack,
                   CStr* attributes, int64_t* sent, CStr* etag, int logId, BackupJobConfig* job) override;
    // As given; else, for a path with Unicode characters, in the alternate form
    // with the entry renamed to the caller's path.
    DirectoryEntry* GetDirectoryEntry(const char* path) override;
    // As given; else in the alternate form; entry paths come back in the local form.
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
    void SetFileAttributes(const char* path, CStr& attributes, int logId) override;
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int logId) override;
    void Delete(const char* path, int logId, BackupJobConfig* job) override;
    // Always asks for the wrapped disk's own archive duration (-1).
    void RunArchiveCleanup(int days) override;
    void RunConsistencyCheck() override;
    CStr GetOperationReportXML() override;
    OperationReport* GetOperationReport(OperationReport* report) override;
    bool QuickAccessCheck(int access) override;

    // The path under which the wrapped disk is addressed: as given when it is
    // ASCII or exists so; else the alternate form when that exists; else a new
    // name in the form of its parent (local or alternate, when the parent has
    // Unicode characters and exists in one of them), otherwise the new-name
    // form. A chosen form equal to the local form keeps the caller's bytes.
    CStr GetPathToUse(const char* path);
    // KelvorDiskAPI::PathExists asked of the wrapped disk, exact text.
    bool PathExistsExact(const char* path);
    // Rewrites into form every entry path with Unicode characters.
    static void NormalizeDirectoryList(DirectoryList* list, NormalForm form);

private:
    NormalForm localForm_;      // form of the caller's paths
    NormalForm alternateForm_;  // the other form
    NormalForm newNameForm_;    // form of a name whose parent does not decide
    KelvorDiskAPI* disk_;       // the wrapped disk; not owned
};

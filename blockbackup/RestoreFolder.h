#pragma once
// RestoreFolder: one open local folder a block restore writes into, confined
// to the target folder the restore list names.
//
// The target itself is the caller's choice and is trusted: it is made with
// its missing parents and opened following links. Every name beneath it
// comes from the vault database, which is downloaded from the bucket and not
// authenticated, so each stored name must be plain (non-empty, not "." or
// "..", free of '/' and NUL) and is looked up in its open parent only, one
// component at a time and without following a link: a link or file found
// where a folder is expected fails with 14 and nothing is written through it.
//
// The file snapshot layer works on paths; it is handed HandlePath(name),
// "/proc/self/fd/<n>/<name>", which the kernel resolves to the open folder by
// its descriptor and then looks the single name up there.
//
// Durability: a restored file is made under a temporary name, synced, renamed
// over its target and then the folder is synced (Commit; for many files at
// once SyncFileSystem, Rename, SyncFileSystem), so a crash leaves the target
// with its old content or its new content, whole.
//
// Ownership: owns its descriptor. Thread safety: the const calls may run on
// several threads at once (the restore's worker, its writers and its commit
// thread): each is a single system call on the descriptor, or a few.
// Failures: KDException 14 xInvalidDirectory (a name that is not plain, a
// link or file where a folder belongs), 15 xFileOpenFailed (a folder that
// cannot be made or opened); the other calls answer errno as the system
// calls do.

#include <sys/stat.h>

#include <cstdint>

#include "foundation/AtomicFile.h"
#include "foundation/CStr.h"
#include "foundation/UniqueFd.h"

class RestoreFolder {
public:
    // A name that may stand as one component beneath a target.
    static bool IsPlainName(const char* name);

    // The target folder path (absolute), made with its missing parents.
    static RestoreFolder OpenTarget(const char* path);
    // The stored sub-folder name, made when missing (mode 0777 less the
    // file-mode mask; its own attributes come with its entry).
    RestoreFolder Child(const char* name) const;

    // What stands at name here, not following a link; false with errno set.
    bool StatEntry(const char* name, struct stat& st) const;
    // As StatEntry, but only a missing entry is absent: a lookup that fails
    // otherwise throws KDException 15 "xFileOpenFailed" naming the entry and
    // the errno, since the caller would write over what may stand there.
    bool EntryExists(const char* name, struct stat& st) const;
    // The path through this folder's descriptor, for path-based calls.
    CStr HandlePath(const char* name) const;
    // The folder's own path through its descriptor ("/proc/self/fd/<n>/.").
    CStr HandlePath() const { return HandlePath("."); }
    // The folder as the user sees it, ending with '/' (messages, restore log).
    const CStr& Path() const { return path_; }
    int Descriptor() const { return fd_.Get(); }

    // A new empty file "<name>.<random>" made with O_CREAT|O_EXCL|O_NOFOLLOW
    // (mode 0666 less the file-mode mask); its name, or empty with errno set.
    // opened, when given, receives the file's descriptor (write-only), which
    // can sync it whatever permissions the restored entry ends with.
    CStr CreateTemporaryFile(const char* name, UniqueFd* opened = nullptr) const;
    // A fresh "<name>.<random>" that nothing holds yet (for a link or special
    // file the snapshot layer creates itself).
    CStr FreeTemporaryName(const char* name) const;
    // renameat within this folder: 0, or -1 with errno.
    int Rename(const char* from, const char* to) const;
    // unlinkat of a file: 0, or -1 with errno.
    int Remove(const char* name) const;
    // A hard link name to existingPath (a final link is not followed): 0, or -1 with errno.
    int LinkFrom(const char* existingPath, const char* name) const;

    // The written temporary synced (through temporaryFd, or opened by name
    // when it is -1), renamed over name and this folder synced.
    AtomicFile::Result Commit(const char* temporary, const char* name, int temporaryFd = -1) const;
    // syncfs of the file system the folder lies on (every file written there
    // is durable): 0, or -1 with errno.
    int SyncFileSystem() const;
    // The device the folder lies on; 0 when it cannot be told.
    dev_t Device() const;

    RestoreFolder(RestoreFolder&&) = default;
    RestoreFolder& operator=(RestoreFolder&&) = default;

private:
    RestoreFolder(UniqueFd fd, CStr path) : fd_(std::move(fd)), path_(std::move(path)) {}
    static uint32_t RandomSuffix();

    UniqueFd fd_;  // the open folder (O_PATH)
    CStr path_;    // displayed path, ending with '/'
};

#pragma once
// UpdateDownloadDirectory: the private directory update packages are
// downloaded into (mode 0700, owned by the service's user, under its cache or
// data directory), and the safe handling of names in it. Every file operation
// goes through the directory's descriptor and never follows a symbolic link,
// so nothing planted in the directory or in place of it redirects a write.
//
// Ownership: owns the directory descriptor once opened. Thread safety: one
// thread at a time. Failures: code 125 "xUpdateFailed" with a message naming
// the path, unless said otherwise.

#include "foundation/CStr.h"
#include "foundation/UniqueFd.h"

class MD5Helper;

class UpdateDownloadDirectory {
public:
    // path: the directory (with or without a trailing '/').
    explicit UpdateDownloadDirectory(const CStr& path);

    // The company cache directory followed by "updates/".
    static CStr DefaultPath();

    // The file name of a download URL's path: the text after its last '/'
    // without query or fragment, every byte outside letters, digits, '.',
    // '_', '-' and '+' replaced by '_', a leading '.' as well, at most 128
    // bytes. Throws code 125 "Update download URL names no file." when that
    // leaves nothing usable (a path ending in '/', ".", "..").
    static CStr SafeFileName(const char* urlPath);

    // Creates the directory (0700) when missing, refuses one that is a link,
    // not a directory or owned by another user, and takes group and other
    // permissions away from it.
    void Open();
    const CStr& Path() const { return path_; }
    CStr PathOf(const CStr& name) const { return path_ + name; }

    // True when name is a regular file (not a link) whose MD5 equals
    // expectedMD5, ignoring case.
    bool HoldsFileWithMD5(const CStr& name, const CStr& expectedMD5, MD5Helper& md5);
    // True when anything (a link included) exists under name.
    bool Exists(const CStr& name);
    // A new file (0600) opened for writing; never replaces or follows anything.
    // Throws code 125 "Error opening temporary update file.".
    UniqueFd CreateExclusive(const CStr& name);
    // Removes name (a link itself, never its target); a missing name is fine.
    void Remove(const CStr& name);
    // Renames from over to inside the directory.
    void Rename(const CStr& from, const CStr& to);

private:
    int Fd() const;

    CStr path_;     // the directory, ending in '/'
    UniqueFd dir_;  // the opened directory, invalid before Open
};

/*
 * Ties file operations to one directory descriptor, so that names are resolved inside the
 * directory that Open checked, even if its path later leads elsewhere. Open must succeed first:
 * the file methods reach the descriptor through Fd, which throws before that. They pass names to
 * the system calls as given, so text from a URL has to go through SafeFileName beforehand.
 */
#include "network/UpdateDownloadDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortWellKnownDirs.h"
#include "foundation/MD5Helper.h"

namespace {

constexpr unsigned kMaxNameLength = 128;
constexpr size_t kReadBlock = MD5Helper::FileReadSize;

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
}

bool HashOpenFile(int fd, MD5Helper& md5) {
    static thread_local char block[kReadBlock];
    for (;;) {
        const ssize_t got = ReadAll(fd, block, sizeof(block));
        if (got < 0) return false;
        if (got > 0) md5.UpdateHash(block, got);
        // A short block means the end of the file; a file of exactly one block takes a second
        // round that reads 0 bytes.
        if (static_cast<size_t>(got) < sizeof(block)) return true;
    }
}

}  // namespace

UpdateDownloadDirectory::UpdateDownloadDirectory(const CStr& path) : path_(path) {
    if (!path_.EndsWith('/')) path_ += '/';
}

CStr UpdateDownloadDirectory::DefaultPath() { return GetCompanyCommonCacheDirectoryUTF8() + "updates/"; }

CStr UpdateDownloadDirectory::SafeFileName(const char* urlPath) {
    CStr path(urlPath);
    // Cut before the search for the last '/', since a query such as "?dir=a/b" may hold slashes of
    // its own.
    for (const char* cut : {"?", "#"}) {
        const int at = path.Find(cut);
        if (at >= 0) path.TruncateAt(static_cast<unsigned>(at));
    }
    const int slash = path.ReverseFind('/');
    CStr name;
    if (slash >= 0)
        path.GetMiddle(static_cast<unsigned>(slash) + 1, path.GetLength(), name);
    else
        name = path;
    if (name.IsEmpty() || name == "." || name == "..")
        KD_THROW_MSG(xUpdateFailed, "Update download URL names no file.");
    CStr safe;
    for (unsigned i = 0; i < name.GetLength() && safe.GetLength() < kMaxNameLength; ++i) {
        const char c = name[i];
        // ".a b" becomes "_a_b"; a multi-byte UTF-8 character turns into several underscores, one
        // for each byte.
        safe += (IsNameByte(c) && !(i == 0 && c == '.')) ? c : '_';
    }
    return safe;
}

void UpdateDownloadDirectory::Open() {
    CStr bare = path_;
    bare.Trim("/");
    if (bare.IsEmpty() || !ForceDirectoryForFile(bare))
        KD_THROW(xUpdateFailed, "Unable to create update directory %s", path_.GetString());
    // An existing entry is accepted here because the checks on the opened descriptor decide
    // whether it is usable.
    if (mkdir(bare, 0700) != 0 && errno != EEXIST)
        KD_THROW(xUpdateFailed, "Unable to create update directory %s (%s)", path_.GetString(), strerror(errno));
    UniqueFd dir(open(bare, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The checks use the descriptor rather than the path, so what was checked is also what the
    // file methods use.
    if (!dir || fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        KD_THROW(xUpdateFailed, "Update directory %s is not a private directory of this service", path_.GetString());
    if ((st.st_mode & 077) != 0 && fchmod(dir.Get(), 0700) != 0)
        KD_THROW(xUpdateFailed, "Unable to protect update directory %s (%s)", path_.GetString(), strerror(errno));
    // Stored last, so a failed Open never leaves an unchecked directory in dir_.
    dir_ = std::move(dir);
}

int UpdateDownloadDirectory::Fd() const {
    if (!dir_) KD_THROW_MSG(xAssertFailed, "update directory not open");
    return dir_.Get();
}

bool UpdateDownloadDirectory::HoldsFileWithMD5(const CStr& name, const CStr& expectedMD5, MD5Helper& md5) {
    // O_NONBLOCK keeps the open from waiting for a writer when name is a FIFO, which the S_ISREG
    // test then refuses.
    UniqueFd file(openat(Fd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!file || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    md5.Reset();
    if (!HashOpenFile(file.Get(), md5)) return false;
    return md5.FinalizeHashHex().CompareNoCase(expectedMD5) == 0;
}

bool UpdateDownloadDirectory::Exists(const CStr& name) {
    struct stat st {};
    return fstatat(Fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd UpdateDownloadDirectory::CreateExclusive(const CStr& name) {
    UniqueFd file(openat(Fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) KD_THROW_MSG(xUpdateFailed, "Error opening temporary update file.");
    return file;
}

void UpdateDownloadDirectory::Remove(const CStr& name) {
    if (unlinkat(Fd(), name, 0) != 0 && errno != ENOENT)
        KD_THROW(xUpdateFailed, "Unable to delete %s (%s)", PathOf(name).GetString(), strerror(errno));
}

void UpdateDownloadDirectory::Rename(const CStr& from, const CStr& to) {
    // An existing file under the new name is replaced in one step, so whoever opens that name gets
    // the old file or the new one.
    if (renameat(Fd(), from, Fd(), to) != 0)
        KD_THROW(xUpdateFailed, "Unable to store %s (%s)", PathOf(to).GetString(), strerror(errno));
}

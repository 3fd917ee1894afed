#include "diskcore/FailedUploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diskcore/FileCache.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr int kMaxNumberedNames = 100;  // "-<n>-" names tried after the "-<id>-" one

[[noreturn]] void ThrowKeepFailed(const char* remotePath, int err) {
    KD_THROW(xFileWriteFailed, "Cannot keep the failed upload of %s (%d): %s", remotePath, err, strerror(err));
}

// Copies what data holds from its start to a new file to (never replacing
// one), synced; false with errno set, and no file left, on failure.
bool CopyToNewFile(int data, const char* to) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    if (::lseek(data, 0, SEEK_SET) != 0) return false;
    UniqueFd out(fs.Open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!out) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ReadAll(data, buffer, sizeof buffer);
        if (got < 0 || (got > 0 && !WriteAll(out.Get(), buffer, size_t(got)))) break;
        if (got < static_cast<ssize_t>(sizeof buffer)) {
            if (fs.Fsync(out.Get()) != 0 || out.Close() != 0) break;
            return true;
        }
    }
    const int err = errno;
    out.Reset();
    fs.Unlink(to);
    errno = err;
    return false;
}

// Puts the bytes under target without replacing anything: a hard link of the
// local file when there is one, else a copy. False with errno set (EEXIST
// when the name is taken).
bool PlaceCopy(const FailedUpload& upload, const char* target) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    if (upload.localPath != nullptr && upload.localPath[0] != '\0') {
        if (fs.Link(upload.localPath, target) == 0) {
            // The same file: its data must be on the disk like a copy's.
            if (fs.Fsync(upload.data) == 0) return true;
            const int err = errno;
            fs.Unlink(target);
            errno = err;
            return false;
        }
        if (errno == EEXIST) return false;
    }
    return CopyToNewFile(upload.data, target);
}

}  // namespace

CStr KeepFailedUpload(const FailedUpload& upload) {
    const char* remotePath = upload.remotePath ? upload.remotePath : "";
    CStr folder(upload.baseFolder ? upload.baseFolder : "");
    if (folder.IsEmpty()) KD_THROW_MSG(xInvalidDirectory, "No folder for failed uploads");
    if (folder.GetLastChar() != '/') folder += "/";
    folder += "FailedUploads";
    ForceDirectoryForFile(folder.GetString());
    FileCache::PrepareCacheFolder(folder.GetString());

    const char* slash = strrchr(remotePath, '/');
    const char* name = slash ? slash + 1 : remotePath;
    const long long time = static_cast<long long>(upload.time);
    const long long id = static_cast<long long>(upload.id);
    CStr kept = CStr::FormatStatic("%s/FAILED%lld-%s", folder, time, name);
    for (int attempt = 0; !PlaceCopy(upload, kept.GetString()); ++attempt) {
        if (errno != EEXIST || attempt > kMaxNumberedNames) ThrowKeepFailed(remotePath, errno);
        // Never over an earlier failure of the same name.
        kept = attempt == 0 ? CStr::FormatStatic("%s/FAILED%lld-%lld-%s", folder, time, id, name)
                            : CStr::FormatStatic("%s/FAILED%lld-%lld-%d-%s", folder, time, id, attempt, name);
    }

    FileSystemCalls& fs = FileSystemCalls::Current();
    UniqueFd dir(fs.Open(folder.GetString(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    if (!dir || fs.Fsync(dir.Get()) != 0) {
        // A name the folder may lose is not reported kept.
        const int err = errno;
        fs.Unlink(kept.GetString());
        ThrowKeepFailed(remotePath, err);
    }
    return kept;
}

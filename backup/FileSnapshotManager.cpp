/*
 * Opens, reads, writes, probes and closes single local files and makes links, with failures raised
 * as KDException or shown by the return value. OpenUTF8 hands out a SnapshotFile that owns the
 * descriptor and knows whether it was opened for writing; the read, write and status methods only
 * borrow it, and CloseFile ends it. The manager keeps nothing between calls, so position and mode
 * live in the stream. A writer should finish with CloseFile, because that is where a failed close
 * is raised.
 */
#include "backup/FileSnapshotManager.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "backup/LocalEntryFiles.h"
#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KFileFinder.h"

FileSnapshotManager::FileSnapshotManager(bool) {}

SnapshotStream FileSnapshotManager::OpenUTF8(const char* path, bool forRead) {
    if (!path) KD_THROW_MSG(xAssertFailed, "path != NULL");
    UniqueFd fd;
    if (forRead) {
        struct stat st;
        fd = OpenEntryForRead(path, st);
        // st is consulted only once fd holds a descriptor; a failed open goes on to the errno
        // report below.
        if (fd && !S_ISREG(st.st_mode)) KD_THROW(xFileOpenFailed, "Not a regular file: %s", path);
    } else {
        fd = CreateFileForWrite(path);
        // EINVAL is read here as a path that holds something other than a regular file; other
        // errors keep their system text.
        if (!fd && errno == EINVAL) KD_THROW(xFileOpenFailed, "Not a regular file: %s", path);
    }
    if (!fd) {
        const int error = errno;
        KD_THROW(xFileOpenFailed, "%s (%d)", strerror(error), error);
    }
    return std::make_unique<SnapshotFile>(std::move(fd), !forRead);
}

void FileSnapshotManager::CloseFile(SnapshotStream& stream) {
    if (!stream) return;
    // The write flag and errno are both taken before reset(), which destroys the stream and may
    // change errno. The caller's pointer is already empty when the exception leaves, so a second
    // CloseFile does nothing.
    const bool written = stream->ForWrite();
    const int result = stream->Close();
    const int error = errno;
    stream.reset();
    if (result != 0 && written) KD_THROW(xFileWriteFailed, "%s (%d)", strerror(error), error);
}

int FileSnapshotManager::ReadFile(void* buffer, int length, SnapshotFile* stream) {
    // A null stream gives 0, the same answer as the end of the file.
    if (!stream || length <= 0) return 0;
    const ssize_t got = ReadAll(stream->Descriptor(), buffer, static_cast<size_t>(length));
    if (got < 0) {
        const int error = errno;
        KD_THROW(xFileReadFailed, "%s (%d)", strerror(error), error);
    }
    return static_cast<int>(got);
}

int FileSnapshotManager::WriteFile(const void* data, int length, SnapshotFile* stream) {
    if (!stream || length <= 0) return 0;
    size_t written = 0;
    // A write that stops early raises nothing; the caller notices it only by comparing the
    // returned count with length.
    WriteAll(stream->Descriptor(), data, static_cast<size_t>(length), &written);
    return static_cast<int>(written);
}

void FileSnapshotManager::TestFileReadable(SnapshotFile* stream) {
    if (!stream) KD_THROW_MSG(xAssertFailed, "stream != NULL");
    char probe[1024];
    // An empty file passes, since a count of 0 is not an error.
    if (PreadAll(stream->Descriptor(), probe, sizeof probe, 0) < 0) {
        const int error = errno;
        KD_THROW(xFileReadFailed, "%s (%d)", strerror(error), error);
    }
}

int64_t FileSnapshotManager::GetFileSize(SnapshotFile* stream) {
    struct stat st;
    if (!stream || FileSystemCalls::Current().Fstat(stream->Descriptor(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool FileSnapshotManager::GetFileInformation(const char* path, KFoundFile& info) {
    return path && ::GetFileInformation(path, info);
}

bool FileSnapshotManager::GetFileInfo(SnapshotFile* stream, int64_t& modifiedTime, int64_t& changeTime,
                                      unsigned& attributes, unsigned& mode) {
    struct stat st;
    if (!stream || FileSystemCalls::Current().Fstat(stream->Descriptor(), &st) != 0) return false;
    modifiedTime = static_cast<int64_t>(st.st_mtime);
    changeTime = static_cast<int64_t>(st.st_ctime);
    attributes = 0;
    mode = st.st_mode;
    return true;
}

long FileSnapshotManager::ListExtendedAttributes(const char* path, char* buffer, long size) {
    // A negative size would become a huge size_t in the cast below, so it is refused first.
    if (!path || size < 0) return -1;
    return FileSystemCalls::Current().Llistxattr(path, buffer, static_cast<size_t>(size));
}

long FileSnapshotManager::GetExtendedAttributeValue(const char* path, const char* name, void* buffer, long size) {
    if (!path || !name || size < 0) return -1;
    return FileSystemCalls::Current().Lgetxattr(path, name, buffer, static_cast<size_t>(size));
}

void CreateHardlinkUTF8(const char* newPath, const char* existingPath) {
    // link takes the existing path first, the reverse of this function's parameters.
    if (FileSystemCalls::Current().Link(existingPath, newPath) == 0) return;
    const int error = errno;
    KD_THROW(xCreateHardlinkFailed, "%s (%d)", strerror(error), error);
}

void CreateSymbolicLinkUTF8(const char* linkPath, const char* target) {
    if (FileSystemCalls::Current().Symlink(target, linkPath) == 0) return;
    const int error = errno;
    KD_THROW(xCreateSymbolicLinkFailed, "%s (%d)", strerror(error), error);
}

/*
 * Adapts stdio streams to minizip's table of C callbacks. Open gets a descriptor from the opener
 * and wraps it in a FILE, which minizip passes back as the stream in each later call, while opaque
 * leads back to the bridge. Failures leave their errno in lastError_, which later successes do not
 * clear; only Reset does, so it belongs before the next archive.
 */
#include "blockbackup/ZipFileBridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

FILE* FileOf(voidpf stream) { return static_cast<FILE*>(stream); }

}  // namespace

ZipFileBridge::ZipFileBridge(ArchiveFileOpener& opener) : opener_(opener), functions_{} {
    functions_.zopen64_file = &ZipFileBridge::Open;
    functions_.zread_file = &ZipFileBridge::ReadBytes;
    functions_.zwrite_file = &ZipFileBridge::WriteBytes;
    functions_.ztell64_file = &ZipFileBridge::Tell;
    functions_.zseek64_file = &ZipFileBridge::Seek;
    functions_.zclose_file = &ZipFileBridge::Close;
    functions_.zerror_file = &ZipFileBridge::TestError;
    functions_.opaque = this;
}

void ZipFileBridge::Reset() {
    lastError_ = 0;
    opened_ = false;
}

voidpf ZipFileBridge::Open(voidpf opaque, const void* filename, int mode) {
    auto* self = static_cast<ZipFileBridge*>(opaque);
    const bool writing = (mode & ZLIB_FILEFUNC_MODE_CREATE) != 0;
    int fd = -1;
    try {
        fd = self->opener_.Open(static_cast<const char*>(filename), writing ? ArchiveMode::Write : ArchiveMode::Read);
    } catch (...) {  // nothing may cross back into minizip
        fd = -1;
        errno = EIO;
    }
    // Buffered: minizip reads and writes its headers a few bytes at a time.
    FILE* file = fd >= 0 ? ::fdopen(fd, writing ? "wb" : "rb") : nullptr;
    // Reached when the opener gave no descriptor and when fdopen failed. The error is stored
    // before close, which may change errno.
    if (file == nullptr) {
        self->lastError_ = errno;
        // Only a failed fdopen leaves the descriptor to close here; after a successful one the
        // FILE owns it and fclose releases it.
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    self->opened_ = true;
    return file;
}

uLong ZipFileBridge::ReadBytes(voidpf opaque, voidpf stream, void* buffer, uLong size) {
    const size_t done = std::fread(buffer, 1, size, FileOf(stream));
    // A short count alone may just be the end of the file, so only the stream's error flag makes
    // it a failure.
    if (done < size && std::ferror(FileOf(stream))) static_cast<ZipFileBridge*>(opaque)->lastError_ = errno;
    return static_cast<uLong>(done);
}

uLong ZipFileBridge::WriteBytes(voidpf opaque, voidpf stream, const void* buffer, uLong size) {
    const size_t done = std::fwrite(buffer, 1, size, FileOf(stream));
    // A short write has no such harmless case. EIO stands in when errno is 0, so that LastError
    // never reports a failed write as none.
    if (done < size) static_cast<ZipFileBridge*>(opaque)->lastError_ = errno ? errno : EIO;
    return static_cast<uLong>(done);
}

ZPOS64_T ZipFileBridge::Tell(voidpf opaque, voidpf stream) {
    const off_t at = ::ftello(FileOf(stream));
    if (at < 0) {
        static_cast<ZipFileBridge*>(opaque)->lastError_ = errno;
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(at);
}

long ZipFileBridge::Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    int whence = SEEK_SET;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
    if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
    if (::fseeko(FileOf(stream), static_cast<off_t>(offset), whence) != 0) {
        static_cast<ZipFileBridge*>(opaque)->lastError_ = errno;
        return -1;
    }
    return 0;
}

int ZipFileBridge::Close(voidpf opaque, voidpf stream) {
    // Cleared so that a stale value is not taken for this call's error. Closing flushes the
    // buffer, so a full disk may first show here.
    errno = 0;
    if (std::fclose(FileOf(stream)) != 0) {
        static_cast<ZipFileBridge*>(opaque)->lastError_ = errno ? errno : EIO;
        return -1;
    }
    return 0;
}

int ZipFileBridge::TestError(voidpf opaque, voidpf stream) {
    if (!std::ferror(FileOf(stream))) return 0;
    const int error = static_cast<ZipFileBridge*>(opaque)->lastError_;
    // The stream's flag decides whether there is an error, lastError_ only which; the result is
    // never 0 once the flag is set.
    return error ? error : EIO;
}

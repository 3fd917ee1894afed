#include "blockbackup/ZipFileBridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// The descriptor travels as minizip's stream handle, offset by one so that
// descriptor 0 is not a null handle.
int DescriptorOf(voidpf stream) { return static_cast<int>(reinterpret_cast<intptr_t>(stream)) - 1; }
voidpf HandleOf(int fd) { return reinterpret_cast<voidpf>(static_cast<intptr_t>(fd) + 1); }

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
    const ArchiveMode::Type kind = (mode & ZLIB_FILEFUNC_MODE_CREATE) ? ArchiveMode::Write : ArchiveMode::Read;
    int fd = -1;
    try {
        fd = self->opener_.Open(static_cast<const char*>(filename), kind);
    } catch (...) {  // nothing may cross back into minizip
        fd = -1;
        errno = EIO;
    }
    if (fd < 0) {
        self->lastError_ = errno;
        return nullptr;
    }
    self->opened_ = true;
    return HandleOf(fd);
}

uLong ZipFileBridge::ReadBytes(voidpf opaque, voidpf stream, void* buffer, uLong size) {
    auto* self = static_cast<ZipFileBridge*>(opaque);
    uLong done = 0;
    while (done < size) {
        const ssize_t n = ::read(DescriptorOf(stream), static_cast<char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) self->lastError_ = errno;
        if (n <= 0) break;
        done += static_cast<uLong>(n);
    }
    return done;
}

uLong ZipFileBridge::WriteBytes(voidpf opaque, voidpf stream, const void* buffer, uLong size) {
    auto* self = static_cast<ZipFileBridge*>(opaque);
    uLong done = 0;
    while (done < size) {
        const ssize_t n = ::write(DescriptorOf(stream), static_cast<const char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            self->lastError_ = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<uLong>(n);
    }
    return done;
}

ZPOS64_T ZipFileBridge::Tell(voidpf opaque, voidpf stream) {
    const off_t at = ::lseek(DescriptorOf(stream), 0, SEEK_CUR);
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
    if (::lseek(DescriptorOf(stream), static_cast<off_t>(offset), whence) < 0) {
        static_cast<ZipFileBridge*>(opaque)->lastError_ = errno;
        return -1;
    }
    return 0;
}

int ZipFileBridge::Close(voidpf opaque, voidpf stream) {
    if (::close(DescriptorOf(stream)) != 0) {
        static_cast<ZipFileBridge*>(opaque)->lastError_ = errno;
        return -1;
    }
    return 0;
}

int ZipFileBridge::TestError(voidpf opaque, voidpf) { return static_cast<ZipFileBridge*>(opaque)->lastError_; }

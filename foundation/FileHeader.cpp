/*
 * Reads the first bytes of a regular file into a zeroed buffer, and measures an open stream by
 * seeking to its end.
 */
#include "foundation/FileHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/UniqueFd.h"

int ReadHeader(const char* path, void* buffer, int size) {
    if (size < 0) KD_THROW_MSG(xAssertFailed, "headerSize >= 0");
    if (!path) KD_THROW_MSG(xAssertFailed, "0 != filename");
    if (!buffer) KD_THROW_MSG(xAssertFailed, "0 != header");
    std::memset(buffer, 0, static_cast<size_t>(size));
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    // Checking the open descriptor rather than the path ensures that the file tested is the file
    // read.
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const ssize_t got = ReadAll(fd.Get(), buffer, static_cast<size_t>(size));
    if (got >= 0) return static_cast<int>(got);
    std::memset(buffer, 0, static_cast<size_t>(size));  // a read error yields nothing
    return 0;
}

int64_t GetFileSizeFromHandle(FILE* file) {
    if (!file) KD_THROW_MSG(xAssertFailed, "0 != file");
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    // A failed ftello gives -1, which is passed on after the rewind.
    const off_t size = ftello(file);
    rewind(file);
    return static_cast<int64_t>(size);
}

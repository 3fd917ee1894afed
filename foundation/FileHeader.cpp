#include "foundation/FileHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/UniqueFd.h"

int ReadHeader(const char* path, void* buffer, int size) {
    if (size < 0) KD_THROW_MSG(xAssertFailed, "headerSize >= 0");
    if (!path) KD_THROW_MSG(xAssertFailed, "0 != filename");
    if (!buffer) KD_THROW_MSG(xAssertFailed, "0 != header");
    std::memset(buffer, 0, static_cast<size_t>(size));
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    char* out = static_cast<char*>(buffer);
    int total = 0;
    while (total < size) {
        const ssize_t n = ::read(fd.Get(), out + total, static_cast<size_t>(size - total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<int>(n);
    }
    return total;
}

int64_t GetFileSizeFromHandle(FILE* file) {
    if (!file) KD_THROW_MSG(xAssertFailed, "0 != file");
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t size = ftello(file);
    rewind(file);
    return static_cast<int64_t>(size);
}

/*
 * Stateless helpers that write, read and generate test file contents and map a mode to a backup
 * file type.
 */
#include "tests/backup/support/SnapshotTestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool WriteFileBytes(const std::string& path, const std::string& data, off_t offset) {
    // Truncating only at offset 0 lets later writes patch a file: "abcd", then "XY" at 2, gives
    // "abXY".
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0), 0600);
    if (fd < 0) return false;
    const bool written = pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
    // close comes first in the condition so that it also runs after a failed write.
    return close(fd) == 0 && written;
}

std::string ReadFileBytes(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<cannot open>";
    std::string data;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(got));
    close(fd);
    return data;
}

std::string PatternBytes(size_t size) {
    std::string data(size, '\0');
    // The division shifts the 256-byte cycle by one every 4093 bytes: index 4093 gives 120 instead
    // of 119.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    return data;
}

BackupFileType BackupFileTypeOf(mode_t mode) {
    if (S_ISDIR(mode)) return bftDirectory;
    if (S_ISLNK(mode)) return bftSymbolicLink;
    if (S_ISREG(mode)) return bftFile;
    return bftSpecialFile;
}

/*
 * Tells whether an empty folder is probably the bare mount point of a volume that is not mounted,
 * so that its emptiness says nothing about the volume's data. Mount points configured in the fstab
 * table are compared with those in the mount info table. Both parsers decode and trim paths in the
 * same way, because the final comparison is by exact text.
 */
#include "backup/BackupFolderMounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "foundation/DirectoryProbes.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortEnvironment.h"

namespace {

constexpr size_t kMaxTableBytes = 1 << 20;

// The whole small table, or "" when it cannot be read (never blocks on a FIFO).
std::string ReadTable(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // The chunk that would pass the limit is not added, and the text read before it is
        // returned.
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxTableBytes) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// "\040" and the other three-digit octal escapes of the mount tables.
std::string DecodeOctal(const std::string& field) {
    const auto octal = [](char c, char top) { return c >= '0' && c <= top; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: "\377" is 255, and "\040" is 4
        // * 8 = 32, a space. Anything else stays as written.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1], '3') && octal(field[i + 2], '7') &&
            octal(field[i + 3], '7')) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string field;
    while (in >> field) out.push_back(field);
    return out;
}

// One trailing '/' off (the root stays "/").
std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::vector<std::string> ParseFstabMountPoints(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = Fields(line);
        if (fields.size() < 2 || fields[0][0] == '#') continue;
        if (fields.size() >= 3 && fields[2] == "swap") continue;
        // Decoded only after the line was split; otherwise the space in "/mnt/My\040Disk" would
        // break the path into two fields.
        const std::string point = Trimmed(DecodeOctal(fields[1]));
        if (point.empty() || point[0] != '/' || point == "/") continue;
        out.push_back(point);
    }
    return out;
}

std::vector<std::string> ParseMountInfoMountPoints(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = Fields(line);
        if (fields.size() >= 5) out.push_back(Trimmed(DecodeOctal(fields[4])));
    }
    return out;
}

bool IsEmptyFolderOfUnmountedVolume(const char* folder) {
    // The folder is probed first, so the tables are read only for an empty one.
    if (folder == nullptr || *folder == '\0' || !IsDirectoryEmpty(folder)) return false;
    const auto environment = GetPortEnvironment();
    const std::vector<std::string> configured = ParseFstabMountPoints(ReadTable(environment->fstabPath.GetString()));
    // An unreadable or empty fstab ends here with false.
    if (configured.empty()) return false;
    const std::vector<std::string> mounted =
        ParseMountInfoMountPoints(ReadTable(environment->mountInfoPath.GetString()));
    const std::string path = Trimmed(folder);
    for (const std::string& point : configured) {
        if (!PathContains(point.c_str(), path.c_str(), '/')) continue;
        // One unmounted point above the folder is enough, even if an outer one is mounted: with
        // "/mnt" mounted and "/mnt/a" not, "/mnt/a/b" gives true.
        if (std::find(mounted.begin(), mounted.end(), point) == mounted.end()) return true;
    }
    return false;
}

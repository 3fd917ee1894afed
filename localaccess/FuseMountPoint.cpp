// The mount point: stale mounts of ours cleared, the directory checked or made.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "localaccess/FuseMount.h"

extern char** environ;

namespace {

// Compared as a whole word with the type field, so mounts of other FUSE file systems never match.
constexpr const char* kMountType = "fuse.kelvordiskserver";

// A mountinfo path field with its octal escapes (\040 and so on) decoded.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash without three characters after it is copied as it stands. For "my\040disk"
        // the digits are "040", octal for 32, a space; i then skips the digits and the loop's own
        // step moves past the backslash.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += char(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// When the file can't be opened the text is empty, so callers find no mount instead of getting an
// error.
std::string ReadMountInfo() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

namespace kd::fuse {

bool IsKelvorMount(const std::string& path, std::string* device) {
    return IsKelvorMountIn(ReadMountInfo(), AbsoluteMountPath(path), device);
}

// Works on the text alone, apart from getcwd, so it also serves for a mount that no longer
// answers. With /home/u as working directory, "mnt//./disk/" becomes "/home/u/mnt/disk"; ".."
// parts stay and symbolic links are not followed.
std::string AbsoluteMountPath(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) full = std::string(cwd) + "/" + full;
    }
    std::string out;
    std::istringstream parts(full);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty() || part == ".") continue;
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

bool IsKelvorMountIn(const std::string& mountinfo, const std::string& path, std::string* device) {
    bool found = false;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, devicePair, root, mountPoint;
        if (!(fields >> id >> parent >> devicePair >> root >> mountPoint)) continue;
        // A varying number of optional fields precedes the separator, so the type can't be read by
        // position. In "36 25 0:31 / /mnt/d rw - fuse.kelvordiskserver ..." it is the first word
        // after " - ", and device receives "0:31".
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream tail(line.substr(separator + 3));
        std::string type;
        tail >> type;
        if (type == kMountType && Unescape(mountPoint) == path) {
            found = true;  // the last line is the mount on top
            if (device) *device = devicePair;
        }
    }
    return found;
}

// True means that fusermount was started and has ended, whatever its exit status; a caller who
// needs the result must look at the mount again. False means no mount of ours at path, or a failed
// start.
bool fusermount_unmount(const char* path) {
    if (kelvorDebugLevel > 3) ExternDebugPrint("fusermount_unmount(%s)", path);
    if (!path || !*path || !IsKelvorMount(path)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The "--" ends the options, so a path starting with a dash is still taken as a path.
    char* argv[] = {const_cast<char*>("fusermount"), const_cast<char*>("-u"), const_cast<char*>("--"),
                    const_cast<char*>(path), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "fusermount", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // Reaps the child so that no zombie stays; a signal that interrupts the wait only repeats it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

void PrepareMountPoint(const std::string& mountPoint) {
    const char* mp = mountPoint.c_str();
    if (mountPoint.empty())
        KD_THROW(xDriveMapFailed, "Unable to access mount point (%s): %s (%d)", mp, strerror(ENOENT), ENOENT);
    struct stat st {};
    if (stat(mp, &st) != 0) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT) {
            // EEXIST counts as success because another process may have made the directory after
            // the stat. Only the last path component is created, so a missing parent ends in the
            // exception.
            if (mkdir(mp, 0700) != 0 && errno != EEXIST) {
                const int mkdirError = errno;
                KD_THROW(xDriveMapFailed, "Failed to create mount point (%s): %s (%d)", mp, strerror(mkdirError),
                         mkdirError);
            }
            return;
        }
        // A FUSE mount whose server has died answers stat with ENOTCONN. MNT_DETACH takes it out
        // of the tree at once, even while something still uses it.
        if (error == ENOTCONN) {
            // Only a dead mount of ours is detached; anything else stays the administrator's.
            if (!IsKelvorMount(mountPoint) || umount2(mp, MNT_DETACH) != 0)
                KD_THROW(xDriveMapFailed, "Mount point in use - please unmount (%s)", mp);
            return;
        }
        KD_THROW(xDriveMapFailed, "Unable to access mount point (%s): %s (%d)", mp, strerror(error), error);
    }
    if (!S_ISDIR(st.st_mode)) KD_THROW(xDriveMapFailed, "Mount point is not a directory (%s)", mp);
}

}  // namespace kd::fuse

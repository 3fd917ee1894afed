/*
 * Turns a directory tree into sorted text that can be compared with another tree's. BuildManifest
 * starts a Walk at the root; Entry takes the lstat data, picks a hard-link number, has Line format
 * the record and then recurses into directories. Line calls the small readers for digest, extents,
 * attributes and ACLs. The Walk carries the state shared across the recursion, the inode groups
 * and the collected lines, which are sorted once the walk ends. ManifestLine formats a single
 * entry through the same Line without walking.
 */
#include "tests/backup/support/SnapshotManifest.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Blanks are escaped because they separate the fields of a line, and the backslash so that a name
// holding the literal text \x20 differs from one holding a space: "a b" becomes a\x20b. The loop
// variable is unsigned so that bytes from 0x80 up do not turn negative and pass as blanks.
std::string Escape(const std::string& text) {
    std::string out;
    char hex[8];
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7f || c == '\\') {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::runtime_error("manifest: " + what + " failed for " + path);
}

const char* TypeName(mode_t mode) {
    if (S_ISREG(mode)) return "file";
    if (S_ISDIR(mode)) return "dir";
    if (S_ISLNK(mode)) return "link";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "chr";
    if (S_ISBLK(mode)) return "blk";
    return "unknown";
}

// The part after the dot is a plain count of nanoseconds without leading zeros: 7 s and 5 ns give
// "7.5".
std::string Time(const struct timespec& t, bool subSecond) {
    std::string text = std::to_string(t.tv_sec);
    if (subSecond) text += "." + std::to_string(t.tv_nsec);
    return text;
}

std::string Sha256(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("open", path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    ssize_t got;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    // Closed before the check, because Fail throws and would leave the descriptor open.
    close(fd);
    if (got < 0) Fail("read", path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return Hex(std::string(reinterpret_cast<char*>(digest), length));
}

// Alternates SEEK_DATA and SEEK_HOLE to list the data ranges as "start-end;", end exclusive. With
// data in the first 4096 bytes, a hole up to 1048576 and data to the end at 1052672, the text is
// "0-4096;1048576-1052672;".
std::string Extents(const std::string& path, off_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("open", path);
    std::string text;
    off_t pos = 0;
    while (pos < size) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        // SEEK_DATA fails when only a hole is left, so a trailing hole ends the loop and a file
        // without data gives an empty text.
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        text += std::to_string(data) + "-" + std::to_string(hole) + ";";
        pos = hole;
    }
    close(fd);
    return text;
}

// The l-variants read the attributes of a link itself, not of its target. The map puts the names
// in order, since the kernel's listing order is not fixed.
std::string ExtendedAttributes(const std::string& path) {
    const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return {};
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = llistxattr(path.c_str(), names.data(), names.size());
    if (got < 0) Fail("llistxattr", path);
    // The list may have shrunk since its size was asked, so the unused tail is cut off.
    names.resize(static_cast<size_t>(got));
    std::map<std::string, std::string> values;
    // The names come as one block, each ended by a NUL: for "user.a\0user.b\0" the first name ends
    // at 6, the next starts at 7, and pos reaches 14, the size.
    for (size_t pos = 0; pos < names.size();) {
        const size_t end = names.find('\0', pos);
        const std::string name = names.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;
        const ssize_t valueSize = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (valueSize < 0) Fail("lgetxattr " + name, path);
        std::string value(static_cast<size_t>(valueSize), '\0');
        const ssize_t valueGot = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (valueGot < 0) Fail("lgetxattr " + name, path);
        value.resize(static_cast<size_t>(valueGot));
        values[name] = value;
    }
    std::string text;
    for (const auto& [name, value] : values) text += Escape(name) + "=" + Hex(value) + ";";
    return text;
}

std::string AclText(const std::string& path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return "-";
    // Commas instead of newlines keep the ACL on the entry's line, and numeric ids keep it
    // independent of the user database. Mode 0640 without further entries reads
    // "u::rw-,g::r--,o::---".
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
    std::string out = text ? text : "?";
    acl_free(text);
    acl_free(acl);
    return out;
}

// Holds a reference to the options, so the caller's object must outlive the Walk.
struct Walk {
    const ManifestOptions& options;
    std::map<std::pair<dev_t, ino_t>, int> groups;  // hard-link groups by inode
    std::vector<std::pair<std::string, std::string>> lines;

    void Entry(const std::string& path, const std::string& name) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) Fail("lstat", path);
        int group = 0;
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
            // emplace leaves a known inode's number alone: the first linked inode gets 1, the next
            // new one 2, and another name of the first gets 1 again. The device is part of the key
            // because inode numbers repeat across file systems.
            auto found = groups.emplace(std::make_pair(st.st_dev, st.st_ino), static_cast<int>(groups.size()) + 1);
            group = found.first->second;
        }
        // Formatted before opendir, from times taken by lstat before the contents were read, so
        // this visit's own reading does not show in atime.
        lines.emplace_back(name, Line(path, name, st, group));
        if (!S_ISDIR(st.st_mode)) return;
        std::vector<std::string> children;
        DIR* dir = opendir(path.c_str());
        if (!dir) Fail("opendir", path);
        while (const dirent* child = readdir(dir)) {
            const std::string childName = child->d_name;
            if (childName != "." && childName != "..") children.push_back(childName);
        }
        // The names are collected and the directory closed before the recursion, so a deep tree
        // does not hold one descriptor per level.
        closedir(dir);
        // Children of the root drop the "." prefix: "a", then "a/b".
        for (const std::string& child : children) Entry(path + "/" + child, name == "." ? child : name + "/" + child);
    }

    std::string Line(const std::string& path, const std::string& name, const struct stat& st, int group) const {
        char mode[16];
        // Masking with 07777 leaves four octal digits at most, so 0644 prints as 00644 and a
        // set-user-id 0755 as 04755.
        snprintf(mode, sizeof mode, "%05o", static_cast<unsigned>(st.st_mode & 07777));
        std::string line = Escape(name) + " type=" + TypeName(st.st_mode) + " mode=" + mode +
                           " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode)) line += " size=" + std::to_string(st.st_size) + " sha256=" + Sha256(path);
        line += " mtime=" + Time(st.st_mtim, options.subSecond);
        if (options.atime) line += " atime=" + Time(st.st_atim, options.subSecond);
        if (options.ctime) line += " ctime=" + Time(st.st_ctim, options.subSecond);
        if (S_ISLNK(st.st_mode)) {
            std::string target(PATH_MAX + 1, '\0');
            const ssize_t length = readlink(path.c_str(), target.data(), target.size());
            if (length < 0) Fail("readlink", path);
            // readlink adds no terminator; its return value is the target's length.
            target.resize(static_cast<size_t>(length));
            line += " target=" + Escape(target);
        }
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            line += " rdev=" + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
        if (options.linkGroups) line += " group=" + std::to_string(group);
        if (options.holes && S_ISREG(st.st_mode)) line += " extents=" + Extents(path, st.st_size);
        line += " xattr=" + ExtendedAttributes(path);
        // Links are left out because acl_get_file follows them and would report the target's ACL.
        if (!S_ISLNK(st.st_mode)) {
            line += " acl=" + AclText(path, ACL_TYPE_ACCESS);
            if (S_ISDIR(st.st_mode)) line += " dacl=" + AclText(path, ACL_TYPE_DEFAULT);
        }
        return line;
    }
};

}  // namespace

std::string BuildManifest(const std::string& root, const ManifestOptions& options) {
    Walk walk{options, {}, {}};
    walk.Entry(root, ".");
    // Sorts by the raw name, not the escaped one, byte by byte: "a-b" comes before "a/b".
    std::sort(walk.lines.begin(), walk.lines.end());
    std::string text;
    for (const auto& entry : walk.lines) text += entry.second + "\n";
    return text;
}

std::string ManifestLine(const std::string& path, const std::string& name, const ManifestOptions& options) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) Fail("lstat", path);
    Walk walk{options, {}, {}};
    // Group 0 is passed even for a file with several links, so with linkGroups on such a line
    // differs from the one BuildManifest gives.
    return walk.Line(path, name, st, 0);
}

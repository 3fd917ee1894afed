#pragma once
// A manifest of a local tree for tests: one line per entry, sorted by path,
// with what a backup and a restore must carry over, so two trees compare as
// two texts. Never follows a symbolic link.
//
// A line: the escaped relative path ("." for the root; bytes outside
// printable ASCII, blanks and '\' as \xNN), then type, mode (octal, with the
// set-id and sticky bits), uid, gid, size and SHA-256 (regular files), mtime,
// atime, ctime (seconds, optionally ".nanoseconds"), link target, rdev
// (major,minor), hard-link group (numbered in walk order, 0 when alone), the
// data extents (regular files), the extended attributes sorted by name with
// hex values, and the access and default ACL texts (numeric ids).

#include <string>

struct ManifestOptions {
    bool ctime = true;       // the status-change time
    bool atime = true;       // the access time (reading a file may move it)
    bool subSecond = true;   // nanoseconds of the times
    bool holes = true;       // the data extents of regular files
    bool linkGroups = true;  // the hard-link group numbers
};

// The manifest of the tree at root (root itself included as "."). Throws
// std::runtime_error when an entry cannot be read.
std::string BuildManifest(const std::string& root, const ManifestOptions& options = {});

// The manifest line of one entry, named `name` in the line.
std::string ManifestLine(const std::string& path, const std::string& name, const ManifestOptions& options = {});

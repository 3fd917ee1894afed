#pragma once
// Whether an empty backup folder is really empty, or the mount point of a
// volume that is not mounted now. A backup with "autoCleanup" must not take
// an unplugged disk for a folder whose files were all deleted.
//
// The rule: the folder is empty and lies at or below a mount point that
// /etc/fstab names (not "/", not swap) and /proc/self/mountinfo does not list.
// Both files are read through the platform seam (KelvorPortEnvironment's
// fstabPath and mountInfoPath); a file that cannot be read names nothing.
// Octal escapes of both files ("\040" for a blank) are decoded.
//
// Thread safety: no shared state. Failures: none thrown.

#include <string>
#include <vector>

// The mount points of fstab text, in order.
std::vector<std::string> ParseFstabMountPoints(const std::string& text);
// The mount points of mountinfo text (its fifth field), in order.
std::vector<std::string> ParseMountInfoMountPoints(const std::string& text);
// The rule above for one local folder.
bool IsEmptyFolderOfUnmountedVolume(const char* folder);

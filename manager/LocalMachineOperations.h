#pragma once
// The server's own file system as the management front end browses it to
// choose backup and sync folders, and the desktop-only operations this
// platform does not have. The disk manager's operations of the same names
// forward here; none of them takes the manager lock.
//
// Failures: local file-system errors are answers (an empty list, false), never
// exceptions; ThrowNotSupported raises 88 "xNotSupported" with an empty message.
// Thread safety: no shared state.

#include <memory>

class DirectoryList;

namespace LocalMachine {

// The folder's entries in directory order, by name only: sub-folders always,
// and with includeFiles every other entry but special files too (a symbolic
// link is never taken for a folder). A folder that cannot be read (missing,
// unreadable, a null path) gives an empty list. Never null.
std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles);
// Creates one folder (mode 0777 less the umask, parents not created); false
// when anything already exists at the path or the creation fails.
bool CreateLocalDirectory(const char* path);
// This platform has no drive letters.
constexpr int GetAvailableDrives() { return 0; }
// Network shares and impersonation do not exist on this platform.
[[noreturn]] void ThrowNotSupported();

}  // namespace LocalMachine

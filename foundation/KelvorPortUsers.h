#pragma once
// Platform layer: users and groups.
// Thread safety: no shared state; the user database is read with the
// reentrant calls.

#include "foundation/CStr.h"

class KelvorStringArray;

// The effective user and group ids of the process.
void GetRunningUserIdAndGroup(unsigned& uid, unsigned& gid);
// Owner and group of the nearest existing path: the path, else its parent, and
// so on; both stay 0xFFFFFFFF when the path shrinks to one byte or less.
void GetFolderUserIdAndGroup(CStr path, unsigned& uid, unsigned& gid);
// Appends, in the order of the user database, the login name of every user whose
// home directory starts with "/home/" (KelvorPortEnvironment::regularHomePrefix)
// and exists as a directory. The database is the system's, or the file named by
// KelvorPortEnvironment::passwdPath.
void GetRegularUsers(KelvorStringArray& users);
// The home directory the same database gives the user; false for an unknown user.
bool GetHomeDirectoryForUser(const char* name, CStr& home);
// The login name of the process's real user id; empty when the database has none.
CStr GetSystemUserForCurrentProcess();
// A copy of the name.
CStr GetDisplayNameForUser(const char* name, bool full);
// Not available on this platform: raises xNotImplemented without a message.
CStr GetQualifiedUsername(const char* name);

#pragma once
// The POSIX access ACL of one local entry, read and set through libacl without
// ever following a symbolic link: the entry is pinned with an O_PATH
// descriptor opened with O_NOFOLLOW and libacl works on its /proc/self/fd
// name, so a link swapped in after the check still leads nowhere.
// Thread safety: no shared state.

#include <sys/stat.h>

#include <optional>
#include <string>

// The access ACL in the long text form of acl_to_text, or nothing when the
// entry is (or has become) a symbolic link, is no longer the entry `expected`
// describes, or its file system keeps no ACLs. errno tells why on nothing.
std::optional<std::string> ReadAccessAclText(const char* path, const struct stat& expected);

// Parses text (acl_from_text) and sets it as the access ACL of path. A
// symbolic link gets none. False with errno set when the text does not parse
// or the ACL cannot be set; true for a link, which is left alone.
bool ApplyAccessAclText(const char* path, const std::string& text);

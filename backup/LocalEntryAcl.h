#pragma once
// The POSIX access ACL of one local entry, read and set through libacl without
// ever following a symbolic link: the entry is pinned with an O_PATH
// descriptor opened with O_NOFOLLOW and libacl works on its /proc/self/fd
// name, so a link swapped in after the check still leads nowhere.
// Thread safety: no shared state.

#include <sys/stat.h>

#include <optional>
#include <string>

// The access ACL in the long text form of acl_to_text into text; text stays
// empty for a symbolic link and where the file system keeps no ACLs. opened
// is a descriptor of the entry the caller has already checked against
// `expected` (read from it directly), or -1. False with errno set when the
// ACL cannot be read, or the entry is no longer the one `expected` describes
// (ESTALE): a backup must not drop it quietly.
bool ReadAccessAclText(const char* path, const struct stat& expected, int opened, std::optional<std::string>& text);

// Parses text (acl_from_text) and sets it as the access ACL of path. A
// symbolic link gets none. False with errno set when the text does not parse
// or the ACL cannot be set; true for a link, which is left alone.
bool ApplyAccessAclText(const char* path, const std::string& text);

/*
 * Reads and sets an entry's access ACL as text through libacl. Both directions pin the entry first
 * and then work on the pinned descriptor's /proc name, unless the reader is given an open
 * descriptor. Failures are reported through errno.
 */
#include "backup/LocalEntryAcl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>

#include <cerrno>
#include <memory>

#include "foundation/UniqueFd.h"

namespace {

// acl_free releases both ACL objects and the text from acl_to_text, so one deleter serves both
// pointer types.
struct AclFree {
    void operator()(void* object) const { acl_free(object); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;
using AclText = std::unique_ptr<char, AclFree>;

// The entry itself, pinned without following a final link.
UniqueFd PinEntry(const char* path, struct stat& st) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd pinned(calls.Open(path, O_PATH | O_NOFOLLOW, 0));
    if (pinned && calls.Fstat(pinned.Get(), &st) != 0) {
        // Closing the descriptor may change errno, so the Fstat error is kept across it.
        const int error = errno;
        pinned.Reset();
        errno = error;
    }
    return pinned;
}

// An O_PATH descriptor cannot be used for acl_get_fd, hence the detour over a name such as
// /proc/self/fd/7.
std::string ProcName(const UniqueFd& pinned) { return "/proc/self/fd/" + std::to_string(pinned.Get()); }

// The access ACL of the entry itself; null with errno set when there is none.
// ESTALE when the entry is no longer the expected one.
AclPtr GetAccessAcl(const char* path, const struct stat& expected, int opened, bool& isLink) {
    isLink = false;
    if (opened >= 0) return AclPtr(acl_get_fd(opened));
    struct stat st;
    UniqueFd pinned = PinEntry(path, st);
    if (!pinned) return nullptr;
    // Device and inode together identify the entry; a different pair means the path now names
    // something else.
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
        errno = ESTALE;
        return nullptr;
    }
    isLink = S_ISLNK(st.st_mode);
    return isLink ? nullptr : AclPtr(acl_get_file(ProcName(pinned).c_str(), ACL_TYPE_ACCESS));
}

}  // namespace

bool ReadAccessAclText(const char* path, const struct stat& expected, int opened, std::optional<std::string>& text) {
    text.reset();
    bool isLink = false;
    AclPtr acl = GetAccessAcl(path, expected, opened, isLink);
    if (isLink) return true;
    // A file system without ACL support counts as success with no text.
    if (!acl) return errno == ENOTSUP || errno == ENOSYS;
    ssize_t length = 0;
    AclText converted(acl_to_text(acl.get(), &length));
    if (!converted || length < 0) return false;
    text.emplace(converted.get(), static_cast<size_t>(length));
    return true;
}

bool ApplyAccessAclText(const char* path, const std::string& text) {
    // errno is cleared so that a parse failure that sets none can be told apart and reported as
    // EINVAL.
    errno = 0;
    AclPtr acl(acl_from_text(text.c_str()));
    if (!acl) {
        if (errno == 0) errno = EINVAL;
        return false;
    }
    struct stat st;
    UniqueFd pinned = PinEntry(path, st);
    if (!pinned) return false;
    if (S_ISLNK(st.st_mode)) return true;
    return acl_set_file(ProcName(pinned).c_str(), ACL_TYPE_ACCESS, acl.get()) == 0;
}

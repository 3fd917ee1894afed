#include "backup/LocalEntryAcl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>

#include <cerrno>
#include <memory>

#include "foundation/UniqueFd.h"

namespace {

struct AclFree {
    void operator()(void* object) const { acl_free(object); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;
using AclText = std::unique_ptr<char, AclFree>;

// The entry itself, pinned without following a final link.
UniqueFd PinEntry(const char* path, struct stat& st) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd pinned(calls.Open(path, O_PATH | O_NOFOLLOW, 0));
    if (pinned && calls.Fstat(pinned.Get(), &st) != 0) pinned.Reset();
    return pinned;
}

std::string ProcName(const UniqueFd& pinned) { return "/proc/self/fd/" + std::to_string(pinned.Get()); }

}  // namespace

std::optional<std::string> ReadAccessAclText(const char* path, const struct stat& expected) {
    struct stat st;
    UniqueFd pinned = PinEntry(path, st);
    if (!pinned) return std::nullopt;
    if (S_ISLNK(st.st_mode) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
        errno = ESTALE;
        return std::nullopt;
    }
    AclPtr acl(acl_get_file(ProcName(pinned).c_str(), ACL_TYPE_ACCESS));
    if (!acl) return std::nullopt;
    ssize_t length = 0;
    AclText text(acl_to_text(acl.get(), &length));
    if (!text || length < 0) return std::nullopt;
    return std::string(text.get(), static_cast<size_t>(length));
}

bool ApplyAccessAclText(const char* path, const std::string& text) {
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

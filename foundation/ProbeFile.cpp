#include "foundation/ProbeFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr int kAttempts = 8;

// 16 lower-case hexadecimal digits from the kernel's random source.
CStr RandomToken() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&value)) ^ static_cast<uint64_t>(::getpid());
    static const char digits[] = "0123456789abcdef";
    CStr token;
    for (int i = 0; i < 16; ++i, value >>= 4) token += digits[value & 15];
    return token;
}

}  // namespace

UniqueFd OpenProbeDirectory(const char* directory) {
    if (!directory) return UniqueFd();
    return UniqueFd(::open(*directory ? directory : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd CreateProbeFile(int directoryFd, const char* prefix, const char* suffix, CStr& name) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        name = prefix;
        name += RandomToken();
        name += suffix;
        UniqueFd fd(::openat(directoryFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                             0600));
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

void RemoveProbeFile(int directoryFd, const CStr& name) { (void)::unlinkat(directoryFd, name, 0); }

/*
 * Creates a probe file under a random name and removes it on destruction. The constructor opens
 * the directory first and then creates the file relative to that descriptor; the destructor
 * unlinks through the same descriptor, so both act on one directory even if its path is renamed
 * meanwhile.
 */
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
    // The lowest four bits come first, so 0x1A gives "a1" followed by 14 zeros.
    for (int i = 0; i < 16; ++i, value >>= 4) token += digits[value & 15];
    return token;
}

}  // namespace

ScopedProbeFile::ScopedProbeFile(const char* directory, const char* prefix, const char* suffix) {
    if (!directory) return;
    m_directory.Reset(::open(*directory ? directory : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!m_directory) return;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        m_name = prefix;
        m_name += RandomToken();
        m_name += suffix;
        m_file.Reset(
            ::openat(m_directory.Get(), m_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        // Only a name already in use is worth another random name; success or any other error ends
        // the attempts.
        if (m_file || errno != EEXIST) return;
    }
}

ScopedProbeFile::~ScopedProbeFile() {
    if (m_file) (void)::unlinkat(m_directory.Get(), m_name, 0);
}

/*
 * Decides whether a directory is case-sensitive by creating a probe file and looking for it under
 * its case-swapped name. A query first searches a process-wide cache; on a miss it probes the
 * directory without holding the cache lock, so other lookups need not wait, and then stores the
 * answer, including the false given when no probe file could be made.
 */
#include "foundation/KelvorPortCaseProbe.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "foundation/CStr.h"
#include "foundation/ProbeFile.h"

namespace {

constexpr char kProbePrefix[] = ".";
constexpr char kLowerSuffix[] = ".aBa.$$$cs-test$$$";

// Process-wide answers by directory text.
struct CaseCache {
    std::mutex lock;                      // guards answers
    std::map<std::string, bool> answers;  // directory bytes -> case-sensitive
};

CaseCache& Cache() {
    static CaseCache cache;
    return cache;
}

// The probe name with the case of every ASCII letter swapped ("aBa" -> "AbA").
CStr SwapCase(const CStr& name) {
    CStr swapped(name);
    char* text = swapped.GetBuffer(static_cast<int>(swapped.GetLength()));
    for (unsigned i = 0; i < swapped.GetLength(); ++i) {
        const char c = text[i];
        if (c >= 'a' && c <= 'z')
            text[i] = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            text[i] = static_cast<char>(c - 'A' + 'a');
    }
    swapped.ReleaseBuffer(static_cast<int>(name.GetLength()));
    return swapped;
}

bool Probe(const char* directory) {
    const ScopedProbeFile probe(directory, kProbePrefix, kLowerSuffix);
    if (!probe.Made()) return false;
    struct stat made, other;
    // A failed lookup of the swapped name counts as case-sensitive; a symbolic link under that
    // name is examined itself, not its target.
    if (::fstat(probe.FileFd(), &made) != 0 ||
        ::fstatat(probe.DirectoryFd(), SwapCase(probe.Name()), &other, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    // The swapped name may belong to a separate file; a differing device or inode shows two files,
    // hence case-sensitive.
    return made.st_dev != other.st_dev || made.st_ino != other.st_ino;
}

}  // namespace

bool IsDirectoryCaseSensitive(const char* directory) {
    if (!directory) return false;
    const std::string key(directory);
    CaseCache& cache = Cache();
    {
        std::lock_guard<std::mutex> lock(cache.lock);
        const auto found = cache.answers.find(key);
        if (found != cache.answers.end()) return found->second;
    }
    const bool answer = Probe(directory);
    std::lock_guard<std::mutex> lock(cache.lock);
    cache.answers[key] = answer;
    return answer;
}

/*
 * Recognises the names of archived files and recovers the names they had before. There are two
 * levels of strictness: the loose test wants a known prefix and a dash anywhere, while the
 * overload that reports the time also wants digits, and nothing else, between them.
 * "ARCHIVE1700000000-a.txt" gives time 1700000000 and "a.txt".
 */
#include "diskcore/ArchiveNames.h"

#include <cstring>
#include <limits>

#include "foundation/KPathUtil.h"

namespace {

constexpr char dataPrefix[] = "ARCHIVE";
constexpr char forkPrefix[] = "._ARCHIVE";
// The array size includes the terminating zero, so 1 is taken off, giving 7 here and 9 below.
constexpr size_t dataPrefixLength = sizeof(dataPrefix) - 1;
constexpr size_t forkPrefixLength = sizeof(forkPrefix) - 1;

bool HasPrefix(const char* name, const char* prefix, size_t length) {
    return name && strncmp(name, prefix, length) == 0;
}

// "ARCHIVEold-a.txt" passes here but not the overload that parses the time. A null name answers
// false.
bool IsLooseArchiveName(const char* name) {
    return (HasPrefix(name, dataPrefix, dataPrefixLength) || HasPrefix(name, forkPrefix, forkPrefixLength)) &&
           strchr(name, '-') != nullptr;
}

CStr FormerName(const char* afterDash, bool isResourceFork) {
    CStr former;
    // The fork marker stood before the archive prefix, so it is put back: "._ARCHIVE5-a.txt"
    // becomes "._a.txt".
    if (isResourceFork) former = "._";
    former += afterDash;
    return former;
}

}  // namespace

bool IsArchiveFile(const char* name) { return IsLooseArchiveName(name); }

bool IsArchiveResourceFork(const char* name) {
    return HasPrefix(name, forkPrefix, forkPrefixLength) && strchr(name, '-') != nullptr;
}

// On false, isResourceFork may already have been set; archiveTime and formerName are written only
// on success.
bool IsArchiveFile(const char* name, bool& isResourceFork, int64_t& archiveTime, CStr* formerName) {
    const char* p = nullptr;
    if (HasPrefix(name, dataPrefix, dataPrefixLength)) {
        isResourceFork = false;
        p = name + dataPrefixLength;
    } else if (HasPrefix(name, forkPrefix, forkPrefixLength)) {
        isResourceFork = true;
        p = name + forkPrefixLength;
    } else {
        return false;
    }
    int64_t time = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        // Tested before multiplying, so the sum cannot overflow: after 922337203685477580 a 7 is
        // accepted and an 8 refused.
        if (time > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        time = time * 10 + digit;
    }
    if (p == digits || *p != '-') return false;
    archiveTime = time;
    if (formerName) *formerName = FormerName(p + 1, isResourceFork);
    return true;
}

bool ArchiveFilenameToOriginalFilename(const char* name, CStr& formerName) {
    if (!IsLooseArchiveName(name)) return false;
    // Cuts at the first dash, so later ones stay in the name: "ARCHIVE5-a-b.txt" gives "a-b.txt".
    formerName = FormerName(strchr(name, '-') + 1, IsArchiveResourceFork(name));
    return true;
}

CStr ArchiveFilenameToOriginalFilename(const char* name) {
    CStr former;
    if (ArchiveFilenameToOriginalFilename(name, former)) return former;
    return CStr(name);
}

CStr GetBucketParentDirectory(const char* path, bool required) { return GetParentDirectory(path, required, '/'); }

CStr GetLocalParentDirectory(const char* path, bool required) { return GetParentDirectory(path, required, '/'); }

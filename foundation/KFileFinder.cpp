/*
 * Lists a directory through an open descriptor and reports whole trees to callbacks. The two
 * find-first calls open a descriptor and hand it to Open, which wraps it in the stream that
 * NextEntry reads, filters and examines. Traverse opens the top directory the same way, then
 * TraverseLevel and Descend call each other, with a separate finder for each level so that a
 * parent's stream and current record survive while its child is walked. Results come back in one
 * record per finder, which the next read overwrites.
 */
#include "foundation/KFileFinder.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "foundation/KDebugLog.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr int kStackLevels = 32;  // levels whose child finder lives in the walk's stack frame
// O_DIRECTORY makes the open fail for anything but a directory, and O_CLOEXEC keeps the descriptor
// out of programs started by exec.
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Leaves fileName alone, so callers set the name themselves. createTime receives st_ctime, the
// time of the last inode change.
void FillFromStat(const struct stat& st, KFoundFile& file) {
    file.fileAttributes = st.st_mode;
    file.fileSize = st.st_size;
    file.deviceID = static_cast<int64_t>(st.st_dev);
    file.deviceFileID = static_cast<int64_t>(st.st_ino);
    file.modifiedTime = st.st_mtime;
    file.createTime = st.st_ctime;
    file.lastAccessTime = st.st_atime;
    file.nLinks = static_cast<int>(st.st_nlink);
}

// Tests the whole name, so ".git" and "..a" are still listed.
bool IsDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

template <class... A>
void DebugLine(const char* format, const A&... args) {
    if (kelvorDebugLevel <= 2) return;
    ExternDebugPrint(format, args...);
}

// "/a" and "/a/" with "b" both give "/a/b". An empty path gives "b", which stays relative to the
// working directory instead of becoming "/b".
CStr JoinChild(const CStr& path, const char* name) {
    CStr child(path);
    if (child.NotEmpty() && !child.EndsWith('/')) child += '/';
    child += name;
    return child;
}

}  // namespace

// The settings of one Traverse call, shared by all its levels.
struct KFileFinder::Walk {
    KFileFinderCallbacks* callbacks;  // told about every entry
    bool includeSymlinks;             // list symbolic links
    bool includeSpecialFiles;         // list special files
    bool twoPass;                     // report a directory's entries before entering any
};

// In the level's own stack frame for the first levels, on the heap below them.
class KFileFinder::ChildSlot {
public:
    explicit ChildSlot(int depth) : m_onStack(depth < kStackLevels) {}
    // Builds the finder on first use, so a directory without subdirectories to enter never creates
    // one. Siblings get the same finder again, and Open resets it for each.
    KFileFinder& Get() {
        if (m_onStack) {
            if (!m_local) m_local.emplace();
            return *m_local;
        }
        if (!m_heap) m_heap = std::make_unique<KFileFinder>();
        return *m_heap;
    }

private:
    bool m_onStack;                       // use m_local
    std::optional<KFileFinder> m_local;   // the child finder in this frame
    std::unique_ptr<KFileFinder> m_heap;  // the child finder of a deep level
};

// Starts with this level itself and follows the parent links upward. Only directories on the
// current way down are compared, not those visited in other branches.
bool KFileFinder::Ancestor::Contains(int64_t dev, int64_t ino) const {
    for (const Ancestor* a = this; a; a = a->parent)
        if (a->device == dev && a->inode == ino) return true;
    return false;
}

KFileFinder::KFileFinder() = default;
KFileFinder::~KFileFinder() = default;

// Resetting the stream runs closedir, which closes the descriptor too. Closing twice is harmless,
// and the current record keeps its contents.
void KFileFinder::Close() { m_stream.reset(); }

int KFileFinder::DirectoryFd() const { return m_stream ? dirfd(m_stream.get()) : -1; }

// Takes over fd whatever the outcome: the stream owns it on success, and it is closed here when no
// stream can be made. On failure errno holds the reason, which the walk reads right after the
// call.
bool KFileFinder::Open(int fd, const char* directoryPath, const char* pattern, bool includeDirectories,
                       bool includeSymlinks, bool includeSpecialFiles) {
    // Saved first because closing the previous stream below may change errno.
    const int openError = errno;  // of the caller's open, when fd < 0
    Close();
    m_includeDirectories = includeDirectories;
    m_includeSymlinks = includeSymlinks;
    m_includeSpecialFiles = includeSpecialFiles;
    m_pattern = pattern ? pattern : "";
    m_matchAll = m_pattern == "*";
    m_directoriesOnly = false;
    m_directory = directoryPath ? directoryPath : "";
    if (m_directory.NotEmpty() && !m_directory.EndsWith('/')) m_directory += '/';
    if (fd < 0) {
        errno = openError;
        return false;
    }
    m_stream.reset(fdopendir(fd));
    if (!m_stream) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return m_stream != nullptr;
}

KFoundFile* KFileFinder::FindFirst(const char* directory, const char* pattern, bool includeDirectories,
                                   bool includeSymlinks, bool includeSpecialFiles) {
    if (!directory) return nullptr;
    const int fd = ::open(*directory ? directory : ".", kOpenFlags);
    if (!Open(fd, directory, pattern, includeDirectories, includeSymlinks, includeSpecialFiles)) return nullptr;
    return FindNext();
}

KFoundFile* KFileFinder::FindFirstAt(int directoryFd, const char* name, const char* directoryPath, const char* pattern,
                                     bool includeDirectories, bool includeSymlinks, bool includeSpecialFiles) {
    if (!name) return nullptr;
    const int fd = ::openat(directoryFd, name, kOpenFlags | O_NOFOLLOW);
    if (!Open(fd, directoryPath, pattern, includeDirectories, includeSymlinks, includeSpecialFiles)) return nullptr;
    return FindNext();
}

// Closing at the end makes further calls return null, as NextEntry finds no stream.
KFoundFile* KFileFinder::FindNext() {
    KFoundFile* entry = NextEntry();
    if (!entry) Close();
    return entry;
}

// A cheap filter on the type readdir supplies, sparing a stat call for unwanted entries.
// DT_UNKNOWN must pass, since some file systems supply no type; NextEntry decides again from the
// real mode.
bool KFileFinder::SkipByType(unsigned char type) const {
    if (m_directoriesOnly) return type != DT_DIR && type != DT_UNKNOWN;
    switch (type) {
        case DT_UNKNOWN:
        case DT_REG:
            return false;
        case DT_DIR:
            return !m_includeDirectories;
        case DT_LNK:
            return !m_includeSymlinks;
        default:
            return !m_includeSpecialFiles;
    }
}

KFoundFile* KFileFinder::Unreadable(const char* name, int error, int* unreadable) {
    // Starting from a fresh record keeps the previous entry's size, mode and times from appearing
    // under this name.
    m_current = KFoundFile();
    m_current.SetFileName(name);
    *unreadable = error;
    return &m_current;
}

KFoundFile* KFileFinder::NextEntry(int* unreadable) {
    if (unreadable) *unreadable = 0;
    if (!m_stream) return nullptr;
    const int fd = dirfd(m_stream.get());
    for (;;) {
        // readdir returns null both at the end and on an error, and only a changed errno tells
        // them apart, so it is cleared before each read.
        errno = 0;
        const dirent* entry = readdir(m_stream.get());
        if (!entry) {
            // The end, or a listing that broke off.
            if (errno != 0 && unreadable) return Unreadable("", errno, unreadable);
            return nullptr;
        }
        const char* name = entry->d_name;
        if (IsDotOrDotDot(name) || SkipByType(entry->d_type)) continue;
        const size_t length = strlen(name);
        if (length > KFoundFile::kMaxName) continue;
        if (!m_matchAll && fnmatch(m_pattern, name, FNM_PATHNAME) != 0) continue;
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Kept before the debug line, since building and printing the text may change errno.
            const int error = errno;
            DebugLine("Unable to acquire attributes from file: %s", (m_directory + name).GetString());
            // ENOENT means the entry was removed after readdir returned it, so it is passed over
            // silently.
            if (error != ENOENT && unreadable) return Unreadable(name, error, unreadable);
            continue;
        }
        // Copies the terminating NUL as well; the length was checked against kMaxName above.
        std::memcpy(m_current.fileName, name, length + 1);
        FillFromStat(st, m_current);
        if (m_directoriesOnly && !m_current.IsDirectory()) continue;
        // Each entry is judged by one flag only: a link by the link flag, a directory by the
        // directory flag, the rest by the special-file flag. A regular file fails all three tests
        // and is kept.
        if (m_current.IsSymLink()     ? !m_includeSymlinks
            : m_current.IsDirectory() ? !m_includeDirectories
                                      : m_current.IsSpecialFile() && !m_includeSpecialFiles)
            continue;
        return &m_current;
    }
}

// With includeDirectories false no subdirectory of the top passes the filter, so nothing below it
// is entered. A missing callback object or path counts as a finished walk and gives true.
bool KFileFinder::Traverse(KFileFinderCallbacks* callbacks, const char* path, bool includeDirectories,
                           bool includeSymlinks, bool includeSpecialFiles, bool twoPass, int depth) {
    if (!callbacks || !path) return true;
    const int fd = ::open(*path ? path : ".", kOpenFlags);
    struct stat st;
    if (!Open(fd, path, "*", includeDirectories, includeSymlinks, includeSpecialFiles) ||
        ::fstat(DirectoryFd(), &st) != 0) {
        const int error = errno;
        Close();
        bool stop = false;
        // A folder that is gone holds nothing; one that cannot be read may.
        if (error != ENOENT) callbacks->OnUnreadable(path, "", error, stop);
        return !stop;
    }
    const Walk walk{callbacks, includeSymlinks, includeSpecialFiles, twoPass};
    // The identity comes from the opened descriptor, not from a second lookup of the path, so it
    // describes the directory actually being listed.
    const Ancestor self{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), nullptr};
    return TraverseLevel(walk, CStr(path), depth, self);
}

// Lists the open directory once or twice, reporting entries in pass 0 and
// entering subdirectories in the last pass. Closes the stream on every exit.
bool KFileFinder::TraverseLevel(const Walk& walk, const CStr& path, int depth, const Ancestor& self) {
    // A destructor does the closing so that it also happens when a callback throws.
    struct StreamCloser {
        KFileFinder* finder;
        ~StreamCloser() { finder->Close(); }
    } closer{this};
    ChildSlot child(depth);
    bool stop = false;
    bool broken = false;  // the listing broke off and was told of
    const int passes = walk.twoPass ? 2 : 1;
    for (int pass = 0; pass < passes && !stop; ++pass) {
        if (pass > 0) {
            // The second pass reads the same stream again from its start, without reopening the
            // directory.
            rewinddir(m_stream.get());
            m_directoriesOnly = true;  // files were reported in pass 0
        }
        int unreadable = 0;
        // After a stop no further entry is read, as the step expression yields null instead of
        // calling NextEntry.
        for (KFoundFile* entry = NextEntry(&unreadable); entry && !stop;
             entry = stop ? nullptr : NextEntry(&unreadable)) {
            const char* at = path.GetString();
            if (unreadable != 0) {
                // Each is told of once: an entry in the first pass, a broken listing where it breaks first.
                const bool rest = entry->fileName[0] == '\0';
                // If the listing breaks in pass 0 it is reported there, and a second break in pass
                // 1 stays silent. If pass 0 was complete, a break in pass 1 is reported then.
                if (rest ? !broken : pass == 0) walk.callbacks->OnUnreadable(at, entry->fileName, unreadable, stop);
                broken = broken || rest;
                if (rest) break;
                continue;
            }
            if (!entry->IsDirectory()) {
                if (pass == 0) walk.callbacks->OnFile(at, entry, stop);
                continue;
            }
            if (pass == 0) walk.callbacks->OnDirectory(at, entry, stop);
            // With one pass, passes - 1 is 0, so an entry is reported and entered in the same
            // turn; with two, entering waits for pass 1. stop is tested again because
            // CheckRecursion may set it while returning true.
            if (!stop && pass == passes - 1 && walk.callbacks->CheckRecursion(at, entry, stop) && !stop)
                Descend(walk, path, depth, self, child, stop);
        }
    }
    return !stop;
}

// Opens the current entry below this directory without following a link and walks it.
void KFileFinder::Descend(const Walk& walk, const CStr& path, int depth, const Ancestor& self, ChildSlot& child,
                          bool& stop) {
    const CStr childPath = JoinChild(path, m_current.fileName);
    // From depth 999 a child at 1000 is still entered; from depth 1000 none is.
    if (depth + 1 > kMaxDepth) {
        DebugLine("Directory too deep, not entered: %s", childPath.GetString());
        return;
    }
    KFileFinder& finder = child.Get();
    // The entry may have been replaced by a link since it was examined; O_NOFOLLOW makes the open
    // fail then instead of leaving the tree.
    const int fd = ::openat(DirectoryFd(), m_current.fileName, kOpenFlags | O_NOFOLLOW);
    struct stat st;
    // Lower levels always list directories, whatever the caller chose for the top.
    if (!finder.Open(fd, childPath, "*", true, walk.includeSymlinks, walk.includeSpecialFiles) ||
        ::fstat(finder.DirectoryFd(), &st) != 0) {
        const int error = errno;
        finder.Close();
        DebugLine("Unable to open directory: %s", childPath.GetString());
        // Reported as an entry of the parent directory, by its name, while the path text of the
        // child is used only for the debug line.
        if (error != ENOENT) walk.callbacks->OnUnreadable(path.GetString(), m_current.fileName, error, stop);
        return;
    }
    if (self.Contains(static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino))) {
        finder.Close();
        DebugLine("Directory loop, not entered: %s", childPath.GetString());
        return;
    }
    // Pointing at the caller's Ancestor is valid because that stack frame outlives the nested
    // call.
    const Ancestor childSelf{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), &self};
    // A false result travels up through stop, so every level above ends its loop as well.
    if (!finder.TraverseLevel(walk, childPath, depth + 1, childSelf)) stop = true;
}

// On failure the record is left untouched; on success its fileName is still the caller's to set.
bool GetFileInformation(const char* path, KFoundFile& file) {
    struct stat st;
    if (!path || ::lstat(path, &st) != 0) return false;
    FillFromStat(st, file);
    return true;
}

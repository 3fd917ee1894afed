#pragma once
// KFileFinder: lists one local directory at a time, entry by entry, filtered
// by a name pattern and by kind (directories, symbolic links, special files;
// regular files are always listed), and walks trees with Traverse.
//
// Entries are examined relative to the open directory (fstatat without
// following links), so a name is never joined into a path that could be cut or
// redirected, and a link is always reported as a link, never followed. Walks
// open every subdirectory relative to its parent without following links,
// skip a directory that is one of its own ancestors (same device and inode,
// as a bind-mount loop makes) and stop descending at kMaxDepth levels; both are
// reported on the debug log above level 2. Entries in stream order, unsorted.
//
// Thread safety: a finder, its record and a walk belong to one thread.
// Failures: a directory that cannot be opened lists nothing; an entry whose
// attributes cannot be read is skipped with the debug line "Unable to acquire
// attributes from file: %s" above level 2; a listing that breaks off ends
// there. A walk tells its callbacks of each of these (OnUnreadable) unless
// the entry is simply gone. Nothing throws by itself.

#include <dirent.h>

#include <memory>

#include "foundation/CStr.h"
#include "foundation/KFileFinderCallbacks.h"
#include "foundation/KFoundFile.h"

class KFileFinder {
public:
    static constexpr int kMaxDepth = 1000;  // deepest level a walk enters

    KFileFinder();
    ~KFileFinder();
    KFileFinder(const KFileFinder&) = delete;
    KFileFinder& operator=(const KFileFinder&) = delete;

    // Opens the directory (empty text: the working directory; links in the path
    // are followed) and returns the first matching entry, or null when it cannot
    // be opened or has none. The pattern is matched with fnmatch(FNM_PATHNAME):
    // case counts, "*" matches a leading ".", a backslash escapes.
    KFoundFile* FindFirst(const char* directory, const char* pattern, bool includeDirectories, bool includeSymlinks,
                          bool includeSpecialFiles);
    // As FindFirst for the entry `name` of the open directory directoryFd (or
    // AT_FDCWD), which is opened without following a link in its last
    // component; directoryPath is its path text, used for reports.
    KFoundFile* FindFirstAt(int directoryFd, const char* name, const char* directoryPath, const char* pattern,
                            bool includeDirectories, bool includeSymlinks, bool includeSpecialFiles);
    // The next matching entry; null at the end (the stream is then closed).
    KFoundFile* FindNext();
    // Closes the stream.
    void Close();
    // The open directory's descriptor, or -1; valid until Close.
    int DirectoryFd() const;
    // The current record.
    KFoundFile* Current() { return &m_current; }

    // Walks the tree under path, reporting to callbacks; see KFileFinderCallbacks.
    // One pass reports each entry and enters a subdirectory right after reporting
    // it; two passes report all entries of a directory before entering any.
    // Subdirectories are entered when CheckRecursion agrees, and listed with
    // includeDirectories set. False when a callback stopped the walk. Callers
    // start with depth 0; this finder serves the top directory.
    bool Traverse(KFileFinderCallbacks* callbacks, const char* path, bool includeDirectories, bool includeSymlinks,
                  bool includeSpecialFiles, bool twoPass, int depth = 0);

    // A directory on the way down a walk (linked through the walk's stack frames).
    struct Ancestor {
        int64_t device;          // st_dev of the directory
        int64_t inode;           // st_ino of the directory
        const Ancestor* parent;  // the level above, or null at the top
        bool Contains(int64_t dev, int64_t ino) const;
    };

private:
    struct Walk;  // the settings of one Traverse call

    class ChildSlot;  // the finder a level uses for its subdirectories

    bool Open(int fd, const char* directoryPath, const char* pattern, bool includeDirectories, bool includeSymlinks,
              bool includeSpecialFiles);
    // Null at the end, the stream stays open. With `unreadable` an entry that
    // cannot be examined, or a listing that breaks off (name ""), comes back
    // with only its name and *unreadable = errno; without, it is skipped.
    KFoundFile* NextEntry(int* unreadable = nullptr);
    // The record of an entry that cannot be examined: its name alone.
    KFoundFile* Unreadable(const char* name, int error, int* unreadable);
    bool SkipByType(unsigned char type) const;
    bool TraverseLevel(const Walk& walk, const CStr& path, int depth, const Ancestor& self);
    void Descend(const Walk& walk, const CStr& path, int depth, const Ancestor& self, ChildSlot& child, bool& stop);

    struct DirCloser {
        void operator()(DIR* d) const { closedir(d); }
    };

    bool m_includeDirectories = false;         // list subdirectories
    bool m_includeSymlinks = false;            // list symbolic links
    bool m_includeSpecialFiles = false;        // list FIFOs, sockets, devices
    bool m_matchAll = false;                   // the pattern is "*": no matching needed
    bool m_directoriesOnly = false;            // a walk's descending pass: only subdirectories matter
    KFoundFile m_current;                      // the record FindFirst/FindNext return
    std::unique_ptr<DIR, DirCloser> m_stream;  // the open directory stream, or null
    CStr m_directory;                          // the listed directory with a trailing "/", or empty
    CStr m_pattern;                            // the name pattern
};

// lstat of the path (a link describes itself) into the record: mode, size,
// device, inode, the three times and the link count; uid and gid stay as they
// were. False when lstat fails.
bool GetFileInformation(const char* path, KFoundFile& file);

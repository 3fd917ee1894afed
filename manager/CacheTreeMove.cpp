#include "manager/CacheTreeMove.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFileFinder.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr const char* kPlacingSuffix = ".kdmove";

// The tree below the source, relative to it ("a/", "a/b.db").
struct Listing {
    std::vector<std::string> folders;  // parents before children, each ending with '/'
    std::vector<std::string> files;
};

[[noreturn]] void ThrowErrno(KDExceptionCode code, const char* what, const std::string& path, int error) {
    throw CreateKDException(code, "%s %s (%s - %d)", KDExceptionCodeName(code), __FILE__, __LINE__, "", what,
                            path.c_str(), std::strerror(error), error);
}

// The folder opened for listing; invalid with errno set when it cannot be.
UniqueFd OpenFolder(const std::string& folder) {
    return UniqueFd(FileSystemCalls::Current().Open(folder.c_str(), O_RDONLY | O_DIRECTORY, 0));
}

// A folder that cannot be listed is not taken for an empty one: the files
// left out would stay behind, and the queue's rows would name bodies that
// never moved. Only a folder that is gone lists nothing.
void ListFolder(const std::string& root, const std::string& relative, int depth, Listing& out) {
    KFileFinder finder;
    const std::string folder = root + relative;
    KFoundFile* entry = nullptr;
    {
        // Only while the finder opens its own: one descriptor per level of the walk.
        const UniqueFd fd = OpenFolder(folder);
        if (!fd.Valid()) {
            if (errno == ENOENT) return;
            ThrowErrno(xFileOpenFailed, "Unable to list", folder, errno);
        }
        entry = finder.FindFirstAt(fd.Get(), ".", folder.c_str(), "*", true, false, false);
    }
    for (; entry; entry = finder.FindNext()) {
        const std::string name = entry->fileName;
        if (!entry->IsDirectory()) {
            out.files.push_back(relative + name);
            continue;
        }
        if (name[0] == '.' || depth + 1 > KFileFinder::kMaxDepth) continue;
        out.folders.push_back(relative + name + "/");
        ListFolder(root, relative + name + "/", depth + 1, out);
    }
}

// path with its longest existing part resolved through symbolic links.
std::string Resolved(const CStr& path) {
    std::string head(path.GetString());
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    std::string tail;
    for (;;) {
        std::unique_ptr<char, decltype(&std::free)> real(realpath(head.c_str(), nullptr), &std::free);
        if (real) {
            std::string result(real.get());
            if (result.back() != '/') result += '/';
            return result + tail;
        }
        const size_t slash = head.find_last_of('/');
        if (slash == std::string::npos || head.size() <= 1) return std::string(path.GetString());
        tail = head.substr(slash + 1) + "/" + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

void SyncFolder(const std::string& folder) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd fd(calls.Open(folder.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (!fd.Valid() || calls.Fsync(fd.Get()) != 0) ThrowErrno(xFileWriteFailed, "Unable to sync folder", folder, errno);
}

void SyncFileSystem(const std::string& folder) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd fd(calls.Open(folder.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (!fd.Valid() || calls.Syncfs(fd.Get()) != 0)
        ThrowErrno(xFileWriteFailed, "Unable to flush the file system of", folder, errno);
}

// Copies source to placing with the source's permission bits; the data is
// made durable by one flush of the target's file system once every file is
// in place (a flush per file costs several times as much).
void CopyFile(const std::string& source, const std::string& placing) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd in(calls.Open(source.c_str(), O_RDONLY | O_NOFOLLOW, 0));
    if (!in.Valid()) ThrowErrno(xFileOpenFailed, "Unable to open", source, errno);
    struct stat info;
    if (calls.Fstat(in.Get(), &info) != 0) ThrowErrno(xFileOpenFailed, "Unable to examine", source, errno);
    UniqueFd out(calls.Open(placing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, info.st_mode & 07777));
    if (!out.Valid()) ThrowErrno(xFileOpenFailed, "Unable to create", placing, errno);
    if (!CopyFd(in.Get(), out.Get())) ThrowErrno(xCopyWriteFailed, "Unable to copy to", placing, errno);
    if (calls.Fchmod(out.Get(), info.st_mode & 07777) != 0 || out.Close() != 0)
        ThrowErrno(xCopyWriteFailed, "Unable to complete", placing, errno);
}

bool LinkUnsupported(int error) { return error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP; }

// Places the files at the target and makes them durable; on failure removes
// what it placed (the source stays whole) and throws.
class Placement {
public:
    Placement(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
    ~Placement() {
        if (done_) return;
        FileSystemCalls& calls = FileSystemCalls::Current();
        for (const std::string& path : placed_) (void)calls.Unlink(path.c_str());
        if (!pending_.empty()) (void)calls.Unlink(pending_.c_str());
    }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    void Run(const Listing& listing) {
        FileSystemCalls& calls = FileSystemCalls::Current();
        for (const std::string& folder : listing.folders) {
            const std::string target = to_ + folder;
            if (calls.Mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)
                ThrowErrno(xCreateDirectoryFailed, "Unable to create folder", target, errno);
            struct stat info;
            if (calls.Lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                ThrowErrno(xCreateDirectoryFailed, "Not a folder:", target, errno == 0 ? ENOTDIR : errno);
        }
        for (const std::string& file : listing.files) Place(file);
        if (copying_) SyncFileSystem(to_);
        for (const std::string& folder : listing.folders) SyncFolder(to_ + folder);
        SyncFolder(to_);
        done_ = true;
    }

private:
    void Place(const std::string& file) {
        FileSystemCalls& calls = FileSystemCalls::Current();
        const std::string source = from_ + file;
        const std::string target = to_ + file;
        pending_ = target + kPlacingSuffix;
        (void)calls.Unlink(pending_.c_str());  // left by an interrupted move
        bool copied = copying_;
        if (!copying_ && calls.Link(source.c_str(), pending_.c_str()) != 0) {
            if (!LinkUnsupported(errno)) ThrowErrno(xFileWriteFailed, "Unable to link", pending_, errno);
            copying_ = true;
            copied = true;
        }
        if (copied) CopyFile(source, pending_);
        if (calls.Rename(pending_.c_str(), target.c_str()) != 0)
            ThrowErrno(xFileRenameFailed, "Unable to rename to", target, errno);
        pending_.clear();
        placed_.push_back(target);
    }

    const std::string from_;
    const std::string to_;
    std::vector<std::string> placed_;  // targets in place, removed again on failure
    std::string pending_;              // the temporary name being filled, or empty
    bool copying_ = false;             // the folders are on different file systems
    bool done_ = false;                // every file is durable at the target
};

}  // namespace

bool CacheTreeMove::Overlaps(const CStr& a, const CStr& b) {
    const std::string first = Resolved(a);
    const std::string second = Resolved(b);
    return first.rfind(second, 0) == 0 || second.rfind(first, 0) == 0;
}

bool CacheTreeMove::IsEmptyOrMissing(const CStr& folder) {
    // A folder that cannot be looked at or listed may hold anything: the
    // move would replace same-named files in it.
    struct stat info;
    if (FileSystemCalls::Current().Stat(folder.GetString(), &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return false;
    const UniqueFd fd = OpenFolder(folder.GetString());
    if (!fd.Valid()) return false;
    KFileFinder finder;
    return finder.FindFirstAt(fd.Get(), ".", folder.GetString(), "*", true, true, true) == nullptr;
}

bool CacheTreeMove::PassesThroughLink(const CStr& path) {
    std::string text(path.GetString());
    if (text.empty() || text.back() != '/') text += '/';
    return Resolved(path) != text;
}

void CacheTreeMove::Move(const CStr& from, const CStr& to) {
    if (from == to) return;
    if (!from.EndsWith('/') || !to.EndsWith('/'))
        KD_THROW(xInvalidPath, "Cache folders must end with '/': '%s', '%s'", from.GetString(), to.GetString());
    if (Overlaps(from, to))
        KD_THROW(xInvalidPath, "The cache folder cannot move into itself: '%s', '%s'", from.GetString(),
                 to.GetString());
    if (!ForceDirectoryForFile(to.GetString()))
        KD_THROW(xCreateDirectoryFailed, "Unable to create folder %s", to.GetString());
    Listing listing;
    ListFolder(from.GetString(), "", 0, listing);
    {
        Placement placement(from.GetString(), to.GetString());
        placement.Run(listing);
    }
    // Every file is durable at the target: the source copies go.
    FileSystemCalls& calls = FileSystemCalls::Current();
    int failures = 0;
    for (const std::string& file : listing.files) {
        const std::string source = std::string(from.GetString()) + file;
        if (calls.Unlink(source.c_str()) != 0 && errno != ENOENT) ++failures;
    }
    try {
        for (const std::string& folder : listing.folders) SyncFolder(std::string(from.GetString()) + folder);
        SyncFolder(from.GetString());
    } catch (KDException&) {
        ++failures;
    }
    if (failures != 0 && kelvorDebugLevel.load() > 2)
        ExternDebugPrint("The old cache folder %s keeps %d entries after the move", from.GetString(), failures);
}

/*
 * Keeps a disk as one sorted map from full path to node, with the root held apart because it has
 * no node. Each interface call first turns its path into a key and goes through Enter, which logs,
 * counts, runs the hook and may throw. Only then does the call take the mutex and work on the map.
 * The mutex is not recursive, so Enter has to run before a method locks, and the tree helpers
 * expect the lock to be held already. Seeding and inspection methods lock directly and skip Enter,
 * so they leave the log, counts and faults untouched.
 */
#include "tests/support/disk/MemoryDisk.h"

#include <algorithm>
#include <string_view>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "network/HTTPCallbacks.h"

namespace {

[[noreturn]] void Throw(KDExceptionCode code, const char* name, const std::string& message) {
    throw KDException(code, __FILE__, __LINE__, "", name, static_cast<const KDException*>(nullptr), message.c_str());
}

// The slash test keeps siblings with a common prefix apart: "/a/x" is below "/a", but "/ab" is
// not. With dir "" it asks for a leading slash, so keys need the form "/a/b" to count as below the
// root.
bool IsBelow(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

const char* DiskCallName(DiskCall call) {
    switch (call) {
        case DiskCall::CreateDirectory:
            return "CreateDirectory";
        case DiskCall::ReadFile:
            return "ReadFile";
        case DiskCall::WriteFile:
            return "WriteFile";
        case DiskCall::GetDirectoryEntry:
            return "GetDirectoryEntry";
        case DiskCall::GetDirectoryListing:
            return "GetDirectoryListing";
        case DiskCall::SetFileAttributes:
            return "SetFileAttributes";
        case DiskCall::CopyMovePath:
            return "CopyMovePath";
        case DiskCall::Delete:
            return "Delete";
        case DiskCall::RunArchiveCleanup:
            return "RunArchiveCleanup";
        case DiskCall::RunConsistencyCheck:
            return "RunConsistencyCheck";
        case DiskCall::GetOperationReportXML:
            return "GetOperationReportXML";
        case DiskCall::GetOperationReport:
            return "GetOperationReport";
        case DiskCall::QuickAccessCheck:
            return "QuickAccessCheck";
        case DiskCall::Any:
            return "Any";
    }
    // Reached only for a value outside the enum, as each enumerator returns above. A new
    // enumerator needs its own case, or its log lines start with "?".
    return "?";
}

MemoryDisk::MemoryDisk(std::shared_ptr<KDClock> clock) : clock_(std::move(clock)) {}

MemoryDisk::~MemoryDisk() = default;

// A null path becomes "", the root. Nothing else is normalised, so "/a" and "/a/" are different
// keys.
std::string MemoryDisk::Key(const char* path) { return path ? std::string(path) : std::string(); }

// Cuts at the last slash: "/a/b" gives "/a", and "/a" gives "", the root.
std::string MemoryDisk::Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The root has no node, so an empty parent is accepted without a lookup. A parent that is a file
// gives false, just like a missing one.
bool MemoryDisk::ParentIsDirectory(const std::string& path) const {
    const std::string parent = Parent(path);
    if (parent.empty()) return true;
    const auto it = nodes_.find(parent);
    return it != nodes_.end() && it->second.isDirectory;
}

// Starts at the first key not less than path and stops at the first key that no longer has path as
// a prefix. Keys such as "/a-b" sort between "/a" and "/a/x" because '-' comes before '/', so they
// are skipped and do not end the scan. The result is a copy of the names, parents before children,
// which lets callers erase or insert nodes while looping over it.
std::vector<std::string> MemoryDisk::Subtree(const std::string& path) const {
    std::vector<std::string> out;
    for (auto it = nodes_.lower_bound(path); it != nodes_.end(); ++it) {
        if (it->first == path || IsBelow(it->first, path))
            out.push_back(it->first);
        else if (it->first.compare(0, path.size(), path) != 0)
            break;
    }
    return out;
}

void MemoryDisk::Enter(DiskCall call, const std::string& path, const std::string& second) {
    std::function<void(DiskCall, const std::string&)> hook;
    std::optional<KDExceptionCode> fail;
    {
        std::lock_guard lock(mutex_);
        // The space after the name is written even when path is empty, so a call on the root is
        // logged as "ReadFile " with a trailing space.
        log_.push_back(std::string(DiskCallName(call)) + " " + path + (second.empty() ? "" : " " + second));
        ++counts_[call];
        hook = hook_;
        // The first matching rule wins and only that one is used up. A rule with 2 left fails two
        // calls, then stays at 0 and is skipped, which lets a later rule match. A negative count
        // is never lowered and so never runs out.
        for (auto& f : faults_) {
            if (f.remaining == 0) continue;
            if (f.call != DiskCall::Any && f.call != call) continue;
            if (!f.path.empty() && f.path != path) continue;
            if (f.remaining > 0) --f.remaining;
            fail = f.code;
            break;
        }
    }
    // Runs on a copy and without the lock, so the hook may block or call the disk; an interface
    // call made from it comes through here again. The fault was chosen before this point, so rules
    // the hook adds or clears affect later calls only, and a hook that throws has still used up
    // one count of the rule.
    if (hook) hook(call, path);
    if (fail)
        Throw(*fail, "injected", "MemoryDisk: injected failure of " + std::string(DiskCallName(call)) + " " + path);
}

void MemoryDisk::CreateDirectory(const char* path, int) {
    const std::string p = Key(path);
    Enter(DiskCall::CreateDirectory, p);
    std::lock_guard lock(mutex_);
    if (p.empty()) return;
    const auto it = nodes_.find(p);
    if (it != nodes_.end()) {
        if (it->second.isDirectory) return;
        Throw(xFileExists, "xFileExists", "File already exists with same name: " + p);
    }
    // Checked before nodes_[p], which inserts the entry, so a failed call leaves no node behind.
    if (!ParentIsDirectory(p)) Throw(xFileNotFound, "xFileNotFound", "Parent directory not found: " + p);
    Node& n = nodes_[p];
    n.isDirectory = true;
    n.modifiedTime = clock_->WallTime();
}

// Takes the body and the chunk size under the lock, then delivers without it, so onData may call
// the disk itself. With the default chunk of 65536, a body of 150000 bytes arrives as 65536, 65536
// and 18928. The context carries the real body size, not one set by SetListedSize.
void MemoryDisk::ReadFile(const char* path, OnFileDataFunc onData, void* user, bool, bool, int) {
    const std::string p = Key(path);
    Enter(DiskCall::ReadFile, p);
    // A reference to the stored body: a later write replaces it, never changes it.
    std::shared_ptr<const std::string> body;
    int chunk = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = nodes_.find(p);
        if (it == nodes_.end() || it->second.isDirectory) Throw(xFileNotFound, "xFileNotFound", "File not found: " + p);
        body = it->second.data;
        chunk = readChunk_;
    }
    const std::string_view data = body ? std::string_view(*body) : std::string_view();
    HTTPDataReceivedContext context;
    context.contentLength = int64_t(data.size());
    context.totalLength = int64_t(data.size());
    context.userData = user;
    for (size_t at = 0; at < data.size() && onData;) {
        const size_t n = std::min(data.size() - at, size_t(chunk));
        onData(data.data() + at, int(n), context);
        at += n;
    }
}

void MemoryDisk::WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool, bool,
                           CStr* attributes, int64_t* sent, CStr* etag, int, BackupJobConfig*) {
    const std::string p = Key(path);
    Enter(DiskCall::WriteFile, p);
    {
        // Fails early, before any byte is pulled from the data source. The lock is then released,
        // because getData is foreign code that may be slow or use the disk.
        std::lock_guard lock(mutex_);
        if (p.empty()) Throw(xFileExists, "xFileExists", "Cannot write the root");
        const auto it = nodes_.find(p);
        if (it != nodes_.end() && it->second.isDirectory)
            Throw(xFileExists, "xFileExists", "Directory already exists with same name: " + p);
        if (!ParentIsDirectory(p)) Throw(xFileNotFound, "xFileNotFound", "Parent directory not found: " + p);
    }
    std::string data;
    if (size > 0) {
        if (!getData) Throw(xFailed, "xFailed", "No data source for " + p);
        std::vector<char> buffer(64 * 1024);
        // Asks for no more than is still missing: a size of 100000 gives requests of 65536 and
        // 34464. A false return ends the loop, and bytes reported along with it are not used. A
        // size of 0 or less never calls the source and stores an empty file.
        while (int64_t(data.size()) < size) {
            const int want = int(std::min<int64_t>(size - int64_t(data.size()), int64_t(buffer.size())));
            int got = 0;
            if (!getData(buffer.data(), &got, want, user) || got <= 0) break;
            data.append(buffer.data(), size_t(std::min(got, want)));
        }
        // Thrown before the tree is touched, so an existing file keeps its old body when the
        // source runs short.
        if (int64_t(data.size()) < size) Throw(xFailed, "xFailed", "Data source ended early for " + p);
    }
    std::lock_guard lock(mutex_);
    // Checked again because the tree may have changed while the data was read without the lock.
    if (!ParentIsDirectory(p)) Throw(xFileNotFound, "xFileNotFound", "Parent directory not found: " + p);
    Node& n = nodes_[p];
    if (n.isDirectory) Throw(xFileExists, "xFileExists", "Directory already exists with same name: " + p);
    n.data = std::make_shared<const std::string>(std::move(data));
    // Has to come before Size() is read below, or sent would report the listed size and not the
    // bytes written.
    n.listedSize = -1;
    if (attributes) n.attributes = *attributes;
    n.modifiedTime = clock_->WallTime();
    if (sent) *sent = n.Size();
    // The same tag for every write, so it cannot show that a file has changed.
    if (etag) *etag = CStr("memory");
}

DirectoryEntry* MemoryDisk::GetDirectoryEntry(const char* path) {
    const std::string p = Key(path);
    Enter(DiskCall::GetDirectoryEntry, p);
    std::lock_guard lock(mutex_);
    if (p.empty()) return new DirectoryEntry("", true, 0, clock_->WallTime(), 0, rootAttributes_);
    const auto it = nodes_.find(p);
    if (it == nodes_.end()) return nullptr;
    const Node& n = it->second;
    return new DirectoryEntry(p.c_str(), n.isDirectory, n.Size(), n.modifiedTime, 0, n.attributes);
}

DirectoryList* MemoryDisk::GetDirectoryListing(const char* path, bool* found) {
    const std::string p = Key(path);
    Enter(DiskCall::GetDirectoryListing, p);
    // The unique_ptr frees the list if something below throws; release() then hands it to the
    // caller. A missing path gives an empty list, never null, so found is what tells it from an
    // empty directory.
    auto list = std::make_unique<DirectoryList>();
    std::lock_guard lock(mutex_);
    bool isDir = p.empty();
    if (!isDir) {
        const auto it = nodes_.find(p);
        isDir = it != nodes_.end() && it->second.isDirectory;
    }
    if (found) *found = isDir;
    if (!isDir) return list.release();
    for (const auto& name : Subtree(p)) {
        // Subtree returns all depths, so this keeps direct children only: for "/a" it takes "/a/x"
        // and drops "/a/x/y", whose parent is "/a/x".
        if (name == p || Parent(name) != p) continue;
        const Node& n = nodes_.at(name);
        DirectoryEntry* e = list->AddEntry(name.c_str(), n.isDirectory, n.Size(), n.modifiedTime, 0, false);
        e->attributes = n.attributes;
    }
    return list.release();
}

void MemoryDisk::SetFileAttributes(const char* path, CStr& attributes, int) {
    const std::string p = Key(path);
    Enter(DiskCall::SetFileAttributes, p);
    std::lock_guard lock(mutex_);
    if (p.empty()) {
        rootAttributes_ = attributes;
        return;
    }
    const auto it = nodes_.find(p);
    if (it == nodes_.end()) Throw(xFileNotFound, "xFileNotFound", "Entry not found: " + p);
    it->second.attributes = attributes;
}

void MemoryDisk::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool, int) {
    const std::string from = Key(source);
    const std::string to = Key(destination);
    Enter(DiskCall::CopyMovePath, from, to);
    std::lock_guard lock(mutex_);
    const auto src = nodes_.find(from);
    if (from.empty() || src == nodes_.end()) Throw(xFileNotFound, "xFileNotFound", "Source not found: " + from);
    // Without this check, a move onto the same path would store each node and then erase it, and a
    // copy into its own subtree would nest the tree in itself.
    if (to.empty() || to == from || IsBelow(to, from))
        Throw(xInvalidFilename, "xInvalidFilename", "Cannot copy or move " + from + " onto " + to);
    if (!ParentIsDirectory(to)) Throw(xFileNotFound, "xFileNotFound", "Parent directory not found: " + to);
    const auto dst = nodes_.find(to);
    if (dst != nodes_.end()) {
        if (!overwrite) Throw(xFileExists, "xFileExists", "Destination exists: " + to);
        // Unless both sides are directories, the destination goes first with everything below it.
        // Two directories are merged: "/a" with "/a/x" moved onto "/b" with "/b/y" leaves "/b",
        // "/b/x" and "/b/y".
        if (dst->second.isDirectory != src->second.isDirectory || !src->second.isDirectory) {
            for (const auto& name : Subtree(to)) nodes_.erase(name);
        }
    }
    const int64_t now = clock_->WallTime();
    for (const auto& name : Subtree(from)) {
        // Copies the node but shares the immutable body, so large files cost little. A move keeps
        // the modification times, while a copy stamps all its entries with one common time.
        Node copy = nodes_.at(name);
        if (!move) copy.modifiedTime = now;
        // Swaps the prefix and keeps the rest: from "/a" to "/b/c", the name "/a/x" becomes "/b/c"
        // plus "/x".
        nodes_[to + name.substr(from.size())] = std::move(copy);
        if (move) nodes_.erase(name);
    }
}

void MemoryDisk::Delete(const char* path, int, BackupJobConfig*) {
    const std::string p = Key(path);
    Enter(DiskCall::Delete, p);
    std::lock_guard lock(mutex_);
    if (p.empty() || nodes_.find(p) == nodes_.end()) Throw(xFileNotFound, "xFileNotFound", "Entry not found: " + p);
    for (const auto& name : Subtree(p)) nodes_.erase(name);
}

void MemoryDisk::RunArchiveCleanup(int days) {
    // The number stands in for the path, so a fault with path "30" hits only a cleanup of 30 days.
    // QuickAccessCheck does the same with its access value.
    Enter(DiskCall::RunArchiveCleanup, std::to_string(days));
    std::lock_guard lock(mutex_);
    lastArchiveDays_ = days;
}

void MemoryDisk::RunConsistencyCheck() { Enter(DiskCall::RunConsistencyCheck, {}); }

CStr MemoryDisk::GetOperationReportXML() {
    Enter(DiskCall::GetOperationReportXML, {});
    return CStr("<array><data></data></array>");
}

OperationReport* MemoryDisk::GetOperationReport(OperationReport* report) {
    Enter(DiskCall::GetOperationReport, {});
    // A report passed in comes back unchanged; a new one is made only for null.
    return report ? report : new OperationReport();
}

bool MemoryDisk::QuickAccessCheck(int access) {
    Enter(DiskCall::QuickAccessCheck, std::to_string(access));
    std::lock_guard lock(mutex_);
    return quickAccess_;
}

// Recurses to the topmost parent first, so "/a/b/c" creates "/a", then "/a/b", then itself. A
// directory already there keeps its attributes and time, while a file in the way is reset and
// becomes a directory.
void MemoryDisk::AddDirectoryLocked(const std::string& path) {
    if (path.empty()) return;
    AddDirectoryLocked(Parent(path));
    Node& n = nodes_[path];
    if (!n.isDirectory) {
        n = Node{};
        n.isDirectory = true;
        n.modifiedTime = clock_->WallTime();
    }
}

void MemoryDisk::AddDirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    AddDirectoryLocked(path);
}

void MemoryDisk::AddFile(const std::string& path, std::string data, const CStr* attributes, int64_t modifiedTime) {
    std::lock_guard lock(mutex_);
    AddDirectoryLocked(Parent(path));
    Node& n = nodes_[path];
    // Starts from a blank node, so unlike WriteFile, seeding over a file also drops its old
    // attributes when none are given.
    n = Node{};
    n.data = std::make_shared<const std::string>(std::move(data));
    if (attributes) n.attributes = *attributes;
    n.modifiedTime = modifiedTime >= 0 ? modifiedTime : clock_->WallTime();
}

void MemoryDisk::SetListedSize(const std::string& path, int64_t size) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    // A missing path or a directory is ignored without an error. A negative size brings back the
    // size of the data.
    if (it != nodes_.end() && !it->second.isDirectory) it->second.listedSize = size;
}

bool MemoryDisk::Exists(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return path.empty() || nodes_.count(path) != 0;
}

bool MemoryDisk::IsDirectory(const std::string& path) const {
    std::lock_guard lock(mutex_);
    if (path.empty()) return true;
    const auto it = nodes_.find(path);
    return it != nodes_.end() && it->second.isDirectory;
}

std::optional<std::string> MemoryDisk::FileData(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.isDirectory) return std::nullopt;
    return it->second.data ? *it->second.data : std::string();
}

std::optional<CStr> MemoryDisk::Attributes(const std::string& path) const {
    std::lock_guard lock(mutex_);
    if (path.empty()) return rootAttributes_;
    const auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.attributes;
}

std::vector<std::string> MemoryDisk::Paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, node] : nodes_) out.push_back(name);
    return out;
}

void MemoryDisk::SetReadChunk(int bytes) {
    std::lock_guard lock(mutex_);
    // At least 1, since a chunk of 0 would keep ReadFile's loop from ever advancing. A read
    // already under way keeps the chunk it started with.
    readChunk_ = std::max(1, bytes);
}

void MemoryDisk::SetQuickAccess(bool answer) {
    std::lock_guard lock(mutex_);
    quickAccess_ = answer;
}

void MemoryDisk::FailCalls(DiskCall call, KDExceptionCode code, int times, const std::string& path) {
    std::lock_guard lock(mutex_);
    // Appended at the end, so older rules are tried first. An empty path matches every path, so a
    // rule cannot single out the root.
    faults_.push_back({call, code, times, path});
}

void MemoryDisk::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void MemoryDisk::SetHook(std::function<void(DiskCall, const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

int MemoryDisk::CallCount(DiskCall call) const {
    std::lock_guard lock(mutex_);
    if (call != DiskCall::Any) {
        const auto it = counts_.find(call);
        return it == counts_.end() ? 0 : it->second;
    }
    // Enter is given a concrete kind by every caller, so Any has no counter of its own and is
    // answered by the sum.
    int total = 0;
    for (const auto& [kind, n] : counts_) total += n;
    return total;
}

std::vector<std::string> MemoryDisk::CallLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void MemoryDisk::ClearCallLog() {
    std::lock_guard lock(mutex_);
    // Log and counts are cleared under one lock so that they keep describing the same calls.
    // Faults, the hook and the last cleanup days stay.
    log_.clear();
    counts_.clear();
}

std::optional<int> MemoryDisk::LastArchiveCleanupDays() const {
    std::lock_guard lock(mutex_);
    return lastArchiveDays_;
}

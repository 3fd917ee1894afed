#pragma once
// MemoryDisk: a whole online disk in memory behind KelvorDiskAPI, for tests of
// everything that only talks to that interface (the normalising wrapper, the
// FUSE handlers and mount, the WebDAV view) without a format, a queue or a
// store underneath.
//
// Paths are kept byte for byte (an NFC and an NFD spelling are two names).
// The root "" always exists; every other entry needs an existing parent
// directory. Answers follow the format disks:
// - GetDirectoryEntry: a new heap entry, or null; "" gives a directory of
//   size 0 with the current time.
// - GetDirectoryListing: the children sorted by path (byte order), *found
//   false and an empty list for a missing path or a file.
// - CreateDirectory: an existing directory is left alone; an existing file
//   is 18 "xFileExists"; a missing parent 19 "xFileNotFound".
// - WriteFile: creates or replaces a file (attributes when given replace the
//   stored text; otherwise a new file has none and a replaced file keeps its
//   own); a directory of that name is 18; a missing parent 19; fewer bytes
//   than size announced 1 "xFailed".
// - ReadFile: hands the bytes on in pieces of at most the read chunk (an
//   empty file gives no call); a missing entry or a directory is 19. The
//   pieces point into the stored body (no copy); a write during the read
//   replaces the body and the read goes on with the old one.
// - SetFileAttributes: replaces the attribute text (the root "" has one too);
//   missing is 19.
// - CopyMovePath: a directory goes with everything below it; a missing
//   source is 19; an existing destination without overwrite is 18; with
//   overwrite the source replaces it (a directory onto a directory merges the
//   two trees, as the format disks do); the destination's parent must exist
//   (19); a directory into itself is 13 "xInvalidFilename".
// - Delete: a file, or a directory with everything below it; missing is 19.
// Modification times come from the clock given (KDClock::System() by default).
//
// Test controls: AddFile/AddDirectory/... seed and inspect the tree without
// going through the interface (no log, no faults). Every interface call is
// logged ("Name path" or "Name from to") and counted. FailCalls makes calls
// of one kind (optionally on one path) throw a code, the next N times or for
// ever; SetHook runs a function before each call (it may block or throw).
//
// Thread safety: every member may be called from any thread at once; the
// hook and the data callbacks run without the disk's lock.
// Failures: KDException as listed above, and the injected ones.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDClock.h"
#include "foundation/KDExceptionCode.h"

enum class DiskCall {
    CreateDirectory,
    ReadFile,
    WriteFile,
    GetDirectoryEntry,
    GetDirectoryListing,
    SetFileAttributes,
    CopyMovePath,
    Delete,
    RunArchiveCleanup,
    RunConsistencyCheck,
    GetOperationReportXML,
    GetOperationReport,
    QuickAccessCheck,
    Any,  // only as a fault or count selector: every kind
};

const char* DiskCallName(DiskCall call);

class MemoryDisk : public KelvorDiskAPI {
public:
    explicit MemoryDisk(std::shared_ptr<KDClock> clock = KDClock::System());
    ~MemoryDisk() override;

    // KelvorDiskAPI
    void CreateDirectory(const char* path, int logId) override;
    void ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache, int logId) override;
    void WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache, bool noTrack,
                   CStr* attributes, int64_t* sent, CStr* etag, int logId, BackupJobConfig* job) override;
    DirectoryEntry* GetDirectoryEntry(const char* path) override;
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
    void SetFileAttributes(const char* path, CStr& attributes, int logId) override;
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int logId) override;
    void Delete(const char* path, int logId, BackupJobConfig* job) override;
    void RunArchiveCleanup(int days) override;
    void RunConsistencyCheck() override;
    CStr GetOperationReportXML() override;
    OperationReport* GetOperationReport(OperationReport* report) override;
    bool QuickAccessCheck(int access) override;

    // Seeding and inspection (no log, no faults). Missing parents are created.
    void AddDirectory(const std::string& path);
    // attributes: the attribute text (name NUL value NUL ...), as CStr keeps it.
    void AddFile(const std::string& path, std::string data, const CStr* attributes = nullptr,
                 int64_t modifiedTime = -1);
    // The size entries of an existing file report from now on, in place of
    // its data's (a file too large to hold in a test); a write resets it.
    void SetListedSize(const std::string& path, int64_t size);
    bool Exists(const std::string& path) const;
    bool IsDirectory(const std::string& path) const;
    // nullopt for a missing entry or a directory.
    std::optional<std::string> FileData(const std::string& path) const;
    // The stored attribute text; nullopt when missing.
    std::optional<CStr> Attributes(const std::string& path) const;
    // Every path below the root, sorted.
    std::vector<std::string> Paths() const;

    // Pieces in which ReadFile hands data on (default 64 KiB).
    void SetReadChunk(int bytes);
    void SetQuickAccess(bool answer);

    // The next `times` calls of `call` (-1: every call from now; path empty:
    // on any path; for CopyMovePath the source) throw `code`.
    void FailCalls(DiskCall call, KDExceptionCode code, int times = -1, const std::string& path = {});
    void ClearFaults();
    // Runs before each interface call, after the call is logged and before
    // faults; may block or throw.
    void SetHook(std::function<void(DiskCall call, const std::string& path)> hook);

    int CallCount(DiskCall call) const;
    std::vector<std::string> CallLog() const;
    void ClearCallLog();
    // The argument of the last RunArchiveCleanup, or nullopt.
    std::optional<int> LastArchiveCleanupDays() const;

private:
    struct Node {
        int64_t Size() const { return listedSize >= 0 ? listedSize : data ? int64_t(data->size()) : 0; }
        bool isDirectory = false;
        // Immutable once stored and shared by copies and running reads, so a
        // read of a large file does not copy it; null for directories.
        std::shared_ptr<const std::string> data;
        CStr attributes;
        int64_t modifiedTime = 0;
        int64_t listedSize = -1;  // the size entries report; -1: the data's
    };
    struct Fault {
        DiskCall call;
        KDExceptionCode code;
        int remaining;  // -1: for ever
        std::string path;
    };

    // Logs, counts, runs the hook and throws an injected fault.
    void Enter(DiskCall call, const std::string& path, const std::string& second = {});
    static std::string Key(const char* path);
    static std::string Parent(const std::string& path);
    bool ParentIsDirectory(const std::string& path) const;  // lock held
    void AddDirectoryLocked(const std::string& path);       // lock held
    // Entries whose path is path or lies below it.
    std::vector<std::string> Subtree(const std::string& path) const;  // lock held

    std::shared_ptr<KDClock> clock_;                          // modification times
    mutable std::mutex mutex_;                                // guards everything below
    std::map<std::string, Node> nodes_;                       // by exact path; the root is implicit
    CStr rootAttributes_;                                     // the root's attribute text
    std::vector<Fault> faults_;                               // in the order given
    std::function<void(DiskCall, const std::string&)> hook_;  // may be empty
    std::vector<std::string> log_;                            // "Name path" per call
    std::map<DiskCall, int> counts_;                          // calls per kind
    std::optional<int> lastArchiveDays_;                      // RunArchiveCleanup's argument
    int readChunk_ = 64 * 1024;                               // ReadFile piece size
    bool quickAccess_ = true;                                 // QuickAccessCheck's answer
};

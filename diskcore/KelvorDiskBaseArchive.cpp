// The archive of replaced file versions: whether to archive, the names of
// archived versions, the memory that pairs a file with its "._" companion,
// trimming one file's versions and the periodic cleanup.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "foundation/KWildcard.h"

namespace {

constexpr int64_t kMebibyte = 1048576;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int kMaxRecentArchives = 11;
constexpr int kLargestBubbleSort = 99;  // longer listings go through the array sort
constexpr const char* kLastArchiveTimeKey = "lastarchivetime";

const char* FileNameOf(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The job's settings replace the disk's as a whole, and only when the job has its custom switch
// on; a null job means the disk's.
const ConfigArchiveSettings& ArchiveSettingsFor(const BucketConfig* disk, const BackupJobConfig* job) {
    if (job != nullptr && job->customArchiveConfig.value) return job->archiveConfig;
    return disk->archiveConfig;
}

bool HasLoginTicket(const BucketConfig* settings) {
    return settings->owner != nullptr && settings->owner->loginTicket.value.NotEmpty();
}

using ListingPtr = std::unique_ptr<DirectoryList, void (*)(DirectoryList*)>;

// An archived version's unarchived name and time.
struct ArchiveName {
    CStr former;       // the unarchived name, "._" kept for a resource fork
    int64_t time = 0;  // archive time
};

// Asserts that the name is an archived version's, so callers pass only files that
// PrepareArchiveListing has left in a listing.
ArchiveName ParseArchiveName(const DirectoryEntry* entry) {
    ArchiveName name;
    bool resourceFork = false;
    if (!IsArchiveFile(entry->GetFileNameFromPath(), resourceFork, name.time, &name.former))
        KD_THROW_MSG(xAssertFailed, "isArchive");
    return name;
}

// Files before directories; directories by path; files by unarchived name,
// newest version first.
int CompareArchiveEntries(const DirectoryEntry* a, const DirectoryEntry* b) {
    // TrimArchiveOfFile stops at the first directory, so it depends on files coming first.
    if (a->isDirectory != b->isDirectory) return a->isDirectory ? 1 : -1;
    if (a->isDirectory) return strcmp(a->path, b->path);
    const ArchiveName nameA = ParseArchiveName(a);
    const ArchiveName nameB = ParseArchiveName(b);
    // Versions of one file must be neighbours, because trimming and cleanup count ranks within a
    // run of equal names. A "._" companion keeps its prefix and so forms a group of its own.
    const int byName = strcmp(nameA.former, nameB.former);
    if (byName != 0) return byName;
    return nameA.time > nameB.time ? -1 : (nameA.time < nameB.time ? 1 : 0);
}

// These names only silence the debug message; such a file is still counted as foreign and keeps
// its folder alive.
bool IsQuietNonArchive(const char* name) {
    return strcmp(name, ".DS_Store") == 0 || strcmp(name, "._.DS_Store") == 0 || strcmp(name, "Thumbs.db") == 0;
}

// Drops entries without a path and files that are not archived versions,
// then sorts the rest. Answers the number of files dropped for not being
// archived versions (what the cleanup must count as kept).
int PrepareArchiveListing(DirectoryList& listing, const char* directory) {
    int foreign = 0;
    for (DirectoryEntry* entry : listing.RemovalWalk()) {
        // Entries without a path go first, because the name lookup and the sort comparison below
        // both read it. They are not counted as foreign.
        if (entry->path == nullptr) {
            if (kelvorDebugLevel > 2) ExternDebugPrint("Archive Cleanup: Null fileName in listing for %s", directory);
            listing.RemoveAndDelete(entry);
            continue;
        }
        if (entry->isDirectory) continue;
        bool resourceFork = false;
        int64_t time = 0;
        const char* name = entry->GetFileNameFromPath();
        if (IsArchiveFile(name, resourceFork, time, nullptr)) continue;
        if (kelvorDebugLevel > 2 && !IsQuietNonArchive(name))
            ExternDebugPrint("Archive Cleanup: File is not an archive: %s", entry->path);
        ++foreign;
        listing.RemoveAndDelete(entry);
    }
    // Up to 99 entries are sorted in the list itself. From 100 on the array sort runs, whose
    // comparison receives pointers to the entry pointers.
    if (listing.Count() <= kLargestBubbleSort)
        listing.SmallSort([](DirectoryEntry* a, DirectoryEntry* b) { return CompareArchiveEntries(a, b); });
    else
        listing.LargeSort([](DirectoryEntry** a, DirectoryEntry** b) { return CompareArchiveEntries(*a, *b); });
    return foreign;
}

// By whole components: "/~VersionArchiveOld/x" is a live file, not one of the archive's.
bool InsideArchive(const CStr& archivePath, const char* path) {
    // Trailing slashes are cut so that a folder configured as "/Archive/" matches the same paths
    // as "/Archive"; a lone "/" stays.
    std::string folder(archivePath.GetString(), archivePath.GetLength());
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return PathContains(folder.c_str(), path, '/');
}

}  // namespace

// Every test here can only refuse; a file is archived when none does. The cheap switches and
// limits come before the walks through the exclusion lists.
bool KelvorDiskBase::ShouldArchive(const char* path, int logId, bool isDelete, int64_t size, BackupJobConfig* job) {
    const BucketConfig* settings = runningConfiguration_;
    const CStr& archivePath = settings->archivePath.value;
    // Without this, deleting an old version during trimming or cleanup could archive that version
    // again.
    if (InsideArchive(archivePath, path)) return false;
    const ConfigArchiveSettings& archive = ArchiveSettingsFor(settings, job);
    if (isDelete ? !archive.archiveDeleted.value : !archive.archiveUpdated.value) return false;
    const int flag = settings->archiveFlag.value;
    // Bit 2 of the flag admits interactive work (logId 0) and bit 1 admits backup runs. With flag
    // 1, an interactive change gives 1 & 2 = 0 and is refused; flag 3 admits both.
    if ((logId == 0 && (flag & 2) == 0) || (logId != 0 && (flag & 1) == 0)) return false;
    const int64_t maxSize = archive.maxArchiveSize.value;
    // The limit is in MiB, and zero or less means none. With 10, a file of 10485760 bytes is still
    // archived and one of 10485761 is not.
    if (maxSize > 0 && size > maxSize * kMebibyte) return false;
    const char* name = FileNameOf(path);
    if (strcmp(name, ".DS_Store") == 0 || strcmp(name, "._.DS_Store") == 0) return false;
    if (ShouldArchiveExcludeFolder(path)) return false;
    if (ShouldArchiveExcludeType(path)) return false;
    return true;
}

// Patterns are tried against the last path component only, so a folder's name never excludes the
// files in it here.
bool KelvorDiskBase::ShouldArchiveExcludeType(const char* path) {
    const ConfigArchiveSettings& archive = runningConfiguration_->archiveConfig;
    if (!archive.enableExcludeTypes.value) return false;
    const char* name = FileNameOf(path);
    const KelvorStringArray& patterns = archive.archiveExcludeTypes.strings;
    for (int i = 0; i < patterns.Count(); ++i)
        if (MatchWildcard(*patterns.GetAt(i), name, false, true)) return true;
    return false;
}

bool KelvorDiskBase::ShouldArchiveExcludeFolder(const char* path) {
    const ConfigArchiveSettings& archive = runningConfiguration_->archiveConfig;
    if (!archive.enableExcludeFolders.value) return false;
    const KelvorStringArray& folders = archive.archiveExcludeFolders.strings;
    for (int i = 0; i < folders.Count(); ++i)
        if (PathContains(*folders.GetAt(i), path, '/')) return true;
    return false;
}

// The first size that qualifies is 1048576 bytes. The setting must be on and the configuration's
// owner must hold a login ticket; without an owner the answer is false.
bool KelvorDiskBase::ShouldUpdate(const char*, int64_t size) {
    return size > 1048575 && runningConfiguration_->deltaUpdates.value && HasLoginTicket(runningConfiguration_);
}

// Same conditions as ShouldUpdate with its own switch, starting at 5242880 bytes.
bool KelvorDiskBase::ShouldResume(const char*, int64_t size) {
    return size > 5242879 && runningConfiguration_->uploadResume.value && HasLoginTicket(runningConfiguration_);
}

// The result points into either path or buffer, so both must outlive its use. "/d/._a" yields
// "/d/a" with isResourceFork true; "/d/a" comes back unchanged and leaves buffer untouched.
const char* KelvorDiskBase::GetArchivePathHelper(const char* path, CStr& buffer, bool& isResourceFork) {
    const char* name = FileNameOf(path);
    isResourceFork = name[0] == '.' && name[1] == '_';
    if (!isResourceFork) return path;
    buffer.Empty();
    // Copies everything up to and including the last '/', after which the name is added without
    // its first two characters.
    buffer.CoreAddChars(path, unsigned(name - path));
    buffer += name + 2;
    return buffer;
}

// Builds the archived name below the archive folder and lets a file and its "._" companion share
// one archive time. If "/d/a.txt" was archived at 1700000000 and "/d/._a.txt" follows three
// seconds later, the companion becomes "/d/._ARCHIVE1700000000-a.txt" under the archive folder.
bool KelvorDiskBase::GetFileArchivePath(const char* path, int64_t modifiedTime, bool& paired, CStr& archivePath,
                                        int64_t& archiveTime) {
    const CStr& root = runningConfiguration_->archivePath.value;
    if (root.IsEmpty() || root[0] != '/') return false;
    CStr buffer;
    bool isResourceFork = false;
    const CStr base = GetArchivePathHelper(path, buffer, isResourceFork);
    archiveTime = int64_t(clock_->WallTime());
    paired = false;
    // Records run from newest to oldest, so the latest matching one decides.
    for (_RecentArchiveFile* record : recentArchives_.Walk()) {
        if (strcmp(record->path, base) != 0) continue;
        // A record of the same kind matters only if it holds the same version. A modification time
        // of 0 never counts as a match, and a different version lets the search go on to older
        // records.
        if (record->isResourceFork == isResourceFork) {
            if (record->modifiedTime == modifiedTime && modifiedTime != 0) {
                archiveTime = 0;  // this very version was archived a moment ago
                break;
            }
            continue;
        }
        // A partner's time is handed out once. If the record is already paired, this file keeps
        // the current time and starts a new pair.
        if (!record->paired) {
            archiveTime = record->archiveTime;
            record->paired = true;
            paired = true;
        }
        break;
    }
    if (archiveTime == 0) return false;
    archivePath = root;
    archivePath += base;
    const int slash = archivePath.ReverseFind('/');
    CStr name;
    // The name has to be copied out before the truncation removes it from the path.
    archivePath.GetRight(archivePath.GetLength() - unsigned(slash + 1), name);
    archivePath.TruncateAt(unsigned(slash + 1));
    if (isResourceFork) archivePath += "._";
    // Padding to ten digits keeps the time field at an even width for smaller values.
    archivePath.AppendFormat("ARCHIVE%010lld-", static_cast<long long>(archiveTime));
    archivePath += name;
    return true;
}

void KelvorDiskBase::AddRecentArchive(const char* path, int64_t modifiedTime, int64_t archiveTime, bool paired) {
    CStr buffer;
    bool isResourceFork = false;
    const char* base = GetArchivePathHelper(path, buffer, isResourceFork);
    // The lock covers the count, the choice of record and the insertion, so concurrent calls
    // cannot push the list past its limit.
    KelvorScopedLock guard(recentArchives_);
    // Once 11 records exist, the oldest, which is last because new ones go to the front, is
    // reused. That is why every field is set again below.
    _RecentArchiveFile* record =
        recentArchives_.Count() < kMaxRecentArchives ? recentArchivePool_.Get() : recentArchives_.RemoveLast();
    record->path = base;
    record->isResourceFork = isResourceFork;
    record->archiveTime = archiveTime;
    record->modifiedTime = modifiedTime;
    record->paired = paired;
    recentArchives_.PutFront(record);
}

// Keeps the newest versions of the one file that archivedPath belongs to. With a limit of 3 and
// five versions, ranks 1 to 3 stay and ranks 4 and 5 are deleted. A limit of zero or less keeps
// them all.
void KelvorDiskBase::TrimArchiveOfFile(const char* archivedPath, int logId, BackupJobConfig* job) {
    const int limit = ArchiveSettingsFor(runningConfiguration_, job).maxArchiveCount.value;
    if (limit <= 0) return;
    const CStr directory = GetBucketParentDirectory(archivedPath, false);
    const CStr target = ArchiveFilenameToOriginalFilename(FileNameOf(archivedPath));
    ListingPtr listing(GetDirectoryListing(directory, nullptr), DeleteDirectoryList);
    PrepareArchiveListing(*listing, directory);
    int rank = 0;
    for (DirectoryEntry* entry : listing->Walk()) {
        if (entry->isDirectory) break;
        const ArchiveName name = ParseArchiveName(entry);
        if (strcmp(name.former, target) != 0) {
            // The sort puts all versions of a name together, so the first other name after a match
            // ends the work.
            if (rank > 0) break;  // past the group
            continue;
        }
        if (++rank <= limit) continue;
        if (kelvorDebugLevel > 4) ExternDebugPrint("  deleting archive %s", name.former.GetString());
        DeleteFile(entry, logId, nullptr);
    }
}

// Works depth first and returns how many entries stay, which tells the caller whether the folder
// may go. The operation must not be null.
int KelvorDiskBase::CleanupArchiveDirectory(const char* path, int64_t cutoff, ActiveOperation* operation, int logId) {
    const int minCount = runningConfiguration_->archiveCleanupConfig.minArchiveCount.value;
    const int maxCount = runningConfiguration_->archiveConfig.maxArchiveCount.value;
    ListingPtr listing(GetDirectoryListing(path, nullptr), DeleteDirectoryList);
    // Whatever is not an archived version belongs to a user and stays.
    int kept = PrepareArchiveListing(*listing, path);
    CStr group;
    int rank = 0;
    for (DirectoryEntry* entry : listing->Walk()) {
        // Cancellation is checked before each entry and leaves by exception; versions deleted up
        // to then stay deleted.
        if (operation->cancelled) KD_THROW_MSG(xOperationAborted, "");
        if (entry->isDirectory) {
            const int below = CleanupArchiveDirectory(entry->path, cutoff, operation, logId);
            if (below == 0) DeleteEmptyArchiveDirectory(entry, logId);
            // If the folder was kept after all because something arrived, the sum does not show
            // it, but the parent's own removal lists its content again and finds the folder there.
            kept += below;
            continue;
        }
        const ArchiveName name = ParseArchiveName(entry);
        // A rank of 0 marks the first file, when no group has been set yet.
        if (rank == 0 || strcmp(name.former, group) != 0) {
            group = name.former;
            rank = 0;
        }
        ++rank;
        // Age deletes only beyond the minimum count, while the maximum count applies at any age.
        // With a minimum of 2 and a maximum of 5, expired versions of rank 1 and 2 stay, an
        // expired one of rank 3 goes, and rank 6 goes even when new.
        if ((name.time < cutoff && rank > minCount) || (maxCount > 0 && rank > maxCount)) {
            if (kelvorDebugLevel > 4) ExternDebugPrint("  deleting expired archive: %s", entry->path);
            DeleteFile(entry, logId, nullptr);
        } else {
            ++kept;
        }
    }
    return kept;
}

// Lists the folder again because the count that led here may be out of date.
void KelvorDiskBase::DeleteEmptyArchiveDirectory(DirectoryEntry* entry, int logId) {
    bool found = false;
    ListingPtr listing(GetDirectoryListing(entry->path, &found), DeleteDirectoryList);
    if (!found || listing->Count() != 0) return;  // something arrived meanwhile
    // The folder's own cached listing goes before the bucket is changed, its entry in the parent
    // only afterwards. If the network call throws, the parent still shows the folder.
    directoryCache_->DeleteCachedDirectory(entry->path);
    NetworkDeleteEmptyDirectory(entry, logId);
    directoryCache_->DeleteCachedDirectoryEntry(entry->GetDirectoryFromPath(), entry->GetFileNameFromPath());
}

void KelvorDiskBase::RunArchiveCleanup(int days) {
    // -1 takes the configured duration; if that is negative too, or another negative number is
    // passed, no cleanup runs.
    if (days == -1) days = runningConfiguration_->archiveCleanupConfig.archiveDuration.value;
    if (days < 0) return;
    const CStr label = CStr::FormatStatic("Online Disk: %s", runningConfiguration_->GetDisplayName().GetString());
    // Being in the active list lets CancelActiveOperation and Shutdown reach a long cleanup.
    ActiveOperation operation(&activeOperations_, ArchiveCleanup, label, clock_.get());
    const int64_t now = int64_t(clock_->WallTime());
    // For 30 days and a current time of 1700000000 the cutoff is 1700000000 - 2592000 =
    // 1697408000. With 0 days it is the current time, so only the minimum count protects older
    // versions.
    const int64_t cutoff = now - int64_t(days) * kSecondsPerDay;
    const CStr root = runningConfiguration_->archivePath.value;
    CleanupArchiveDirectory(root, cutoff, &operation, 0);
    // Reached only when the whole walk succeeded; a cancelled or failed cleanup leaves the
    // previous time in place. The time stored is that of the start.
    UpdateArchiveCleanupTime(now);
}

// A missing, unreadable or malformed value gives 0, the same as if no cleanup had ever run, and no
// database exception reaches the caller.
int64_t KelvorDiskBase::GetLastArchiveCleanupTime() {
    CStr text;
    try {
        if (!cacheDB_.GetKeyValue(kLastArchiveTimeKey, text)) return 0;
    } catch (KDException& e) {
        if (kelvorDebugLevel > 2) PrintException(etError, e, "Failed to read archive cleanup timestamp");
        return 0;
    }
    // strtoll reports overflow through errno but does not reset it, so an older error has to be
    // cleared first.
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    // Refuses overflow, text without digits, trailing characters such as in "12x", and negative
    // times.
    if (errno != 0 || end == text.GetString() || *end != '\0' || value < 0) {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Unreadable archive cleanup timestamp: %s", text.GetString());
        return 0;
    }
    return int64_t(value);
}

// A failed write is only logged, so it does not turn a finished cleanup into a failure.
void KelvorDiskBase::UpdateArchiveCleanupTime(int64_t time) {
    try {
        cacheDB_.AddUpdateKeyValue(kLastArchiveTimeKey,
                                   CStr::FormatStatic("%lld", static_cast<long long>(time)).GetString());
    } catch (KDException& e) {
        if (kelvorDebugLevel > 2) PrintException(etError, e, "Failed to write archive cleanup timestamp");
    }
}

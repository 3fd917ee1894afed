#pragma once
// KelvorDiskAdv: the disk class of the advanced format (see README.md for
// the objects and their names). Every file and directory has a marker and one
// pointer object named by its parent's marker, so a directory lists with one
// prefix query ("ROOT/" at the root) and a subtree moves by one pointer
// rewrite. A directory's version is the ETag of its pointer object; every
// pointer holds 16 fresh random bytes, so each rewrite gives a new one.
//
// The name layer (AdvMarker, AdvObjectName, AdvAttributes, AdvNameCipher,
// AdvEntryNames) is called here with the disk's clock, key set and entry
// look-up. The class is provider-free: SetInitialConfiguration and
// GetMetadataPrefix come with the provider classes (KelvorDiskS3.h,
// KelvorDiskOV.h, KelvorDiskAdvProviders.h).
//
// A disk without write access ("bucketAccess" without its write bit) changes
// nothing on the bucket while it reads: a missing pointer is not rewritten
// (the directory lists as missing) and duplicate names are resolved in the
// returned listing only.
//
// Ownership: entries and lists returned are the caller's; everything else is
// the disk core's. Thread safety: as KelvorDiskBase; the name operations keep
// no state and run on any thread at once.
// Failures: KDException. Listing: 37 when cancelled; a single unreadable
// object name is dropped with the warning "Invalid filename found: %s".
//
// The consistency check (KelvorDiskAdvCheck*.cpp) lists the whole folder
// once into the scratch ConsistencyDB ("consistency.db" in the cache folder),
// asks it seven questions and repairs each answer. It never repairs objects
// modified less than a minute before it began (another machine or a queue
// may be between a content upload and its pointer), nor anything on a disk
// without write access: those findings are counted as errors. Every repair
// writes the new pointer before it deletes the old one.
//
// Backup vaults (KelvorDiskAdvVault*.cpp) live in the same bucket under
// "BACKUPS/" (names in BackupUtil.h). The block backup engine's vault thread
// and chunk pool call them at once; each call has its own operation and
// nothing here locks. Database parts are stored exactly as the engine hands
// them over: on a disk with an encryption key they carry the crypt headers
// but not a cipher, as every stored vault does (the engine only compresses).

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "diskcore/KelvorDiskBulk.h"
#include "diskformats/AdvEntryNames.h"
#include "diskformats/AdvMarker.h"
#include "diskformats/AdvObjectName.h"
#include "diskformats/GarbageCollectionHelper.h"
#include "diskformats/IConverterDestination.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KelvorArray.h"
#include "network/StorageListing.h"

class ActiveOperation;
class AdvNameCipher;
class BackupJobConfig;
class BaseStorageRequest;
class ConsistencyDB;
class ConsistencyList;
struct ConsistencyObject;
class DirectoryEntry;
class DirectoryList;
class KelvorDiskAdv;
class ServerSideSettings;
struct HTTPDataReceivedContext;

// The context of one listing's callback.
struct GetObjectDataAdv {
    DirectoryList* list = nullptr;          // being filled; the listing's
    KelvorDiskAdv* disk = nullptr;          // the listed disk
    CStr path;                              // the listed directory ("" for the root)
    ActiveOperation* operation = nullptr;   // the listing's; its cancel flag ends the listing
    const AdvNameCipher* cipher = nullptr;  // file-name cipher; null when names are plain
};

// The context of one consistency check: its listing callback and its repairs.
struct ConUserData {
    ConsistencyDB* database = nullptr;      // the check's scratch database
    int* errors = nullptr;                  // unreadable names, failed and withheld repairs
    int* fixed = nullptr;                   // repairs done
    KelvorDiskAdv* disk = nullptr;          // the checked disk
    ActiveOperation* operation = nullptr;   // cancelled by a user or by a fatal error
    const AdvNameCipher* cipher = nullptr;  // file-name cipher; null when names are plain
    int64_t settledBefore = 0;              // objects modified later (seconds) are left alone
    bool canRepair = false;                 // the disk has write access
    bool sawRoot = false;                   // "0.dir" was listed
    std::set<std::string> written;          // pointers the listing rewrote; not recorded twice
    std::unique_ptr<KDException> fatal;     // what stopped the listing, null for none or a cancel
};

class KelvorDiskAdv : public KelvorDiskBulk, public IConverterDestination {
public:
    // clock (markers, start times, the caches) and onlineCheck as KelvorDiskBase's.
    explicit KelvorDiskAdv(std::shared_ptr<KDClock> clock = KDClock::System(),
                           KelvorOnlineCheck* onlineCheck = nullptr);
    ~KelvorDiskAdv() override;

    // --- overrides, in slot order
    // A directory pointer under the parent's marker (the writing side).
    void CreateDirectory(const char* path, int logId) override;
    // Rewrites the entry's pointer with the new attribute text; the same text
    // writes nothing. Holds the path's directory lock, so a flush of the
    // folder comes before or after the swap, never inside it.
    void SetFileAttributes(const char* path, CStr& attributes, int logId) override;
    using KelvorDiskBase::RunConsistencyCheck;
    // Checks and repairs the whole disk under an operation "ChkDsk". A
    // cancel returns quietly with the counts so far and no repair; a fatal
    // failure while recording (an attribute field that cannot be repaired,
    // a failing insert) is 72 "xConsistencyCheck" with the cause inside; a
    // failure of the database, the listing or a question passes on.
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override;
    // The directory's pointers under its marker; null when the directory does
    // not exist (or its parent does not). etag in: the version the caller
    // knows (empty: none); out: the listing's. dirty is set when this call
    // changed the bucket (pointer made anew, duplicate names resolved).
    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override;
    // checkObject true: version against the pointer's ETag ("0.dir" for the
    // root), modifiedTime (may be null) receives its time; false: version
    // against the entry's marker in the cached listing. A path that is not
    // found is a change with version untouched. On a change version takes
    // the current value.
    bool CheckPathModified(const char* path, bool checkObject, CStr& version, int64_t* modifiedTime) override;
    // Copy-on-write upload: new content under a new marker, new pointer, old
    // pointer removed, old content archived or deleted. etag receives the new marker.
    void NetworkWriteFile(const char* path, int64_t size, CStr* attributes, GetFileDataFunc getData, void* user,
                          ActiveOperation* operation, int64_t& sent, CStr& etag, int logId,
                          BackupJobConfig* job) override;
    void NetworkDeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) override;
    void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logId) override;
    void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                  ActiveOperation* operation, int logId) override;
    void NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                             int logId) override;
    // Reads "0.key" with the disk's "encryptionKey" and loads its keys.
    void SetupKeyManager() override;
    // Block 0 of the path's marker; etag receives the marker. 19 "File not
    // found: %s" when the path does not exist.
    CStr GetObjectNameForReadFile(const char* path, CStr& etag) override;
    void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                      bool move, int logId) override;

    // --- added, in slot order
    // Takes over a file of another layout (the converter); an existing path is left alone.
    void ImportFile(DirectoryEntry* entry, const char* sourceObjectName, BaseStorageRequest* sourceRequest) override;
    // Rewrites the directory's pointer ("0.dir" for the root); etag receives
    // its new ETag. A directory that no longer exists has its cached listing
    // dropped and nothing is written.
    void FlushDirtyDirectory(const char* path, CStr& etag) override;

    // --- backup vaults, in slot order (KelvorDiskAdvVault*.cpp)
    // Failures of storage and plus-server requests are logged (where said)
    // and thrown on; only unparsable listed names (skipped with a debug
    // line), a journal that cannot be deleted with its database and a failed
    // server-side GCStart (client-side fall-back) are absorbed.
    // Every vault in "BACKUPS/NAMES/".
    BackupVaultList* GetBackupVaultList() override;
    // Parts merged, first-appearance order, journal flags set.
    BackupDatabaseList* GetBackupDatabases(const char* vault) override;
    BackupGCJournalList* GetBackupGCJournals(const char* vault) override;
    // Parts 0 to count-1 of the database's part count; 134 "Could not find
    // backup vault database object" when the database has none.
    void ReadBackupDatabase(const char* vault, int backupId, BackupDatabaseType type, OnFileDataFunc onData, void* user,
                            int logId) override;
    // Parts of at most kMaxBackupDatabasePart bytes (at least one); 37 when
    // cancelled before the last part ended. Answers the bytes written.
    int64_t WriteBackupDatabase(const char* vault, int backupId, int baseBackupId, BackupDatabaseType type,
                                int64_t size, GetFileDataFunc getData, void* user, int logId) override;
    void ReadChunkFile(const char* vault, int64_t chunkId, OnFileDataFunc onData, void* user, int logId) override;
    void WriteChunkFile(const char* vault, int64_t chunkId, int64_t size, GetFileDataFunc getData, void* user,
                        int logId) override;
    void DeleteChunkFile(const char* vault, int64_t chunkId, int logId) override;
    // The new name object first; then, with all three old values, the old one.
    void WriteBackupInfo(const char* vault, const char* configGUID, const char* machineId, const char* computerName,
                         int64_t timeStamp, const char* oldConfigGUID, const char* oldMachineId,
                         const char* oldComputerName) override;
    // Databases, chunks 500 at a time, then the name object, under a listed "DeleteVault".
    void DeleteEntireBackup(const char* vault, int logId) override;
    void DeleteBackupDatabase(const char* vault, int backupId, int logId) override;
    ChunkFileList* GetChunkFileList(const char* vault, uint64_t maxCount) override;
    std::set<int64_t> CheckStorageForChunks(const char* vault, std::set<int64_t> chunkIds) override;
    CStr GCStart(const char* vault, int logId) override;
    void GCCreateChunk(const char* vault, int64_t chunkId, int logId) override;
    bool GCDownloadAndRepackChunk(const char* vault, const char* session, int64_t chunkId, CStr& instructions,
                                  int logId) override;
    void GCUploadChunk(const char* vault, const char* session, int64_t chunkId, int logId) override;
    // session: the id GCStart answered.
    void GCComplete(const char* session, int logId) override;
    bool CanRunValidation() override;

    // --- backup-vault helpers
    static constexpr int64_t kMaxBackupDatabasePart = 5368709120LL;  // 5 GiB
    static constexpr uint64_t kChunkDeleteBatch = 500;
    // 13 "Invalid backup name: %s" without '/' or with fewer than four fields.
    static BackupVaultInfo* ParseBlockBackupName(const char* objectName);
    // 13 "Invalid chunk file: %s" without '/' or without a number after it.
    static ChunkFileInfo* ParseChunkFileName(const char* vault, const char* objectName, int64_t size);
    // The vault's name object, or null.
    BackupVaultInfo* GetBackupVaultInfo(const char* vault);
    // The database's part count, 0 when there is none.
    int GetBackupDatabaseBlockCount(const char* vault, int backupId);
    // One part (steps P1 to P4); answers the bytes written.
    int64_t WriteBackupDatabaseHelper(const char* vault, int backupId, int baseBackupId, BackupDatabaseType type,
                                      int64_t partSize, GetFileDataFunc getData, int part, void* user,
                                      ActiveOperation* operation);
    static void OnChunkFileDataRead(const char* data, int length, const HTTPDataReceivedContext& context);
    static bool OnChunkFileDataWrite(char* buffer, int* length, int maximum, void* context);
    // The options document of "serversidegc" and "chunkvalidation"; null: the process's.
    void SetServerSideSettings(ServerSideSettings* settings) { serverSideSettings_ = settings; }
    // Replaces the client-side collector (the engine's, or a test's).
    void SetGarbageCollector(std::unique_ptr<GarbageCollectionHelper> collector) {
        garbageCollector_ = std::move(collector);
    }
    GarbageCollectionHelper& GarbageCollector() { return *garbageCollector_; }

    // --- names: the name layer with this disk's clock, keys and entries
    // A new marker dated by the disk's clock.
    void CreateMarker(char (&buffer)[kMarkerBufferSize]);
    // The pointer object name; name is plain and encrypted here when the key
    // set encrypts file names.
    CStr GetObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory, int64_t size,
                       int32_t blockSize, const CStr& attributes);
    // "0.dir" for the root; 85 "Missing parent directory for: %s", 86
    // "Missing marker for: %s".
    CStr GetObjectNameFromEntry(const DirectoryEntry& entry);
    // "" gives "ROOT"; false when the path does not exist; 86 for an entry without marker.
    bool GetMarkerForPath(const char* path, CStr& marker);
    // "FILES/<marker>/<n>"; 122 for a null marker.
    static CStr GetObjectNameForFile(const char* marker, int n);
    // Decrypts a stored name in place (nothing when names are plain); 13 for
    // a name that is not Base64 of whole blocks.
    void DecryptFilename(char* buffer, const char* marker);
    // The file-name cipher of the current keys; null when names are plain.
    std::unique_ptr<AdvNameCipher> NameCipher() const;
    // The disk core's GetDirectoryEntry as the name layer's look-up.
    AdvEntryLookup EntryLookup();

    // --- listing
    // The storage request's callback; context is a GetObjectDataAdv. 37 when
    // the listing's operation is cancelled.
    static bool OnFoundObjectAdv(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                 const char* etag, void* context);
    // One listed object as an entry of context's list; an unreadable name is
    // dropped with the warning "Invalid filename found: %s".
    void AddObjectToDirectoryList(const char* name, int64_t size, int64_t modifiedTime, const char* etag,
                                  GetObjectDataAdv& context);
    // Renames all but the newest of each group of equal names (path-m.ext);
    // true when any entry took a new name. With write access the renamed
    // entries' pointers are rewritten on the bucket, else only the list changes.
    bool CheckDuplicateDirectoryEntries(DirectoryList* list);
    // Path (bytes), then modification time (difference cut to 32 bits), then marker.
    static int CompareDirectoryEntries(const DirectoryEntry* a, const DirectoryEntry* b);
    // Every pointer under parentMarker as an entry below path, as stored:
    // equal names are left as they are. Cancelled with operation (37).
    std::unique_ptr<DirectoryList> ListPointerObjects(const char* path, const CStr& parentMarker,
                                                      const AdvNameCipher* cipher, ActiveOperation& operation);

    // --- consistency check (KelvorDiskAdvCheck.cpp, KelvorDiskAdvCheckRepair.cpp)
    // The check's listing callback; context is a ConUserData. False stops the listing.
    static bool OnConsistencyObject(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                    const char* etag, void* context);
    // Records one listed object, repairing its attribute field when needed.
    // An unreadable name is counted as an error (true); a fatal failure is
    // kept in check.fatal and cancels the operation (false).
    bool AddConsistencyObject(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                              const char* etag, ConUserData& check);
    // "BACKUPS/<vault>/CHUNKS/<number>": vault points into buffer. 13
    // "Invalid Chunk Filename: %s" without a vault or a decimal number.
    static void ParseChunkObjectName(const char* name, AdvNameWorkBuffer& buffer, const char*& vault, int64_t& number);
    // The repairs, each on its question's answer, in the order they run.
    void FixMissingParents(ConsistencyList& list, ConUserData& check);
    void FixDoublyLinkedFiles(ConsistencyList& list, ConUserData& check);
    // One run of rows of one marker, newest first: one pointer stays.
    void FixDoublyLinkedGroup(ConsistencyObject* first, ConsistencyObject* end, ConUserData& check);
    void FixUnlinkedFiles(ConsistencyList& list, ConUserData& check);
    void FixHangingPointers(ConsistencyList& list, ConUserData& check);
    void FixFileSizeMismatches(ConsistencyList& list, ConUserData& check);
    void FixDuplicateDirectoryEntries(ConsistencyList& list, ConUserData& check);
    void FixEmptyFilenames(ConsistencyList& list, ConUserData& check);

    // --- writing helpers
    // Keeps the file's content as an archived version; true when archived.
    bool ArchiveFile(DirectoryEntry* entry, int logId, BackupJobConfig* job);
    // Gives a file or directory a new path; etag receives the new pointer's ETag.
    void RenameFile(DirectoryEntry* entry, const char* newPath, CStr& etag);
    // Deletes the pointers of path's name that the cached listing does not
    // show and whose size and md5 are the given ones (a cut-off attempt of
    // the same write), with their content unless another pointer of the
    // listing names it. Lists the parent from the bucket once; a disk
    // without write access changes nothing. 37 when cancelled.
    void RemoveInterruptedWriteLeftovers(const char* path, int64_t size, const char* md5) override;

    // --- keys
    // Re-saves "0.key" under newPassword and loads it.
    void SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                           const KelvorArray<CStr, KNullMutex>* decryptionKeys);

protected:
    // The duplicate check of a listing of the directory with parentMarker,
    // pointer names built with cipher (null: plain names).
    bool CheckDuplicateDirectoryEntries(DirectoryList* list, const CStr& parentMarker, const AdvNameCipher* cipher);
    // The check's pointer rewrite: newName written, then the row's old object
    // deleted (when the name changed); the row takes the new name.
    void ReplacePointerObject(ConsistencyObject& row, const CStr& newName);
    // Reading may change the bucket (missing pointers, duplicate names) only with write access.
    bool CanWriteBucket() { return QuickAccessCheck(daWrite); }

private:
    // The version a write replaces, as the cached listing knows it; all empty for a new file.
    struct ReplacedVersion {
        CStr content;     // its content object
        CStr pointer;     // its pointer object
        CStr attributes;  // its attribute text
        CStr marker;      // its marker
        int64_t size = 0;
    };

    // The steps of NetworkWriteFile, in order.
    // The path's current version; 13 "xFileExists" when a directory has the name.
    ReplacedVersion FindReplacedVersion(const char* path);
    // Throws as naming the new pointer would, before any byte goes.
    void CheckNewPointerName(const char* path, int64_t size, const CStr& attributes);
    // After the upload: what the listing holds now (another writer may have
    // replaced or removed the file); old takes its names. Null for none, for
    // a directory and when the look-up fails.
    std::unique_ptr<DirectoryEntry> RecheckReplacedVersion(const char* path, ReplacedVersion& old);
    // The pointer of entry; on failure newContent is deleted and the failure passes on.
    void WriteNewPointer(const DirectoryEntry& entry, const CStr& newContent);
    // Deletes the replaced pointer, once more after a failure; the second failure passes on.
    void RemoveOldPointer(const char* path, const CStr& oldPointer);
    // Archives toArchive (null: none) or else deletes oldContent; failures only logged.
    void RetireOldContent(const char* path, const CStr& oldContent, DirectoryEntry* toArchive, int logId,
                          BackupJobConfig* job);
    // The written entry into its parent's cached listing; failures only logged.
    void CacheWrittenEntry(const char* path, DirectoryEntry& entry);

    // A server-side option ("1" when the document lacks it), with the service's proxy.
    bool ServerSideOptionOn(const char* name);

    std::unique_ptr<GarbageCollectionHelper> garbageCollector_ =
        std::make_unique<GarbageCollectionHelper>();    // client-side collector
    ServerSideSettings* serverSideSettings_ = nullptr;  // options; null: the process's
};

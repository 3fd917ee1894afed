// Backup vaults on the advanced disk: the listings of vault names,
// databases, journals and chunks, and the parsing of their object names.
// A listed name that does not parse is skipped, so one foreign object in
// "BACKUPS/" never hides a vault from the engine.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "network/BackupUtil.h"
#include "network/BaseStorageRequest.h"

namespace {

// Turns flat object listings into the vault, database, journal and chunk lists of the backup
// engine. A public method first checks the vault name if it takes one, then collects the objects
// under a prefix into a vector, and parses each name into a record. Parsers report a bad name by
// throwing, and the loops around them catch that and move on, while errors from the listing itself
// reach the caller. Lists are held by an owning pointer while they are filled and are released to
// the caller at the end.
constexpr char kNamesPrefix[] = "BACKUPS/NAMES/";

bool CollectObject(FoundObjectType type, const char* name, int64_t size, int64_t, const char*, void* out) {
    // Entries of other types, such as common prefixes, are dropped here, so the callers never try
    // to parse them.
    if (type == fotObject) static_cast<std::vector<VaultObject>*>(out)->push_back({name, size});
    return true;
}

// Splits text at sep into at most maxFields fields (empty ones count); the last takes the rest.
std::vector<std::string> SplitFields(const char* text, char sep, size_t maxFields) {
    std::vector<std::string> fields;
    const char* at = text;
    for (;;) {
        // Once only one field is left to fill, the search stops and the rest is taken whole. With
        // a limit of 3, "a.b.c.d" gives "a", "b" and "c.d".
        const char* next = (fields.size() + 1 < maxFields) ? strchr(at, sep) : nullptr;
        if (next == nullptr) {
            fields.emplace_back(at);
            return fields;
        }
        fields.emplace_back(at, size_t(next - at));
        at = next + 1;
    }
}

// Decimal int64 of the whole text; false for anything else.
bool ParseInt64(const char* text, int64_t& value) {
    if (text == nullptr || *text == '\0') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(text, &end, 10);
    // Three failures are told apart from a number: out of range, as with 9223372036854775808, no
    // digits at all, and trailing text, as in "42.tmp". The output value is left untouched then.
    if (errno != 0 || end == text || *end != '\0') return false;
    value = parsed;
    return true;
}

}  // namespace

std::vector<VaultObject> ListVaultObjects(BaseStorageRequest& storage, const char* prefix, int maxCount) {
    std::vector<VaultObject> objects;
    storage.GetObjectListCB(prefix, CollectObject, &objects, nullptr, maxCount, nullptr);
    return objects;
}

CStr CheckedVaultName(const char* vault) {
    if (vault == nullptr || vault[0] == '\0' || strchr(vault, '/') != nullptr)
        KD_THROW(xInvalidFilename, "Invalid backup vault: %s", vault ? vault : "(null)");
    return CStr(vault);
}

BackupVaultInfo* KelvorDiskAdv::ParseBlockBackupName(const char* objectName) {
    const char* slash = objectName ? strrchr(objectName, '/') : nullptr;
    if (slash == nullptr) KD_THROW(xInvalidFilename, "Invalid backup name: %s", objectName ? objectName : "(null)");
    // The limit of 6 keeps the timestamp in a field of its own: anything after the fifth dot stays
    // in the sixth field, which is not read.
    const std::vector<std::string> fields = SplitFields(slash + 1, '.', 6);
    if (fields.size() < 4) KD_THROW(xInvalidFilename, "Invalid backup name: %s", objectName);
    auto info = std::make_unique<BackupVaultInfo>();
    info->vaultGUID = fields[0].c_str();
    info->configGUID = fields[1].c_str();
    info->machineId = fields[2].c_str();
    info->computerName = Base64DecodeStr(fields[3].c_str());
    // The timestamp is optional. A name with four fields is accepted and keeps the record's
    // initial value, but a fifth field that is present must be a number.
    if (fields.size() >= 5 && !ParseInt64(fields[4].c_str(), info->timeStamp))
        KD_THROW(xInvalidFilename, "Invalid backup name: %s", objectName);
    return info.release();
}

ChunkFileInfo* KelvorDiskAdv::ParseChunkFileName(const char* vault, const char* objectName, int64_t size) {
    const char* slash = objectName ? strrchr(objectName, '/') : nullptr;
    int64_t id = 0;
    // The id is whatever follows the last slash, so "BACKUPS/v/CHUNKS/42" gives 42, and a name
    // that ends in a slash is refused.
    if (slash == nullptr || !ParseInt64(slash + 1, id))
        KD_THROW(xInvalidFilename, "Invalid chunk file: %s", objectName ? objectName : "(null)");
    auto info = std::make_unique<ChunkFileInfo>();
    info->vaultGUID = vault ? vault : "";
    info->chunkId = id;
    info->size = size;
    return info.release();
}

BackupVaultList* KelvorDiskAdv::GetBackupVaultList() {
    auto list = NewVaultList<BackupVaultList>();
    for (const VaultObject& object : ListVaultObjects(*storageRequest_, kNamesPrefix, 0)) {
        try {
            list->PutRear(ParseBlockBackupName(object.name.c_str()));
        } catch (KDException& e) {
            if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Failed to parse backup name");
        }
    }
    return list.release();
}

BackupVaultInfo* KelvorDiskAdv::GetBackupVaultInfo(const char* vault) {
    // The closing dot ends the vault field, so a search for vault "ab" does not match the names of
    // vault "abc".
    const CStr prefix = CStr::FormatStatic("%s%s.", kNamesPrefix, CheckedVaultName(vault).GetString());
    // The first parsable name: a foreign object must not hide the vault's.
    for (const VaultObject& object : ListVaultObjects(*storageRequest_, prefix, 0)) {
        try {
            return ParseBlockBackupName(object.name.c_str());
        } catch (KDException& e) {
            if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Failed to parse backup name");
        }
    }
    // Null means that no listed name could be parsed, or that none was listed; the caller has to
    // check for it. A found record is owned by the caller.
    return nullptr;
}

BackupGCJournalList* KelvorDiskAdv::GetBackupGCJournals(const char* vault) {
    const CStr checked = CheckedVaultName(vault);
    auto list = NewVaultList<BackupGCJournalList>();
    const CStr prefix = BackupUtil::GetBackupDatabasesObjectPrefix(checked, bdtGCJournal);
    for (const VaultObject& object : ListVaultObjects(*storageRequest_, prefix, 0)) {
        try {
            auto info = std::make_unique<BackupGCJournalInfo>();
            info->backupId = BackupUtil::GetBackupID(CStr(object.name.c_str()));
            info->vaultGUID = checked;
            info->size = object.size;
            list->PutRear(info.release());
        } catch (KDException& e) {
            if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Failed to parse cleanup journal name");
        }
    }
    return list.release();
}

// Folds the listed objects into one record per database: each object becomes a part, which is
// merged into the first known record that accepts it or else starts a new record. The journal flag
// is looked up only for new records.
BackupDatabaseList* KelvorDiskAdv::GetBackupDatabases(const char* vault) {
    const CStr checked = CheckedVaultName(vault);
    auto list = NewVaultList<BackupDatabaseList>();
    const CStr prefix = BackupUtil::GetBackupDatabasesObjectPrefix(checked, bdtDatabase);
    const std::vector<VaultObject> objects = ListVaultObjects(*storageRequest_, prefix, 0);
    // Filled on the first new record and reused for the rest, so a vault without databases costs
    // no journal listing and others cost one.
    VaultListPtr<BackupGCJournalList> journals;
    for (const VaultObject& object : objects) {
        int id = 0;
        try {
            id = BackupUtil::GetBackupID(CStr(object.name.c_str()));
        } catch (KDException& e) {
            if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Failed to parse backup database name");
            // Without a backup id the object can be neither merged nor matched to a journal.
            continue;
        }
        const BackupDatabaseInfo part(checked, id, object.size);
        BackupDatabaseInfo* merged = nullptr;
        for (BackupDatabaseInfo* known : list->Walk()) {
            if (known->CanMerge(part)) {
                merged = known;
                break;
            }
        }
        if (merged != nullptr) {
            merged->MergeWith(part);
            continue;
        }
        auto info = std::make_unique<BackupDatabaseInfo>(part);
        if (!journals) journals.reset(GetBackupGCJournals(checked));
        for (BackupGCJournalInfo* journal : journals->Walk()) {
            if (journal->backupId == id && journal->vaultGUID.Compare(checked) == 0) {
                info->hasJournal = true;
                break;
            }
        }
        list->PutRear(info.release());
    }
    return list.release();
}

int KelvorDiskAdv::GetBackupDatabaseBlockCount(const char* vault, int backupId) {
    // The whole database list is built and freed again for this one number, so calling it in a
    // loop repeats the listings. An unknown backup id gives 0.
    VaultListPtr<BackupDatabaseList> list(GetBackupDatabases(vault));
    for (BackupDatabaseInfo* info : list->Walk())
        if (info->backupId == backupId) return info->partCount;
    return 0;
}

ChunkFileList* KelvorDiskAdv::GetChunkFileList(const char* vault, uint64_t maxCount) {
    const CStr checked = CheckedVaultName(vault);
    auto list = NewVaultList<ChunkFileList>();
    // Zero has to be handled before the listing, where a count of 0 means no limit.
    if (maxCount == 0) return list.release();
    // The listing takes an int, so a larger limit is cut: 5000000000 becomes 2147483647 rather
    // than a wrapped value.
    const int ask = maxCount > uint64_t(INT32_MAX) ? INT32_MAX : int(maxCount);
    const CStr prefix = CStr::FormatStatic("BACKUPS/%s/CHUNKS", checked.GetString());
    for (const VaultObject& object : ListVaultObjects(*storageRequest_, prefix, ask)) {
        try {
            list->PutRear(ParseChunkFileName(checked, object.name.c_str(), object.size));
        } catch (KDException& e) {
            if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Failed to parse chunk file name");
        }
        if (uint64_t(list->Count()) >= maxCount) break;
    }
    return list.release();
}

std::set<int64_t> KelvorDiskAdv::CheckStorageForChunks(const char* vault, std::set<int64_t> chunkIds) {
    const CStr checked = CheckedVaultName(vault);
    std::set<int64_t> missing;
    // Costs one request per id. A failing request throws out of the method, so a partial result is
    // never returned as the full set of missing chunks.
    for (const int64_t id : chunkIds)
        if (!storageRequest_->CheckObjectExists(BackupUtil::GetBackupChunkObjectName(checked, id))) missing.insert(id);
    return missing;
}

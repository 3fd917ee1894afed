// The consistency check of an advanced-format disk: one listing of the whole
// folder into the scratch database, the seven questions with their repairs
// (KelvorDiskAdvCheckRepair.cpp), and the closing report.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "configuration/BucketConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/ConsistencyDB.h"
#include "diskcore/FileCache.h"
#include "diskformats/AdvAttributes.h"
#include "diskformats/AdvNameCipher.h"
#include "diskformats/AdvObjectName.h"
#include "diskformats/KelvorDiskAdv.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KTextUtil.h"
#include "network/BaseStorageRequest.h"

namespace {

constexpr char kKeyFileName[] = "0.key";
constexpr char kVaultFolder[] = "BACKUPS/";
constexpr char kChunkFolder[] = "/CHUNKS/";
constexpr char kDatabaseName[] = "consistency.db";
// Objects changed this shortly before the check began may be half of a change in progress.
constexpr int64_t kSettleSeconds = 60;

// The next '/'-separated field of a text cut in place; null at the end.
char* NextField(char*& cursor) {
    // A cursor that is already null stays null, so ParseChunkObjectName can chain four calls and
    // test the results once at the end.
    if (cursor == nullptr) return nullptr;
    char* field = cursor;
    char* slash = strchr(cursor, '/');
    if (slash != nullptr) {
        *slash = '\0';
        // Cutting "a/b" yields "a" and leaves the cursor on "b"; the next call yields "b" and sets
        // the cursor to null. Two slashes in a row yield an empty field, not null.
        cursor = slash + 1;
    } else {
        cursor = nullptr;
    }
    return field;
}

// text with every "_-" made "-".
std::string WithoutEscapedDashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the underscore is dropped; the dash is copied on the next pass, so "a_-b" becomes
        // "a-b" and "__-" becomes "_-". The bound check keeps an underscore that ends the text.
        if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '-') continue;
        out += text[i];
    }
    return out;
}

CStr Bytes(int64_t value) { return Commatize(value) + " bytes"; }

}  // namespace

// The counters are the caller's own variables, updated through check while the listing and the
// repairs run. On cancellation during the listing, errors and fixed keep what was counted so far,
// while files and directories stay 0.
void KelvorDiskAdv::RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) {
    if (runningConfiguration_ == nullptr) KD_THROW_MSG(xAssertFailed, "runningConfiguration != NULL");
    CStr title = "Online Disk: ";
    title += runningConfiguration_->GetDisplayName();
    ActiveOperation operation(&activeOperations_, OperationType::ChkDsk, title, clock_.get());
    errors = fixed = files = directories = 0;
    try {
        ConsistencyDB database;
        database.Open(fileCache_->GetCacheFolder() + kDatabaseName);

        const std::unique_ptr<AdvNameCipher> cipher = NameCipher();
        // check only borrows the database, cipher, operation and counters, so they must outlive
        // the listing and every repair below.
        ConUserData check;
        check.database = &database;
        check.errors = &errors;
        check.fixed = &fixed;
        check.disk = this;
        check.operation = &operation;
        check.cipher = cipher.get();
        // With the clock at 1000 the limit is 940: an object modified at 940 may be repaired, one
        // modified at 941 is left alone and counted as an error. The limit is taken once, before
        // the listing, so a long run does not move it.
        check.settledBefore = static_cast<int64_t>(clock_->WallTime()) - kSettleSeconds;
        check.canRepair = CanWriteBucket();

        storageRequest_->GetObjectListCB("", OnConsistencyObject, &check, nullptr, 0, nullptr);
        // This test must come before the cancellation test: AddConsistencyObject also sets the
        // cancelled flag when it stores a fatal failure, and the other order would return as if
        // the check had merely been cancelled.
        if (check.fatal) KD_THROW_WRAP(xConsistencyCheck, *check.fatal, "Fatal error during consistency check");
        if (operation.cancelled.load()) return;

        // Without "0.dir" every entry of the root would look orphaned.
        if (!check.sawRoot) {
            if (check.canRepair) {
                CStr etag;
                WritePlaceholderFile(kRootPointerName, etag);
            }
            const int64_t now = static_cast<int64_t>(clock_->WallTime());
            // The row is added even without write access, so the questions below work on a rooted
            // tree although the disk is unchanged. The root is its own parent and has an empty
            // name; the repairs recognise it by its object name and skip it.
            database.AddPointer(kRootPointerName, now, kRootMarker, kRootMarker, "", true, 0, 0, now);
        }

        const int fixedBefore = fixed;
        // The order counts: each question is asked just before its repair and sees the rows the
        // earlier ones changed. An orphan moved here already has its new parent marker when
        // duplicate entries are looked for, and empty names are left by the duplicate repair for
        // the last one.
        FixMissingParents(*database.GetObjectsWithMissingParent(), check);
        FixDoublyLinkedFiles(*database.GetDoublyLinkedFiles(), check);
        FixUnlinkedFiles(*database.GetUnlinkedFiles(), check);
        FixHangingPointers(*database.GetHangingPointers(), check);
        FixFileSizeMismatches(*database.GetFileSizeMismatches(), check);
        FixDuplicateDirectoryEntries(*database.GetDuplicateDirectoryEntries(), check);
        FixEmptyFilenames(*database.GetEmptyFilenames(), check);
        // Cached listings do not know what the repairs changed.
        if (fixed != fixedBefore) ExpireDirectoryCache();

        // Read after the repairs, so the totals include pointers they added and leave out those
        // they removed.
        int64_t fileCount = 0, directoryCount = 0, totalFileSize = 0, totalChunkSize = 0;
        database.GetFileTotals(fileCount, directoryCount, totalFileSize, totalChunkSize);
        files = static_cast<int>(fileCount);
        directories = static_cast<int>(directoryCount);
        if (kelvorDebugLevel > 0) {
            const KDException report(xConsistencyCheck, __FILE__, __LINE__, "", "xConsistencyCheck",
                                     "%s dirs, %s files, %s [Network Drive], %s [Backup Vaults]",
                                     Commatize(directoryCount), Commatize(fileCount), Bytes(totalFileSize),
                                     Bytes(totalChunkSize));
            // A repaired finding raises only fixed, a withheld or failed one only errors, so the
            // sum is the number of issues: 3 errors and 5 repairs are reported as 8 found, 5
            // fixed.
            ExternDebugPrintException(etInformational, report, "Consistency Check Complete (%d issues found, %d fixed)",
                                      errors + fixed, fixed);
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

bool KelvorDiskAdv::OnConsistencyObject(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                        const char* etag, void* context) {
    auto* check = static_cast<ConUserData*>(context);
    return check->disk->AddConsistencyObject(type, name, size, modifiedTime, etag, *check);
}

// Splits a copy of the name, so "BACKUPS/v1/CHUNKS/12" gives vault "v1" and number 12. vault
// points into buffer and is valid only while the buffer lives and is not reused. Both outputs are
// set only after every check has passed.
void KelvorDiskAdv::ParseChunkObjectName(const char* name, AdvNameWorkBuffer& buffer, const char*& vault,
                                         int64_t& number) {
    const size_t length = strlen(name);
    if (length >= sizeof(buffer)) KD_THROW(xInvalidFilename, "Object name too long: %s", name);
    memcpy(buffer, name, length + 1);
    char* cursor = buffer;
    NextField(cursor);
    const char* id = NextField(cursor);
    NextField(cursor);
    const char* digits = NextField(cursor);
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it; a leftover ERANGE would reject a good
    // number.
    errno = 0;
    const long long value = digits != nullptr ? strtoll(digits, &end, 10) : 0;
    // strtoll itself accepts leading blanks and a sign, so the first character must be a digit;
    // the test of end rejects "12x". The null test of digits has to precede the use of end, which
    // is still null in that case.
    if (id == nullptr || *id == '\0' || digits == nullptr || *digits < '0' || *digits > '9' || *end != '\0' ||
        errno == ERANGE)
        KD_THROW(xInvalidFilename, "Invalid Chunk Filename: %s", name);
    vault = id;
    number = value;
}

// Works in two stages with different outcomes: a name that cannot be parsed or decrypted is
// counted and skipped, while a failure in recording or repairing ends the whole check. The result
// is false once the operation is cancelled or a fatal failure is stored.
bool KelvorDiskAdv::AddConsistencyObject(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                         const char*, ConUserData& check) {
    if (type != fotObject || strcmp(name, kKeyFileName) == 0) return true;
    // A pointer this listing rewrote is recorded already under its new name.
    if (!check.written.empty() && check.written.count(name) != 0) return !check.operation->cancelled.load();
    CStr recordedName;  // the pointer's name after an attribute repair
    AdvNameWorkBuffer work;
    AdvObjectName fields;
    int kind = 0;
    try {
        if (strlen(name) > kMaxAdvObjectName) KD_THROW(xInvalidFilename, "Object name too long: %s", name);
        if (strncmp(name, kVaultFolder, strlen(kVaultFolder)) == 0) {
            // Other objects below the vault folder are not recorded; they only advance the
            // progress.
            if (strstr(name, kChunkFolder) != nullptr) {
                const char* vault = nullptr;
                int64_t number = 0;
                ParseChunkObjectName(name, work, vault, number);
                check.database->AddChunk(vault, number, size);
            }
            check.operation->ReportProgress(1, -1);
            return !check.operation->cancelled.load();
        }
        kind = ParseAdvObjectName(name, work, fields);
        if (kind == 0 && check.cipher != nullptr) check.cipher->DecryptFilename(fields.name, fields.marker);
        // A decrypted name is only as good as its key: it must still be one path component.
        if (kind == 0 && strchr(fields.name, '/') != nullptr)
            KD_THROW(xInvalidFilename, "Invalid object name: %s", name);
    } catch (KDException& e) {
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Invalid file name: %s", name);
        ++*check.errors;
        check.operation->ReportProgress(1, -1);
        return !check.operation->cancelled.load();
    }

    try {
        if (kind == 1) {
            check.database->AddFileBlock(fields.marker, fields.number, size, modifiedTime);
        } else {
            if (strcmp(name, kRootPointerName) == 0) check.sawRoot = true;
            recordedName = name;
            const std::string_view field(fields.attributes, fields.attributesLength);
            if (!field.empty()) {
                try {
                    // Called only for its exception; the decoded text is not used.
                    DecodeAttributes(field);
                } catch (KDException& e) {
                    // Only an invalid field that contains "_-" can be repaired here. Any other
                    // failure goes to the outer handler and ends the check.
                    if (e.code != xInvalidFilename || field.find("_-") == std::string_view::npos) throw;
                    CStr oldField;
                    oldField.CoreAddChars(field.data(), unsigned(field.size()));
                    // Decoding again proves the repaired field before anything is written; if it
                    // still fails, the disk is untouched and the check ends as fatal.
                    const CStr repaired = DecodeAttributes(WithoutEscapedDashes(field));
                    const CStr rebuilt = GetObjectName(fields.name, fields.marker, fields.parentMarker,
                                                       fields.isDirectory, fields.size, fields.number, repaired);
                    if (!check.canRepair || modifiedTime > check.settledBefore) {
                        if (kelvorDebugLevel > 2)
                            ExternDebugPrintException(
                                etWarning, e, "Object %s [%s] invalid attributes %s (%s)", name, fields.name, oldField,
                                check.canRepair ? "changed recently, left alone" : "not repaired: no write access");
                        ++*check.errors;
                    } else {
                        CStr etag;
                        // Written before the old object is deleted, so a failure between the two
                        // steps leaves two pointers rather than none.
                        WritePlaceholderFile(rebuilt, etag);
                        storageRequest_->DeleteFile(name);
                        recordedName = rebuilt;
                        check.written.insert(rebuilt.GetString());
                        ++*check.fixed;
                        if (kelvorDebugLevel > 2) {
                            const KDException notice(xInvalidFilename, __FILE__, __LINE__, "", "xInvalidFilename",
                                                     static_cast<const KDException*>(nullptr), name);
                            ExternDebugPrintException(etInformational, notice,
                                                      "Object %s [%s] invalid attributes %s (fixed)", name, fields.name,
                                                      oldField);
                        }
                    }
                }
            }
            // The listed modification time is passed even after an attribute repair, so the
            // rewrite does not make the row look recently changed to the later repairs.
            check.database->AddPointer(recordedName, modifiedTime, fields.marker, fields.parentMarker, fields.name,
                                       fields.isDirectory, fields.size, fields.number, modifiedTime);
        }
    } catch (KDException& e) {
        // An abort caused by cancellation is no failure: nothing is stored, and
        // RunConsistencyCheck returns quietly. The same code without the flag set is treated as
        // fatal.
        if (e.code == xOperationAborted && check.operation->cancelled.load()) return false;
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Fatal error during consistency check");
        // The exception ends with this handler, so a copy is kept for RunConsistencyCheck to
        // throw, wrapped, after the listing returns.
        check.fatal = e.Copy();
        check.operation->cancelled.store(true);
        return false;
    }
    check.operation->ReportProgress(1, -1);
    return !check.operation->cancelled.load();
}

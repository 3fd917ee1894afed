// The consistency check of the simple layouts: every object's name is read
// and checked, directories missing above a listed entry are made again, and
// Mac resource-fork files of one known bad form are rewritten.
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "configuration/BucketConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskformats/KelvorDiskSimple.h"
#include "foundation/KCharset.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/BaseStorageRequest.h"

namespace {

// AppleDouble (RFC 1740): the magic number, the entry count and the first
// entry descriptor's place.
constexpr unsigned char kAppleDoubleMagic[4] = {0x00, 0x05, 0x16, 0x07};
// The count is a two-byte big-endian number in bytes 24 and 25; the entry descriptors start at
// byte 26.
constexpr int kEntryCountOffset = 24;
// A descriptor is an id, an offset and a length of four bytes each. The first one's offset is
// therefore in bytes 30 to 33, and changing its last byte is enough for values below 256.
constexpr int kFirstOffsetLowByte = 33;
constexpr int kFirstEntryData = 38;
// A second 12-byte descriptor goes in at byte 38, so the data moves to 38 + 12 = 50 and ends at 50
// + 32 = 82, the fixed size.
constexpr int kMovedEntryData = 50;
constexpr int kEntryDataLength = 32;
constexpr int kResourceForkEntryId = 2;

// The result points into path and lives no longer than it; a path without a slash is returned
// whole.
const char* LastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Writes the byte order AppleDouble uses whatever the host's own: 82 becomes 00 00 00 52 in
// hexadecimal.
void PutBigEndian32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// What a resource-fork read collected: at most 70 bytes, and whether more came.
struct ForkBuffer {
    // Sized for the rewritten form, so that the 70 bytes read can grow to 82 in place.
    unsigned char bytes[KelvorDiskSimple::kFixedResourceForkSize] = {};
    int length = 0;
    bool tooLong = false;
};

void CollectFork(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* buffer = static_cast<ForkBuffer*>(context.userData);
    // Data may arrive in several pieces. A piece that would pass 70 bytes is dropped and the flag
    // set, which rules the file out whatever length was collected.
    if (buffer->length + length > KelvorDiskSimple::kBadResourceForkSize) {
        buffer->tooLong = true;
        return;
    }
    memcpy(buffer->bytes + buffer->length, data, size_t(length));
    buffer->length += length;
}

struct ForkSource {
    const unsigned char* bytes;
    int length;
    int at = 0;
};

// Hands out the next piece, at most maximum bytes, and remembers the position for the following
// call; once all is given the length is 0.
bool GiveFork(char* buffer, int* length, int maximum, void* user) {
    auto* source = static_cast<ForkSource*>(user);
    const int n = std::min(maximum, source->length - source->at);
    memcpy(buffer, source->bytes + source->at, size_t(n));
    source->at += n;
    *length = n;
    return true;
}

// An informational notice of the check (codes 70 to 72).
void ReportNotice(KDExceptionCode code, const char* codeName, const CStr& message, const CStr& text) {
    if (kelvorDebugLevel <= 0) return;
    // The exception object is not thrown; it only carries the code, its name and the message to
    // the log.
    const KDException notice(code, __FILE__, __LINE__, "", codeName, static_cast<const KDException*>(nullptr),
                             message.GetString());
    ExternDebugPrintException(etInformational, notice, "%s", text.GetString());
}

}  // namespace

// Reads the file, accepts it only at exactly 70 bytes with the expected header, and writes it back
// through WriteFile with a second descriptor. A rewritten file is 82 bytes long, so a later check
// does not pick it again. Failures to read or write reach the caller as exceptions.
bool KelvorDiskSimple::FixBadResourceForkFile(const char* path) {
    ForkBuffer buffer;
    ReadFile(path, CollectFork, &buffer, false, true, 0);
    if (buffer.tooLong || buffer.length != kBadResourceForkSize) return false;
    // Only the one-entry AppleDouble form: any other 70 bytes are someone's data.
    if (memcmp(buffer.bytes, kAppleDoubleMagic, sizeof(kAppleDoubleMagic)) != 0 ||
        buffer.bytes[kEntryCountOffset] != 0 || buffer.bytes[kEntryCountOffset + 1] != 1)
        return false;
    buffer.bytes[kEntryCountOffset + 1] = 2;
    buffer.bytes[kFirstOffsetLowByte] = kMovedEntryData;
    // Source bytes 38 to 69 and target bytes 50 to 81 overlap, hence memmove; it must run before
    // the new descriptor overwrites bytes 38 to 49.
    memmove(buffer.bytes + kMovedEntryData, buffer.bytes + kFirstEntryData, kEntryDataLength);
    PutBigEndian32(buffer.bytes + kFirstEntryData, kResourceForkEntryId);
    // The resource fork's offset is the end of the file and its length 0, so the entry is present
    // but empty.
    PutBigEndian32(buffer.bytes + kFirstEntryData + 4, kFixedResourceForkSize);
    PutBigEndian32(buffer.bytes + kFirstEntryData + 8, 0);
    ForkSource source{buffer.bytes, kFixedResourceForkSize};
    WriteFile(path, kFixedResourceForkSize, GiveFork, &source, false, false, nullptr, nullptr, nullptr, 0, nullptr);
    return true;
}

// Tallies are gathered locally and copied to the references at the end, so a listing failure that
// throws leaves the caller's values untouched. Cancelling ends the loops early, and the tallies so
// far are still reported and returned.
void KelvorDiskSimple::RunConsistencyCheckInternal(int& errors, int& fixed, int& files, int& directories,
                                                   bool byDepth) {
    SimpleCheckCounts counts;
    const CStr name =
        CStr("Online Disk: ") + (runningConfiguration_ ? runningConfiguration_->GetDisplayName() : CStr());
    ActiveOperation operation(&activeOperations_, OperationType::ChkDsk, name, clock_.get());
    // Shared by all passes: a directory found or made in one pass is known to the deeper ones.
    std::unordered_set<std::string> knownDirectories;
    const auto cancelled = [&] { return operation.cancelled.load(std::memory_order_relaxed); };
    int emptyPasses = 0;
    for (int depth = 0; !cancelled(); ++depth) {
        const CStr prefix = byDepth ? CStr::FormatStatic("%d.", depth) : CStr();
        bool found = false;
        CStr marker;
        do {
            KFoundFileListPtr page = storageRequest_->GetObjectList(prefix, &marker, kCheckPageSize, nullptr);
            for (KFoundFile* object = page->GetFirst(); object != nullptr && !cancelled(); object = object->next[0]) {
                found = true;
                CheckObject(object->fileName, object->fileSize, knownDirectories, counts);
                operation.ReportProgress(1, -1);
            }
        } while (marker.NotEmpty() && !cancelled());
        if (!byDepth) break;
        // A gap in the depths does not end the check at once. If the last names begin with "2.",
        // passes 3 to 7 are empty and the check stops after pass 7.
        emptyPasses = found ? 0 : emptyPasses + 1;
        if (emptyPasses >= kEmptyDepthPasses) break;
    }
    // Listings cached before the repairs may lack the directories made here or show old file
    // sizes.
    if (counts.fixed > 0) ClearDirectoryCache();
    ReportNotice(
        xConsistencyCheck, "xConsistencyCheck",
        CStr::FormatStatic("%d dirs, %d files, %d attrs, %s total size", counts.directories, counts.files,
                           counts.attributes, CStr::FormatStatic("%ld bytes", long(counts.totalBytes)).GetString()),
        CStr::FormatStatic("Consistency Check Complete (%d issues found, %d fixed)", counts.errors + counts.fixed,
                           counts.fixed));
    errors = counts.errors;
    fixed = counts.fixed;
    files = counts.files;
    directories = counts.directories;
}

// Classifies one object and repairs what it can. A bad name or a failed repair is counted and
// logged here instead of thrown, so one object does not end the check.
void KelvorDiskSimple::CheckObject(const char* name, int64_t size, std::unordered_set<std::string>& knownDirectories,
                                   SimpleCheckCounts& counts) {
    KDFileType kind = KDFileTypeFile;
    CStr path;
    try {
        path = GetPathFromObjectName(fotObject, name, kind, nullptr);
        CheckInvalidHexChars(name);
        if (!IsValidUTF8(path)) KD_THROW_MSG(xInvalidFilename, "Invalid UTF8 sequence");
    } catch (KDException& e) {
        ++counts.errors;
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Invalid file name: %s", name);
        return;
    }
    if (kind == KDFileTypeDirectory || kind == KDFileTypeFile) {
        // The root has no parent to look for, so its empty path is left out.
        if (path.NotEmpty()) CreateMissingDirectories(path, knownDirectories, counts);
        if (kind == KDFileTypeDirectory) {
            ++counts.directories;
            knownDirectories.insert(path.GetString());
            return;
        }
        ++counts.files;
        counts.totalBytes += size;
        // Size and the "._" name prefix are tested first, so that only likely candidates are
        // downloaded.
        if (size == kBadResourceForkSize && strncmp(LastComponent(path), "._", 2) == 0 && CanWriteBucket()) {
            try {
                if (FixBadResourceForkFile(path)) {
                    ++counts.fixed;
                    ReportNotice(xResourceForkFixed, "xResourceForkFixed", path,
                                 CStr::FormatStatic("Updated resource fork: %s", path.GetString()));
                }
            } catch (KDException& e) {
                ++counts.errors;
                if (kelvorDebugLevel > 2)
                    ExternDebugPrintException(etError, e, "Resource fork update failed: %s", path.GetString());
            }
        }
        return;
    }
    ++counts.attributes;
}

// A directory counts as missing unless it was met or made earlier in this check, so parents must
// be listed before their contents. Each round adds the topmost missing ancestor to the known set,
// and the loop ends when the direct parent is known.
void KelvorDiskSimple::CreateMissingDirectories(const CStr& path, std::unordered_set<std::string>& knownDirectories,
                                                SimpleCheckCounts& counts) {
    const auto known = [&](const CStr& directory) { return knownDirectories.count(directory.GetString()) != 0; };
    const bool mayWrite = CanWriteBucket();
    for (CStr parent = GetBucketParentDirectory(path, false); !known(parent);
         parent = GetBucketParentDirectory(path, false)) {
        CStr missing = parent;
        // For "a/b/c.txt" with only the root known, the climb goes from "a/b" to "a" and stops;
        // "a" is made in this round and "a/b" in the next. If the root is unknown too, the climb
        // ends at the empty path and the root comes first.
        while (missing.NotEmpty() && !known(GetBucketParentDirectory(missing, false)))
            missing = GetBucketParentDirectory(missing, false);
        if (!mayWrite) {
            // Reported once, made by a check that may write.
            ++counts.errors;
            // Marking it as known also lets the loop move on to the next level down.
            knownDirectories.insert(missing.GetString());
            if (kelvorDebugLevel > 2) ExternDebugPrint("Missing directory: %s", missing.GetString());
            continue;
        }
        try {
            CStr etag;
            WritePlaceholderFile(GetObjectName(missing, KDFileTypeDirectory), etag);
        } catch (KDException& e) {
            ++counts.errors;
            if (kelvorDebugLevel > 2)
                ExternDebugPrintException(etError, e, "Failed to create missing directory: %s", missing.GetString());
            // Going on would pick the same directory again without end. It stays unknown, so the
            // next entry below it tries once more and may count another error.
            return;
        }
        knownDirectories.insert(missing.GetString());
        ++counts.directories;
        ++counts.fixed;
        ReportNotice(xMissingDirCreated, "xMissingDirCreated",
                     CStr::FormatStatic("Orphaned file: %s", path.GetString()),
                     CStr::FormatStatic("Created missing directory: %s", missing.GetString()));
    }
}

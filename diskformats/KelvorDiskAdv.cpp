// The advanced-format disk's own life and names: the name layer called with
// this disk's clock, keys and entries, and the bridge to the key file.
#include "diskformats/KelvorDiskAdv.h"

#include "configuration/BucketConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/KeyFileManager.h"
#include "diskformats/AdvNameCipher.h"
#include "diskformats/AdvObjectName.h"
#include "foundation/KDException.h"

KelvorDiskAdv::KelvorDiskAdv(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : KelvorDiskBulk(std::move(clock), onlineCheck) {}

KelvorDiskAdv::~KelvorDiskAdv() = default;

void KelvorDiskAdv::CreateMarker(char (&buffer)[kMarkerBufferSize]) { ::CreateMarker(buffer, *clock_); }

// Asked for anew on each call instead of being kept, so a name made after the key set changes
// follows the new keys.
std::unique_ptr<AdvNameCipher> KelvorDiskAdv::NameCipher() const { return AdvNameCipher::FromKeyManager(keyManager_); }

AdvEntryLookup KelvorDiskAdv::EntryLookup() {
    // The lambda captures this, so the look-up must not outlive the disk. Wrapping the raw entry
    // in a unique_ptr makes whoever calls the look-up its owner.
    return [this](const char* path) { return std::unique_ptr<DirectoryEntry>(GetDirectoryEntry(path)); };
}

CStr KelvorDiskAdv::GetObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory,
                                  int64_t size, int32_t blockSize, const CStr& attributes) {
    const std::unique_ptr<AdvNameCipher> cipher = NameCipher();
    // The :: reaches the free function; without it the member of the same name would hide it. The
    // cipher stays owned here and is only lent for the call. With plain names, a 10-byte file
    // "a.txt" with marker M at the root, block size 0 and no attributes gives
    // "ROOT/M/file/a.txt/10/0".
    return ::GetObjectName(name, marker, parentMarker, isDirectory, size, blockSize, attributes, cipher.get());
}

CStr KelvorDiskAdv::GetObjectNameFromEntry(const DirectoryEntry& entry) {
    const std::unique_ptr<AdvNameCipher> cipher = NameCipher();
    return ::GetObjectNameFromEntry(entry, EntryLookup(), cipher.get());
}

bool KelvorDiskAdv::GetMarkerForPath(const char* path, CStr& marker) {
    return ::GetMarkerForPath(path, marker, EntryLookup());
}

CStr KelvorDiskAdv::GetObjectNameForFile(const char* marker, int n) { return ::GetObjectNameForFile(marker, n); }

CStr KelvorDiskAdv::GetObjectNameForReadFile(const char* path, CStr& etag) {
    return ::GetObjectNameForReadFile(path, EntryLookup(), &etag);
}

void KelvorDiskAdv::DecryptFilename(char* buffer, const char* marker) {
    const std::unique_ptr<AdvNameCipher> cipher = NameCipher();
    // No cipher means stored names are plain, so the buffer is left as it is.
    if (cipher) cipher->DecryptFilename(buffer, marker);
}

void KelvorDiskAdv::SetupKeyManager() {
    // Checked first because both the secret key and the encryption key are read through this
    // pointer.
    if (runningConfiguration_ == nullptr) KD_THROW_MSG(xAssertFailed, "runningConfiguration != NULL");
    // The manager lives only for this call but works on the disk's own keyManager_ by pointer, so
    // the loaded keys stay with the disk.
    KeyFileManager keys(&keyManager_, runningConfiguration_->GetSecretKey(), &activeOperations_, storageRequest_,
                        GetMetadataPrefix());
    keys.SetupKeyManager(runningConfiguration_->encryptionKey.Get());
}

void KelvorDiskAdv::SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                                      const KelvorArray<CStr, KNullMutex>* decryptionKeys) {
    if (runningConfiguration_ == nullptr) KD_THROW_MSG(xAssertFailed, "runningConfiguration != NULL");
    KeyFileManager keys(&keyManager_, runningConfiguration_->GetSecretKey(), &activeOperations_, storageRequest_,
                        GetMetadataPrefix());
    keys.SetBucketPassword(oldPassword, newPassword, encryptFileNames, decryptionKeys);
}

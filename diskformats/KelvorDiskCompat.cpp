// The compatible layout: plain keys, no attributes, no new encryption.
#include "diskformats/KelvorDiskCompat.h"

#include <cstring>

#include "configuration/BucketConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"

KelvorDiskCompat::KelvorDiskCompat(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : KelvorDiskSimple(std::move(clock), onlineCheck) {}

KelvorDiskCompat::~KelvorDiskCompat() = default;

// The path is taken to start with one separator, which path + 1 drops unchecked. The kind alone
// decides the slash at the end: "/a" gives "a/" as a directory but "a" as a file, while "/a/" is
// not given a second slash.
CStr KelvorDiskCompat::GetObjectName(const char* path, KDFileType kind) {
    // The root has to leave here, because path + 1 on an empty string would step past its
    // terminator.
    if (path == nullptr || path[0] == '\0') return CStr(kCompatRootName);
    CStr key(path + 1);
    const bool directory = kind == KDFileTypeDirectory || kind == KDFileTypeDirectoryAttributes;
    if (directory && !key.EndsWith("/")) key += "/";
    return key;
}

CStr KelvorDiskCompat::GetPathFromObjectName(FoundObjectType, const char* name, KDFileType& kind, CStr*) {
    // Set first so that both early returns report a directory; only a name that reaches the end
    // becomes a file.
    kind = KDFileTypeDirectory;
    if (strcmp(name, kCompatRootName) == 0) return CStr();
    CStr path("/");
    path += name;
    if (path.EndsWith("/")) {
        // The slash in front was added above, so for "a/" the text is "/a/", length 3, and cutting
        // at 2 leaves "/a".
        path.TruncateAt(path.GetLength() - 1);
        return path;
    }
    kind = KDFileTypeFile;
    return path;
}

CStr KelvorDiskCompat::GetPrefixForDirectory(const char* path) {
    // The root's own key would be wrong as a prefix: "0.dir" would match almost nothing, while the
    // empty prefix matches every key.
    if (path == nullptr || path[0] == '\0') return CStr();
    return GetObjectName(path, KDFileTypeDirectory);
}

void KelvorDiskCompat::RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) {
    RunConsistencyCheckInternal(errors, fixed, files, directories, false);
}

namespace {

// The buffer holds the 32 digits and one more character for the terminator that CStr relies on.
CStr RandomTag() {
    char random[33];
    GetRandomHexString(random, 32);
    return CStr(random);
}

}  // namespace

bool KelvorDiskCompat::CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* modifiedTime) {
    if (!isDirectory) return KelvorDiskSimple::CheckPathModified(path, isDirectory, etag, modifiedTime);
    etag = RandomTag();
    if (modifiedTime != nullptr) *modifiedTime = static_cast<int64_t>(clock_->WallTime());
    return true;
}

void KelvorDiskCompat::FlushDirtyDirectory(const char*, CStr& etag) { etag = RandomTag(); }

void KelvorDiskCompat::SetupKeyManager() {
    if (runningConfiguration_ == nullptr) KD_THROW_MSG(xAssertFailed, "runningConfiguration != NULL");
    BucketConfig& settings = *runningConfiguration_;
    // A copy, because the setting is emptied below while the old value is still needed for the
    // list.
    const CStr key = settings.encryptionKey.Get();
    if (key.NotEmpty()) {
        // A key that already stands among the decryption keys is not appended twice.
        if (!settings.decryptionKeys.strings.Contains(key)) settings.decryptionKeys.strings.Append(key);
        settings.encryptionKey.Set(CStr());
        // Other S3 tools could not read encrypted objects: this layout writes none.
        if (kelvorDebugLevel > 1) {
            const KDException notice(xInvalidSettingsData, __FILE__, __LINE__, "", "xInvalidSettingsData",
                                     static_cast<const KDException*>(nullptr), settings.bucketName.Get().GetString());
            ExternDebugPrintException(etWarning, notice,
                                      "The compatible online disk %s stores new files unencrypted; its encryption key "
                                      "now only reads older files",
                                      settings.GetDisplayName().GetString());
        }
    }
    // Has to follow the move above: the setting is read again and is empty by now, whereas the
    // local key still holds the old value.
    keyManager_.SetKeys(settings.GetSecretKey(), settings.encryptionKey.Get(), &settings.decryptionKeys.strings, false,
                        nullptr);
}

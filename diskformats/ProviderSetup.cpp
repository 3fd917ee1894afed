// The first set-up of a stored online disk, shared by the provider classes.
#include "diskformats/ProviderSetup.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "configuration/BucketNames.h"
#include "configuration/GlobalConfig.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KelvorPortDirs.h"
#include "network/KelvorServerRequest.h"
#include "network/OVRequest.h"
#include "network/S3Request.h"

namespace {

// The decimal "backendBucketID"; anything else counts as 0.
int BucketIdOf(const BucketConfig& settings) {
    const char* text = settings.backendBucketID.Get().GetString();
    char* end = nullptr;
    const long id = std::strtol(text, &end, 10);
    // The first test catches empty or non-numeric text, the second a tail: "42" gives 42, "42x"
    // gives 0. The range test comes before the cast, which could otherwise change the value.
    if (end == text || *end != '\0' || id < INT_MIN || id > INT_MAX) return 0;
    return static_cast<int>(id);
}

void GiveProxy(const GlobalConfig& service, BaseStorageRequest& storage, KelvorServerRequest& plusServer) {
    const CStr proxy = service.proxyServer.GetPackedString();
    storage.SetProxyServer(proxy);
    plusServer.SetProxyServer(proxy);
}

// The real path of an existing folder with a trailing '/'; empty when it cannot be resolved.
CStr RealFolder(const char* path) {
    char* real = realpath(path, nullptr);
    if (real == nullptr) return CStr();
    CStr folder = real;
    // Given a null buffer, realpath allocates one that the caller has to free.
    free(real);
    // The closing '/' makes a prefix test end at a folder boundary: "/c/" is no prefix of
    // "/cache/".
    if (folder.GetLength() == 0 || folder.GetString()[folder.GetLength() - 1] != '/') folder += "/";
    return folder;
}

}  // namespace

GlobalConfig& ServiceOf(const BucketConfig& settings) {
    if (settings.owner == nullptr) KD_THROW_MSG(xAssertFailed, "globalConfig != NULL");
    return *settings.owner;
}

void CheckBucketText(const CStr& bucketName) {
    const char* text = bucketName.GetString();
    const size_t length = bucketName.GetLength();
    // With 255 and 33 the longest accepted text is 222 bytes; 223 is refused.
    if (length + kBucketNameReserve > kMaxBucketTextLength)
        KD_THROW_MSG(xInvalidSettingsData, "Online disk name too long");
    // strlen stops at the first NUL, so a different length reveals one inside the text. Once bad
    // is set, the loop below is skipped.
    bool bad = length == 0 || std::strlen(text) != length || text[0] == '/' || std::strchr(text, '\\') != nullptr;
    // Every component names a folder below the cache directory.
    for (const char* part = text; !bad;) {
        const char* slash = std::strchr(part, '/');
        const size_t partLength = slash ? size_t(slash - part) : std::strlen(part);
        // "disk/a" passes; "disk//a" and "disk/" fail on an empty part, and "disk/../a" on "..".
        // The first part is tested too, so ".." alone fails, while "..." is an ordinary name.
        bad = partLength == 0 || (partLength == 1 && part[0] == '.') ||
              (partLength == 2 && part[0] == '.' && part[1] == '.');
        if (!slash) break;
        part = slash + 1;
    }
    if (bad) KD_THROW_MSG(xInvalidSettingsData, "Invalid online disk name");
}

void ConfigureS3Requests(S3Request& storage, KelvorServerRequest& plusServer, BucketConfig& settings,
                         S3RequestSigner* signer, BandwidthReporter* reporter) {
    GlobalConfig& service = ServiceOf(settings);
    const CStr accessKey = settings.accessKey.Get();
    const CStr secretKey = settings.GetSecretKey();
    const CStr bucket = settings.bucketName.Get();
    // The checks come before the first setter, so unusable settings leave both requests as they
    // were.
    if (accessKey.IsEmpty()) KD_THROW_MSG(xInvalidSettingsData, "Missing access key");
    if (signer == nullptr && secretKey.IsEmpty()) KD_THROW_MSG(xInvalidSettingsData, "Missing secret key");
    if (accessKey.GetLength() > kMaxAccessKeyLength) KD_THROW_MSG(xInvalidSettingsData, "Access key too long");
    if (secretKey.GetLength() > kMaxAccessKeyLength) KD_THROW_MSG(xInvalidSettingsData, "Secret key too long");
    CheckBucketText(bucket);

    // Proxy, TLS, keys and signer have to be in place before the bucket look-up below, which
    // already uses storage.
    GiveProxy(service, storage, plusServer);
    storage.SetUseSSL(service.useSSL.value);
    storage.SetAccessKeys(accessKey, secretKey);
    if (signer != nullptr) storage.SetRequestSigner(signer);
    if (reporter != nullptr) storage.SetBandwidthReporter(reporter);
    plusServer.SetLoginTicket(service.loginTicket.Get());
    plusServer.SetPlusServer(settings.plusServer.Get());

    try {
        if (signer != nullptr) {
            // A remotely signed account may not list buckets: the name tells the region.
            const BucketLocation location = GetBucketLocationFromBucket(settings.GetAccountType(), bucket, accessKey);
            storage.SetBucket(bucket, location == blUS);
        } else {
            // A plain false becomes xBucketNotFound; a KDException from the look-up itself reaches
            // the handler and is passed on.
            if (!storage.CheckBucketExists(bucket)) KD_THROW(xBucketNotFound, "%s", bucket.GetString());
            storage.SetBucket(bucket, storage.IsBucketUS(bucket));
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // plusServer is given the address of storage, so storage has to live for as long as plusServer
    // uses it.
    plusServer.SetStorageRequest(&storage);
    storage.SetBucketID(BucketIdOf(settings));
}

void ApplyOVLoginInfo(OVRequest& storage, BucketConfig& settings) {
    const GlobalConfig& service = ServiceOf(settings);
    const bool interlane = service.useInterlane.value;
    storage.SetLoginInfo(settings.accessKey.Get(), service.loginTicket.Get(), interlane);
    // The internal network carries neither delta updates nor resumed uploads.
    if (interlane) {
        // These writes change the disk's settings themselves. A later call with useInterlane off
        // does not turn either back on.
        settings.uploadResume.value = false;
        settings.deltaUpdates.value = false;
    }
}

void ConfigureOVRequests(OVRequest& storage, KelvorServerRequest& plusServer, BucketConfig& settings,
                         BandwidthReporter* reporter) {
    GlobalConfig& service = ServiceOf(settings);
    const CStr bucket = settings.bucketName.Get();
    if (settings.accessKey.Get().IsEmpty()) KD_THROW_MSG(xInvalidSettingsData, "Missing Access Key");
    // The ticket takes the place of a secret key here and comes from the service, not from the
    // disk's own settings.
    if (service.loginTicket.Get().IsEmpty()) KD_THROW_MSG(xInvalidSettingsData, "Missing Login Ticket");
    CheckBucketText(bucket);

    GiveProxy(service, storage, plusServer);
    storage.SetUseSSL(service.useSSL.value);
    ApplyOVLoginInfo(storage, settings);
    if (reporter != nullptr) storage.SetBandwidthReporter(reporter);
    plusServer.SetLoginTicket(service.loginTicket.Get());
    plusServer.SetPlusServer(settings.plusServer.Get());

    try {
        if (!storage.CheckBucketExists(bucket)) KD_THROW(xBucketNotFound, "%s", bucket.GetString());
        storage.SetBucket(bucket, storage.IsBucketUS(bucket));
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    plusServer.SetStorageRequest(&storage);
    storage.SetBucketID(BucketIdOf(settings));
}

CStr PrepareBucketCacheDirectory(const BucketConfig& settings) {
    const CStr root = ServiceOf(settings).cacheDirectory.Get();
    // Also guards the index below: with an empty root, GetLength() - 1 would not name a character
    // of the text.
    if (root.IsEmpty()) KD_THROW_MSG(xCreateCacheDirectoryFailed, "Invalid cache directory in configuration.");
    CheckBucketText(settings.bucketName.Get());
    // "/var/kd" and "photos/2020" give "/var/kd/photos/2020/"; a root already ending in '/' gets
    // no second one.
    CStr folder = root;
    if (folder.GetString()[folder.GetLength() - 1] != '/') folder += "/";
    folder += settings.bucketName.Get();
    folder += "/";
    // Tested before anything is made, since with the volume missing the folder could end up on the
    // disk that holds the mount point.
    if (!IsParentVolumeMounted(folder))
        KD_THROW(xCreateCacheDirectoryFailed, "Unable to create cache directory; resides on missing volume: %s",
                 folder.GetString());
    if (!ForceDirectoryForFile(folder))
        KD_THROW(xCreateCacheDirectoryFailed, "Failed to create cache directory: %s", folder.GetString());
    // A link on the way must not carry the cache out of the cache directory.
    const CStr realRoot = RealFolder(root);
    // realpath needs existing folders, so this test can only follow the creation.
    const CStr realFolder = RealFolder(folder);
    // The real folder must be longer than the real root and begin with it. With root "/var/kd/", a
    // link leading to "/tmp/p/" fails, and so does one leading back to "/var/kd/".
    if (realRoot.IsEmpty() || realFolder.IsEmpty() || realFolder.GetLength() <= realRoot.GetLength() ||
        std::strncmp(realFolder, realRoot, realRoot.GetLength()) != 0)
        KD_THROW(xInvalidSettingsData, "Cache directory outside the configured cache directory: %s",
                 folder.GetString());
    // The path as configured is answered, not the resolved one.
    return folder;
}

void ThrowKeyFileUnreadable(const BucketConfig& settings, const KDException& failure) {
    KD_THROW_WRAP(xBucketNotFound, failure, settings.bucketName.Get().GetString());
}

/*
 * Holds the whole configuration with its list of online disks and its list of accounts, and
 * answers lookups by name, id, path or access key. After a load or a copy, FixBackpointers must
 * run over the disks: it points each at this object, gives out new ids when asked and moves secret
 * keys from the disks into the account list. Lookups walk the lists from the front and return the
 * first match. The id counter is shared by all configurations in the process.
 */
#include "configuration/GlobalConfig.h"

#include "configuration/ConfigurationDirectories.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"
#include "foundation/KelvorPortFiles.h"
#include "foundation/KelvorPortHost.h"

std::atomic<long> GlobalConfig::currentBucketID{0};

namespace {
CStr RandomHex32() {
    // Room for 32 digits and the terminating zero that CStr needs.
    char hex[33];
    GetRandomHexString(hex, 32);
    return CStr(hex);
}
}  // namespace

GlobalConfig::GlobalConfig() : BaseConfigFile("GlobalConfig") {
    UpdateItems();
    // These defaults are written to value directly, because Set would mark them as modified
    // although nobody changed them.
    cacheDirectory.value = DefaultCacheDirectory();
    configEncryptionKey.value = RandomHex32();
    configGUID.value = RandomHex32();
    computerName.value = GetComputerNameUTF8();
}

GlobalConfig::GlobalConfig(const GlobalConfig& source, bool keepModified)
    : BaseConfigFile(source, keepModified),
      configGUID(source.configGUID, keepModified),
      proxyServer(source.proxyServer, keepModified),
      listenPort(source.listenPort, keepModified),
      cacheDirectory(source.cacheDirectory, keepModified),
      logDuration(source.logDuration, keepModified),
      useSSL(source.useSSL, keepModified),
      loginAccount(source.loginAccount, keepModified),
      sendGrowlNotifications(source.sendGrowlNotifications, keepModified),
      enableUpdateInstall(source.enableUpdateInstall, keepModified),
      enableSync(source.enableSync, keepModified),
      passwordPrompt(source.passwordPrompt, keepModified),
      securityFlags(source.securityFlags, keepModified),
      computerName(source.computerName, keepModified),
      useFileSystemDriver(source.useFileSystemDriver, keepModified),
      useFileSystemNetworkRedirector(source.useFileSystemNetworkRedirector, keepModified),
      uploadLimit(source.uploadLimit, keepModified),
      downloadLimit(source.downloadLimit, keepModified),
      amazonAccounts(source.amazonAccounts, keepModified),
      buckets(source.buckets, keepModified),
      loginTicket(source.loginTicket, keepModified),
      enableDebugMode(source.enableDebugMode, keepModified),
      useInterlane(source.useInterlane, keepModified),
      publishConfig(source.publishConfig, keepModified),
      subAccountFlag(source.subAccountFlag, keepModified) {
    UpdateItems();
    // The copied disks must name this object as their owner, not the source. False keeps their
    // ids, so an id taken from the source finds the matching disk in the copy.
    FixBackpointers(false);
}

void GlobalConfig::UpdateItems() {
    ConfigItem* list[] = {&configGUID,
                          &proxyServer,
                          &listenPort,
                          &cacheDirectory,
                          &logDuration,
                          &useSSL,
                          &loginAccount,
                          &sendGrowlNotifications,
                          &enableUpdateInstall,
                          &enableSync,
                          &passwordPrompt,
                          &securityFlags,
                          &computerName,
                          &useFileSystemDriver,
                          &useFileSystemNetworkRedirector,
                          &uploadLimit,
                          &downloadLimit,
                          &amazonAccounts,
                          &buckets,
                          &loginTicket,
                          &enableDebugMode,
                          &useInterlane,
                          &publishConfig,
                          &subAccountFlag,
                          nullptr};
    SetItems(list);
}

// fetch_add returns the number before the addition, so the first id is 1. The step is atomic, so
// two threads asking at once get different ids.
int GlobalConfig::NextBucketID() { return static_cast<int>(currentBucketID.fetch_add(1) + 1); }

void GlobalConfig::LoadFromXML(KXMLElement* parent, const char* key, int flags) {
    BaseConfigFile::LoadFromXML(parent, key, flags);
    // Has to follow the base load, so that it works on the disks and accounts that were just read.
    // New ids are given out only when the caller passes kConfigLoadFreshIds.
    FixBackpointers((flags & kConfigLoadFreshIds) != 0);
    // An empty name in the loaded settings is replaced by the machine's current one, again without
    // marking the item modified.
    if (computerName.value.IsEmpty()) computerName.value = GetComputerNameUTF8();
}

void GlobalConfig::FixBackpointers(bool freshIds) {
    for (BucketConfig* disk : buckets.Walk()) {
        disk->owner = this;
        if (freshIds) disk->bucketID.Set(NextBucketID());
        MoveLegacySecretKey(*disk);
    }
}

// Older versions kept a secret key per online disk; it now lives only in the
// account list, found through the access key.
void GlobalConfig::MoveLegacySecretKey(BucketConfig& disk) {
    if (disk.secretKey.value.IsEmpty()) return;
    // A secret already in the account list wins, and the disk's own copy is then just dropped.
    // GetSecretKey gives the empty text when no account matches, so that case adds an account.
    if (GetSecretKey(disk.accessKey.value).IsEmpty()) {
        amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("My Amazon S3 Account", disk.accessKey.value, disk.secretKey.value));
    }
    // Must come after the account is created, which still reads this text. Once it is empty, later
    // calls for the same disk return at the first check, so loading and then copying does not add
    // the account twice.
    disk.secretKey.Set(CStr());
}

void GlobalConfig::AddBucketConfig(BucketConfig* disk) {
    BucketConfig* same = GetBucketConfigByBucketName(disk->bucketName.value);
    // A duplicate is still added; the comparison only decides whether a debug line is printed. The
    // lookup runs before PutRear, as otherwise the new disk could find itself.
    if (same != nullptr && same->accessKey.value == disk->accessKey.value && kelvorDebugLevel > 3) {
        ExternDebugPrint("Duplicate bucket being added to configuration.");
    }
    disk->owner = this;
    // Any id the disk brought along is replaced, so callers should read bucketID after this call.
    disk->bucketID.Set(NextBucketID());
    buckets.PutRear(disk);
}

BucketConfig* GlobalConfig::GetBucketConfigByBucketName(const char* bucketName) {
    if (bucketName == nullptr) return nullptr;
    for (BucketConfig* disk : buckets.Walk()) {
        if (disk->bucketName.value == bucketName) return disk;
    }
    return nullptr;
}

BucketConfig* GlobalConfig::GetBucketConfigByID(int id) {
    for (BucketConfig* disk : buckets.Walk()) {
        if (disk->bucketID.value == id) return disk;
    }
    return nullptr;
}

bool GlobalConfig::IsKelvorDisk(const char* path) {
    if (path == nullptr) return false;
    PlatformVersion platform = GetPlatform();
    for (BucketConfig* disk : buckets.Walk()) {
        // The whole text has to match: with a mount at "/mnt/a", the path "/mnt/a/x" gives false
        // here but true in IsUnderKelvorDisk.
        if (disk->networkDrive.Get(platform) == path) return true;
    }
    return false;
}

bool GlobalConfig::IsUnderKelvorDisk(const char* path, BucketConfig** found) {
    if (path == nullptr) return false;
    PlatformVersion platform = GetPlatform();
    CStr whole(path);
    for (BucketConfig* disk : buckets.Walk()) {
        const CStr& mount = disk->networkDrive.Get(platform);
        // Every path starts with the empty text, so without the first test a disk with no mount
        // for this platform would match everything.
        if (mount.NotEmpty() && whole.StartsWith(mount)) {
            // Written only on a match; when the result is false the caller's pointer keeps its
            // earlier value.
            if (found != nullptr) *found = disk;
            return true;
        }
    }
    return false;
}

bool GlobalConfig::AnyBucketAllowsFeature(int bits) {
    // With no disks there is nothing to forbid the feature, so it counts as allowed. Otherwise one
    // disk that does not disable it is enough.
    if (buckets.Count() == 0) return true;
    for (BucketConfig* disk : buckets.Walk()) {
        if (!disk->FeatureDisabled(bits)) return true;
    }
    return false;
}

// The result points at the account in this configuration's list, not at a copy, so changes made
// through it change the configuration even though the method is const.
ConfigAmazonAccount* GlobalConfig::FindAmazonAccount(const char* accessKey) const {
    if (accessKey == nullptr) return nullptr;
    for (ConfigAmazonAccount* account : amazonAccounts.Walk()) {
        if (account->accessKey.value == accessKey) return account;
    }
    return nullptr;
}

CStr GlobalConfig::GetSecretKey(const char* accessKey) const {
    ConfigAmazonAccount* account = FindAmazonAccount(accessKey);
    // No account and an account without a secret both give the empty text; callers who must tell
    // them apart need FindAmazonAccount.
    return account != nullptr ? account->secretKey.value : CStr();
}

CStr GlobalConfig::GetAccountName(const char* accessKey) const {
    ConfigAmazonAccount* account = FindAmazonAccount(accessKey);
    return account != nullptr ? account->nickname.value : CStr("Unknown");
}

CStr GlobalConfig::DefaultCacheDirectory() {
    ConfigurationDirectories& directories = ConfigurationDirectories::Current();
    // Root ignores the marker: a file in the start directory must not move the
    // service's caches.
    if (!directories.RunningAsRoot()) {
        CStr marker = directories.ApplicationDirectory() + "kelvordiskusb.txt";
        // A marker path longer than 1023 bytes counts as no marker. The result is relative, so it
        // follows the process's current directory.
        if (marker.GetLength() <= 1023 && FileExistsUTF8(marker)) return CStr("./cache/");
    }
    // Asked for last because the call creates the company directory when it is missing, which a
    // start with the marker present avoids.
    return directories.CompanyCacheDirectory() + "server-cache/";
}

#pragma once

#include <atomic>

#include "configuration/BaseConfigFile.h"
#include "configuration/BucketConfig.h"
#include "configuration/ConfigAccount.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigInt.h"
#include "configuration/ConfigList.h"
#include "configuration/ConfigProxyServer.h"
#include "configuration/ConfigRateLimit.h"
#include "configuration/ConfigString.h"
#include "configuration/PublishConfig.h"

// The whole configuration of the service: connection settings, the web-service
// account, local paths, personal Amazon accounts and the configured online
// disks. Element "GlobalConfig", the root of the settings document.
// Thread safety: none (one thread at a time; the disk manager hands out deep
// copies), except the process-wide online-disk id counter (atomic).
// Lookups never throw; they answer null, empty or "Unknown".
class GlobalConfig : public BaseConfigFile {
public:
    // Defaults, with a new random key and GUID, the default cache directory and
    // this computer's name (set directly: Modified() stays false).
    GlobalConfig();
    // Deep copy, key included; online disks point at the copy.
    GlobalConfig(const GlobalConfig& source, bool keepModified);

    // The aggregate load, FixBackpointers(flags bit 0), and this computer's name
    // when the text had none.
    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;

    // For each online disk: owner, a fresh id with freshIds, and an old disk's
    // own secret key moved into "amazonAccounts".
    void FixBackpointers(bool freshIds);
    // Takes ownership: owner, a fresh id, appended. A duplicate bucket is only
    // reported (debug level above 3).
    void AddBucketConfig(BucketConfig* disk);

    BucketConfig* GetBucketConfigByBucketName(const char* bucketName);
    BucketConfig* GetBucketConfigByID(int id);
    // Some online disk is mounted exactly at path.
    bool IsKelvorDisk(const char* path);
    // The first online disk whose mount path is a byte prefix of path.
    bool IsUnderKelvorDisk(const char* path, BucketConfig** found);

    // True without online disks, or when some disk allows the feature.
    bool AnyBucketAllowsFeature(int bits);
    bool BackupAllowed() { return AnyBucketAllowsFeature(bfBackup); }
    bool SyncFoldersAllowed() { return AnyBucketAllowsFeature(bfSyncFolders); }
    bool DriveMappingAllowed() { return AnyBucketAllowsFeature(bfDriveMapping); }

    // From the first "amazonAccounts" entry with that access key: its secret key
    // (empty when none) and its nickname ("Unknown" when none).
    CStr GetSecretKey(const char* accessKey) const;
    CStr GetAccountName(const char* accessKey) const;

    int GetSecurityFlags() override { return securityFlags.value; }
    CStr GetUserKey() override { return loginAccount.password.value; }

    // "./cache/" when the marker file "kelvordiskusb.txt" is in the start
    // directory and the process is not root; otherwise the company cache
    // directory + "server-cache/".
    static CStr DefaultCacheDirectory();
    // The next online-disk id of the process (the first is 1).
    static int NextBucketID();

    ConfigString configGUID{"configGUID", ""};
    ConfigProxyServer proxyServer{"proxyServer"};
    ConfigInt listenPort{"listenPort", 2667};
    ConfigString cacheDirectory{"cacheDirectory", ""};
    ConfigInt logDuration{"logDuration", 30};
    ConfigBool useSSL{"useSSL", true};
    ConfigAccount loginAccount{"loginAccount"};
    ConfigBool sendGrowlNotifications{"sendGrowlNotifications", false};
    ConfigBool enableUpdateInstall{"enableUpdateInstall", false};
    ConfigBool enableSync{"enableSync", true};
    ConfigInt passwordPrompt{"passwordPrompt", 0};
    ConfigInt securityFlags{"securityFlags", 0};
    ConfigString computerName{"computerName", ""};
    ConfigBool useFileSystemDriver{"useFileSystemDriver", true};
    ConfigBool useFileSystemNetworkRedirector{"useFileSystemNetworkRedirector", true};
    ConfigRateLimit uploadLimit{"uploadLimit"};
    ConfigRateLimit downloadLimit{"downloadLimit"};
    ConfigList<ConfigAmazonAccount> amazonAccounts{"amazonAccounts"};
    ConfigList<BucketConfig> buckets{"buckets"};
    ConfigString loginTicket{"loginTicket", ""};
    ConfigBool enableDebugMode{"enableDebugMode", false};
    ConfigBool useInterlane{"useInterlane", false};
    PublishConfig publishConfig{"PublishConfig"};
    ConfigBool subAccountFlag{"subAccountFlag", false};

    static std::atomic<long> currentBucketID;  // process-wide, first id 1

private:
    void UpdateItems();
    void MoveLegacySecretKey(BucketConfig& disk);
    ConfigAmazonAccount* FindAmazonAccount(const char* accessKey) const;
};

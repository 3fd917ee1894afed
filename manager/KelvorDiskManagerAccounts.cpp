// KelvorDiskManager: the operations on the online disks of the user's
// accounts: password checks and changes, creating, listing and deleting
// online disks, Amazon credentials, the web-access address and the key
// manager of a running disk, and the sub-account stubs.
//
// What a request needs of the configuration is copied under the manager lock
// and the request is sent without it, so a slow or unreachable store never
// holds the tick or another management call.
#include <functional>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/BucketNames.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/PlusServerHost.h"
#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/OnlineDiskStack.h"
#include "diskformats/ProviderSetup.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "manager/DeleteBucketTask.h"
#include "manager/KelvorDiskManager.h"
#include "network/KDWebServices.h"
#include "network/S3Request.h"
#include "network/ServerSideSettings.h"

namespace {

// Appended directly to the cache directory text with no separator in between, so that text has to
// end in one: "cache/" becomes "cache/temp/".
constexpr const char* kTempFolder = "temp/";
constexpr const char* kServerCountKey = "s3kelvorservercount";
// Kept as text because it stands in for a setting that is read as text;
// GetPersonalAmazonAccountBucketList turns it into the number 40 with atoi.
constexpr const char* kDefaultServerCount = "40";
constexpr int kPersonalDisabledFeatures = -9;

// An S3 request over HTTPS with an account's keys and the packed proxy.
std::unique_ptr<S3Request> PersonalRequest(const char* accessKey, const char* secretKey, const CStr& proxy) {
    auto request = std::make_unique<S3Request>();
    // An empty packed text means no proxy, so the request is then left without one.
    if (proxy.NotEmpty()) request->SetProxyServer(proxy.GetString());
    request->SetUseSSL(true);
    request->SetAccessKeys(accessKey, secretKey);
    return request;
}

// Shuts a temporary disk down; its own failure must not hide the answer.
void ShutdownTemporaryDisk(KelvorDiskBase& disk) {
    // On the failure path this runs from a scope guard while another exception is unwinding the
    // stack, and an exception leaving it there would end the program. KDException is therefore
    // logged at most, and the caller still sees the first failure or the finished result.
    try {
        disk.Shutdown();
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "Error");
    }
}

// Sets a temporary disk up with settings and runs work on it (may be empty);
// false when a wrong password is in a failure's chain, other failures pass
// on. The disk is shut down in every case.
bool OnTemporaryDisk(KelvorDiskBase& disk, BucketConfig* settings, S3RequestSigner* signer, BandwidthReporter* reporter,
                     const std::function<void(KelvorDiskBase&)>& work) {
    try {
        // The guard is set before the configuration call, so a setup that fails halfway is shut
        // down too. It runs during unwinding, which means the disk is already down when the
        // handler below looks at the exception.
        KScopeGuard shutdown([&disk] { ShutdownTemporaryDisk(disk); });
        disk.SetInitialConfiguration(settings, signer, reporter);
        if (work) work(disk);
        // From here the normal path does its own shutdown after the try block. Without the
        // dismissal the disk would be shut down twice.
        shutdown.Dismiss();
    } catch (KDException& e) {
        // The whole chain is searched because the wrong-password failure may be wrapped in others
        // by the time it arrives here.
        if (e.HasNestedException(xIncorrectBucketPassword)) return false;
        KD_RETHROW(e);
    }
    ShutdownTemporaryDisk(disk);
    return true;
}

// What the personal listing needs of the configuration.
struct PersonalAccount {
    CStr accessKey;
    CStr secretKey;
    CStr nickname;
};

}  // namespace

// Tests a password by setting up a temporary disk with it: a setup that succeeds means true, a
// wrong password in the failure means false, and other failures are thrown. The configuration and
// bucket passed in stay unchanged, since the trial works on copies.
bool KelvorDiskManager::CheckBucketPassword(BucketConfig& bucket, const char* password) {
    std::unique_ptr<GlobalConfig> temporary;
    // Points into temporary once it has been added there. Both are declared outside the locked
    // block because the disk uses the copy after the lock is released, and temporary is declared
    // before the disk so that it is destroyed after it.
    BucketConfig* copy = nullptr;
    BucketType type;
    {
        KAutoMutex guard(&lock_);
        if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
        // The name becomes a folder below "temp/".
        CheckBucketText(bucket.bucketName.value);
        type = GetBucketTypeFromName(bucket.bucketName.value, bucket.accessKey.value, bucket.GetAccountType());
        // These two types are answered with true without looking at the password, and no temporary
        // disk is built for them.
        if (type == btCompatible || type == btLegacy) return true;
        if (type != btAdv && type != btAdvOV && type != btAdvGS3)
            KD_THROW_MSG(xAssertFailed, "Invalid online disk type");
        temporary = std::make_unique<GlobalConfig>(*config_, false);
        // The trial disk gets a cache folder of its own, apart from the one the configured disk
        // uses.
        temporary->cacheDirectory.Set(temporary->cacheDirectory.value + kTempFolder);
        copy = new BucketConfig(bucket, false);
        // A null password is tried as an empty one.
        copy->encryptionKey.Set(password ? password : "");
        temporary->AddBucketConfig(copy);
    }
    const BucketAccountType accountType = copy->GetAccountType();
    std::unique_ptr<KelvorDiskBase> disk = OnlineDiskStack::CreateFormatDisk(type, clock_, bucketParts_.onlineCheck);
    // No work is passed, since setting the disk up is already the whole test.
    return OnTemporaryDisk(*disk, copy, GetRequestSigner(accountType), GetBandwidthReporter(accountType), nullptr);
}

// Creates the disk by one of two routes: through the web service for the shared account types, or
// by a direct S3 request with the user's own keys for atAmazonPersonal. The new settings are
// handed to the caller and not added to the manager's configuration here.
std::unique_ptr<BucketConfig> KelvorDiskManager::CreateBucket(BucketType bucketType, BucketAccountType accountType,
                                                              const char* name, int location, const char* accessKey) {
    const CStr diskName(name ? name : "");
    CStr ticket, proxyText, secretKey;
    std::unique_ptr<ConfigProxyServer> proxy;
    {
        KAutoMutex guard(&lock_);
        if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
        ticket = config_->loginTicket.value;
        proxy = std::make_unique<ConfigProxyServer>(config_->proxyServer, false);
        proxyText = config_->proxyServer.GetPackedString();
        // The secret key is fetched here because config_ may be read only under the lock, while
        // the request that needs it is sent later.
        if (accessKey != nullptr) secretKey = config_->GetSecretKey(accessKey);
    }
    if (accountType != atAmazonPersonal) {
        if (accountType != atSharedS3 && accountType != atOrvane && accountType != atGoogleStorage)
            KD_THROW_MSG(xFailed, "Unsupported account type");
        // The name is checked before the service is called, so a refused name leaves nothing
        // created.
        CheckBucketText(diskName);
        std::unique_ptr<FoundBucketInfo> record = KDWebServices::CreateBucket(
            ticket.GetString(), diskName.GetString(), accountType, BucketLocation(location), proxy.get());
        if (!record) KD_THROW_MSG(xFailed, "Unsupported account type");
        // The answer names the disk's cache folder and settings.
        CheckBucketText(record->fileName);
        std::unique_ptr<BucketConfig> config = record->CreateBucketConfig(nullptr);
        // The disk exists whether or not the signer hears of it now; it
        // reloads its list by itself later.
        if (accountType == atSharedS3 || accountType == atGoogleStorage) {
            try {
                requestSigner_.ReloadBucketList();
            } catch (KDException& e) {
                if (kelvorDebugLevel.load() > 2)
                    ExternDebugPrintException(etWarning, e, "Unable to reload the signing server's online disk list");
            }
        }
        return config;
    }
    // The personal route needs the access key twice: to form the bucket name and to sign the
    // request.
    if (accessKey == nullptr || *accessKey == '\0') KD_THROW_MSG(xAssertFailed, "accessKey");
    CheckBucketText(diskName);
    try {
        const CStr bucketName =
            GetBucketNameForType(diskName.GetString(), accessKey, bucketType, BucketLocation(location), accountType);
        // The name derived for the type and location is a different text from the one the user
        // gave, so it gets a check of its own before it is sent.
        CheckBucketText(bucketName);
        std::unique_ptr<S3Request> request = PersonalRequest(accessKey, secretKey.GetString(), proxyText);
        request->SetClock(clock_);
        // Only blEU is passed on as a location; any other value sends null.
        request->CreateAndSetBucket(bucketName.GetString(), location == blEU ? "EU" : nullptr);
        // The settings carry account type, access key and bucket name. Neither the secret key nor
        // a disk password is put in them.
        auto config = std::make_unique<BucketConfig>();
        config->accountType.Set(atAmazonPersonal);
        config->accessKey.Set(accessKey);
        config->bucketName.Set(bucketName);
        return config;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Changes the password of a disk the manager already holds, found by its id;
// ChangeBucketPasswordOnDisconnected does the same for one that is not connected. The bucket is a
// plain pointer looked up under the lock, and the lock stays held until the change returns.
bool KelvorDiskManager::ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                             bool encryptFilenames, const KelvorStringArray* legacyKeys) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket");
    return bucket->ChangeBucketPassword(oldPassword, password, encryptFilenames, legacyKeys);
}

// Opens the disk temporarily with the old password and sets the new one on it. Returns false when
// the old password is wrong; other failures are thrown. The secret key serves only to tell the
// account type: null or empty means atSharedS3, anything else atAmazonPersonal. The keys in the
// temporary configuration come from the configured accounts.
bool KelvorDiskManager::ChangeBucketPasswordOnDisconnected(const char* accessKey, const char* secretKey,
                                                           const char* bucketName, const char* oldPassword,
                                                           const char* newPassword, bool encryptFilenames,
                                                           const KelvorStringArray* legacyKeys,
                                                           const ConfigProxyServer* proxy) {
    const BucketAccountType accountType = secretKey == nullptr || *secretKey == '\0' ? atSharedS3 : atAmazonPersonal;
    if (GetBucketTypeFromName(bucketName, accessKey, accountType) != btAdv) KD_THROW_MSG(xAssertFailed, "bt == btAdv");
    CheckBucketText(CStr(bucketName));
    auto temporary = std::make_unique<GlobalConfig>();
    {
        KAutoMutex guard(&lock_);
        // This method also works without a loaded configuration: the cache directory of a fresh
        // GlobalConfig is then used, and no accounts are copied.
        CStr cache = config_ && config_->cacheDirectory.value.NotEmpty() ? config_->cacheDirectory.value
                                                                         : temporary->cacheDirectory.value;
        temporary->cacheDirectory.Set(cache + kTempFolder);
        if (config_) {
            // The accounts are copied one by one, so the temporary configuration shares no entries
            // with the live one after the lock is released.
            for (ConfigAmazonAccount* account : config_->amazonAccounts.Walk())
                temporary->amazonAccounts.PutRear(new ConfigAmazonAccount(*account, false));
        }
    }
    // The proxy comes from the caller and not from the live configuration. With null, the fresh
    // configuration keeps its own proxy settings.
    if (proxy != nullptr) {
        temporary->proxyServer.enabled.Set(proxy->enabled.value);
        temporary->proxyServer.proxyServer.Set(proxy->proxyServer.value);
        temporary->proxyServer.userName.Set(proxy->userName.value);
        temporary->proxyServer.password.Set(proxy->password.value);
    }
    auto* disk = new BucketConfig;
    disk->accessKey.Set(accessKey);
    disk->bucketName.Set(bucketName);
    disk->accountType.Set(accountType);
    // The disk has to be opened with the password it has now; the new one comes into play only in
    // the work below.
    disk->encryptionKey.Set(oldPassword ? oldPassword : "");
    temporary->AddBucketConfig(disk);
    std::unique_ptr<KelvorDiskBase> format = OnlineDiskStack::CreateFormatDisk(btAdv, clock_, bucketParts_.onlineCheck);
    // The work runs only after setup has accepted the old password, so a wrong one returns false
    // before anything is changed. Capturing by reference is fine because the work is called before
    // OnTemporaryDisk returns.
    return OnTemporaryDisk(*format, disk, GetRequestSigner(accountType), GetBandwidthReporter(accountType),
                           [&](KelvorDiskBase& opened) {
                               auto* advanced = dynamic_cast<KelvorDiskAdv*>(&opened);
                               if (advanced == nullptr) KD_THROW_MSG(xAssertFailed, "bt == btAdv");
                               advanced->SetBucketPassword(oldPassword, newPassword, encryptFilenames, legacyKeys);
                           });
}

// Takes the service's list first and then appends the disks of each personal Amazon account. A
// failure of the service fails the whole call, while a KDException from one personal account is
// logged at most and the other accounts are still listed.
FoundBucketListPtr KelvorDiskManager::GetBucketList() {
    CStr ticket;
    std::unique_ptr<ConfigProxyServer> proxy;
    std::vector<PersonalAccount> accounts;
    {
        KAutoMutex guard(&lock_);
        if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
        ticket = config_->loginTicket.value;
        proxy = std::make_unique<ConfigProxyServer>(config_->proxyServer, false);
        for (ConfigAmazonAccount* account : config_->amazonAccounts.Walk())
            accounts.push_back({account->accessKey.value, account->secretKey.value, account->nickname.value});
    }
    FoundBucketListPtr list;
    try {
        list = KDWebServices::GetBucketList(ticket.GetString(), proxy.get(), false, nullptr);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // The personal accounts are appended to this list, so it has to exist even when the service
    // returned none.
    if (!list) list.reset(new FoundBucketList);
    const CStr proxyText = proxy->GetPackedString();
    for (const PersonalAccount& account : accounts) {
        // The try block sits inside the loop so that one account with bad keys does not cost the
        // user the rest of the list.
        try {
            ConfigAmazonAccount entry;
            entry.accessKey.Set(account.accessKey);
            entry.secretKey.Set(account.secretKey);
            entry.nickname.Set(account.nickname);
            GetPersonalAmazonAccountBucketList(*list, entry, proxyText);
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintException(etError, e,
                                          "Error getting online disk list for Amazon account %s (AccessKey=%s)",
                                          account.nickname.GetString(), account.accessKey.GetString());
        }
    }
    // The front end names personal accounts by access key; the keys stay here.
    for (FoundBucketInfo* record : list->Walk()) record->secretKey.Empty();
    return list;
}

// Works in two stages: first it gathers the names from the store, then it filters them and builds
// the records. Nothing is added to out before the store requests are done, so a failed request
// leaves out as it was.
void KelvorDiskManager::GetPersonalAmazonAccountBucketList(FoundBucketList& out, const ConfigAmazonAccount& account,
                                                           const CStr& proxy) {
    const CStr& accessKey = account.accessKey.value;
    std::unique_ptr<S3Request> request = PersonalRequest(accessKey, account.secretKey.value, proxy);
    request->SetClock(clock_);
    KFoundFileListPtr buckets;
    try {
        buckets = request->GetBucketList();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    if (!buckets) return;
    // Advanced buckets hold one online disk per top-level folder.
    std::vector<CStr> names;
    std::vector<CStr> expanded;
    try {
        for (KFoundFile* bucket : buckets->Walk()) {
            const CStr name(bucket->fileName);
            if (GetBucketTypeFromName(name, accessKey, atAmazonPersonal) != btAdv) {
                names.push_back(name);
                continue;
            }
            // The folders are read through a new request bound to this one bucket. The US question
            // is answered before SetBucket is entered, because its result is an argument of that
            // call.
            auto folderRequest = PersonalRequest(accessKey, account.secretKey.value, proxy);
            folderRequest->SetClock(clock_);
            folderRequest->SetBucket(name.GetString(), folderRequest->IsBucketUS(name.GetString()));
            if (KFoundFileListPtr folders = folderRequest->GetSubBuckets()) {
                // Each folder goes to the front, which reverses the order. Bucket "a" with folders
                // "x" and "y" gives "a/y", "a/x", and the folders of a later bucket come before
                // these. An advanced bucket without folders adds nothing, and the bucket itself is
                // not listed.
                for (KFoundFile* folder : folders->Walk())
                    expanded.insert(expanded.begin(), name + "/" + folder->fileName);
            }
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // Plain buckets follow the expanded ones: with a further bucket "p" the order is "a/y", "a/x",
    // "p".
    expanded.insert(expanded.end(), names.begin(), names.end());
    // Read after the store requests, so a deletion that started while they ran is taken into
    // account too.
    const std::vector<CStr> deleting = BucketsBeingDeleted();
    const int serverCount =
        atoi(ServerSideSettings::Instance()
                 .GetSetting(kServerCountKey, kDefaultServerCount, proxy.IsEmpty() ? nullptr : proxy.GetString(), -1)
                 .GetString());
    for (const CStr& name : expanded) {
        bool hidden = false;
        // The comparison is on the full name, so for a disk in an advanced bucket it includes the
        // folder part, as in "a/x".
        for (const CStr& gone : deleting) hidden = hidden || gone == name;
        if (hidden) continue;
        try {
            // Only names that can be an online disk's folder and settings.
            CheckBucketText(name);
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 3)
                ExternDebugPrint("Skipping online disk %s: %s", name.GetString(), e.message.GetString());
            // A name that fails the check drops just this entry, and the loop goes on with the
            // next.
            continue;
        }
        auto* record = new FoundBucketInfo;
        record->plusServer = GetS3PlusServerHost(name.GetString(), serverCount);
        record->fileName = name;
        record->accessKey = accessKey;
        record->accountNickname = account.nickname.value;
        record->accountType = atAmazonPersonal;
        record->displayName = BucketNameToDisplayName(name.GetString(), accessKey, atAmazonPersonal);
        record->type = GetBucketTypeFromName(name.GetString(), accessKey, atAmazonPersonal);
        record->access = FoundBucketInfo::DefaultAccess;
        record->disabledFeatures = kPersonalDisabledFeatures;
        // No id is assigned here: all personal records carry 0, so the id cannot tell them apart.
        record->bucketId = 0;
        out.PutRear(record);
    }
}

// Collects the names that the personal listing must leave out. A task counts only while it is
// active; once it ends, the store's own answer decides again whether the disk is shown.
std::vector<CStr> KelvorDiskManager::BucketsBeingDeleted() {
    std::vector<CStr> names;
    for (ManagerTask* task : managerTasks_.Walk()) {
        if (task->GetTaskType() != mttDeleteBucket || !task->IsActive()) continue;
        if (auto* deletion = dynamic_cast<DeleteBucketTask*>(task)) names.push_back(deletion->GetBucketName());
    }
    return names;
}

// For the shared account types the service is asked directly and the method returns after its
// answer. For atAmazonPersonal a DeleteBucketTask does the work and is kept in managerTasks_,
// where BucketsBeingDeleted finds it.
void KelvorDiskManager::DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey) {
    const CStr diskName(name ? name : "");
    CStr ticket, secretKey;
    std::unique_ptr<ConfigProxyServer> proxy;
    {
        KAutoMutex guard(&lock_);
        if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
        ticket = config_->loginTicket.value;
        proxy = std::make_unique<ConfigProxyServer>(config_->proxyServer, false);
        if (accessKey != nullptr) secretKey = config_->GetSecretKey(accessKey);
    }
    if (accountType != atAmazonPersonal) {
        if (accountType != atSharedS3 && accountType != atOrvane && accountType != atGoogleStorage)
            KD_THROW_MSG(xFailed, "Unsupported account type");
        CheckBucketText(diskName);
        KDWebServices::DeleteBucket(ticket.GetString(), diskName.GetString(), proxy.get());
        return;
    }
    if (accessKey == nullptr || *accessKey == '\0') KD_THROW_MSG(xAssertFailed, "accessKey");
    auto task = std::make_unique<DeleteBucketTask>(
        DeleteBucketTask::Parts{clock_, bucketParts_.onlineCheck, deleteBucketStorage_});
    // The task is started before it is queued. If that throws, the unique_ptr destroys it and
    // managerTasks_ never sees it.
    try {
        task->DeleteBucket(accessKey, secretKey.GetString(), diskName.GetString(), proxy.get());
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // A shut-down in the meantime has stopped the tasks: this one stops with it.
    KAutoMutex guard(&lock_);
    // Ownership is released only when the task is queued. Without a configuration the unique_ptr
    // keeps it and destroys it on return, after the lock is let go, because the guard was declared
    // later.
    if (config_) managerTasks_.PutRear(task.release());
}

// Tries the keys by listing the account's buckets and dropping the answer. False covers any
// KDException, an unreachable store as much as refused keys. A missing configuration is no error
// here; the request then goes out without a proxy.
bool KelvorDiskManager::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) {
    CStr proxy;
    {
        KAutoMutex guard(&lock_);
        if (config_) proxy = config_->proxyServer.GetPackedString();
    }
    try {
        std::unique_ptr<S3Request> request = PersonalRequest(accessKey, secretKey, proxy);
        request->SetClock(clock_);
        request->GetBucketList();
        return true;
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 3) ExternDebugPrintException(etWarning, e, "Amazon S3 credentials refused");
        return false;
    }
}

// The id is tested only for existence: known disks share one address that depends on the
// configured listen port alone. An unknown id or a missing configuration gives an empty text, not
// an exception.
CStr KelvorDiskManager::GetWebAccessURLByBucketID(int bucketID) {
    KAutoMutex guard(&lock_);
    if (!config_ || GetBucketByID(bucketID) == nullptr) return CStr();
    // This edition serves no web path of its own.
    return CStr::FormatStatic("http://localhost:%d/", int(config_->listenPort.value));
}

void KelvorDiskManager::RestartKeyManagerForBucketByID(int bucketID) {
    KAutoMutex guard(&lock_);
    // An unknown id is ignored silently, whereas ChangeBucketPassword throws for one.
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->RestartKeyManager();
}

// Reports success for any argument and changes nothing.
bool KelvorDiskManager::UpdateSubAccount(const char*) { return true; }

// A fixed answer that depends on no account or configuration.
bool KelvorDiskManager::IsSubAccountPasswordUpdatable() { return false; }

// KelvorDiskManager: the web-service login, the refresh of the online disks
// from the account's list, and the renewal of the login ticket.
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "diskformats/ProviderSetup.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMachineKey.h"
#include "foundation/KSysLog.h"
#include "manager/KelvorDiskManager.h"

namespace {

// Renewal failures that wait for the next regular renewal instead of a retry.
constexpr int kRenewLaterCodes[] = {35, xAccountLoginFailed, 65};

// The text whose MD5 the login sends as key hash.
CStr IdentityText(const GlobalConfig& config) {
    // Three sources in order: user "ann" with domain "corp" gives "ann@corp"; without a domain the
    // access key of the first Amazon account is used; without such an account, the machine key.
    if (config.loginAccount.domain.value.NotEmpty())
        return CStr::FormatStatic("%s@%s", config.loginAccount.userName.value.GetString(),
                                  config.loginAccount.domain.value.GetString());
    if (ConfigAmazonAccount* first = config.amazonAccounts.GetFirst()) return first->accessKey.value;
    return GetMachineKey();
}

BucketConfig* FindByName(GlobalConfig& config, const CStr& name) {
    // The name has to match exactly, and the first disk that does is returned; null means none
    // did.
    for (BucketConfig* disk : config.buckets.Walk())
        if (disk->bucketName.value == name) return disk;
    return nullptr;
}

// The server-side settings every matching record carries.
void TakeServerSettings(BucketConfig& disk, const FoundBucketInfo& record) {
    disk.lastBackupValidationResult.Set(record.backupVaultActionRequired);
    disk.bucketDisabledFeatures.Set(record.disabledFeatures);
    disk.plusServer.Set(record.plusServer);
    disk.bucketAccess.Set(record.access);
    disk.backendBucketID.Set(CStr::FormatStatic("%d", record.bucketId));
    // The access key is taken over for this one account type only; disks of other types keep the
    // key they have.
    if (disk.accountType.value == atOrvane) disk.accessKey.Set(record.accessKey);
}

}  // namespace

void KelvorDiskManager::Login(bool firstLogin) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    GlobalConfig& config = *config_;
    // Worked out before the request, from the settings as they are now; StoreLogin may change the
    // user name afterwards.
    const CStr identity = IdentityText(config);
    const int64_t usageFlags = GetConfigUsageFlags(&config);
    const KDLoginCredential credential{config.loginAccount.userName.value, config.loginAccount.password.value, ""};
    bool isSubAccount = false;
    CStr errorText, userName;
    int32_t userID = 0;
    uint32_t loginInterval = 0, updateInterval = 0;
    std::unique_ptr<KDException> failure;
    const CStr ticket = KDWebServices::GetLoginTicket(
        credential, isSubAccount, &config.proxyServer, &errorText, &userName, int32_t(clock_->WallTime()), true,
        config.computerName.value.GetString(), identity.GetString(), firstLogin, usageFlags, nullptr, &userID, &failure,
        &loginInterval, &updateInterval);
    // An empty ticket is the sign of failure. Nothing has been stored yet, so the previous ticket
    // and intervals stay in place when this throws.
    if (ticket.IsEmpty()) {
        if (failure) KD_RETHROW(*failure);
        KD_THROW_MSG(xAssertFailed, "loginTicketException != NULL");
    }
    // The ticket has to be stored first, because RefreshBuckets asks for the disk list with the
    // ticket found in the configuration.
    StoreLogin(ticket, isSubAccount, userName, loginInterval, updateInterval, userID);
    RefreshBuckets(firstLogin);
}

void KelvorDiskManager::StoreLogin(const CStr& ticket, bool isSubAccount, const CStr& userName, uint32_t loginInterval,
                                   uint32_t updateInterval, int32_t userID) {
    // An interval of 0 would renew or check on every tick.
    loginInterval_ = loginInterval != 0 ? loginInterval : KDWebServices::DefaultLoginInterval;
    updateCheckInterval_ = updateInterval != 0 ? updateInterval : KDWebServices::DefaultUpdateCheckInterval;
    userID_ = userID;
    GlobalConfig& config = *config_;
    config.subAccountFlag.Set(isSubAccount);
    config.loginTicket.Set(ticket);
    // The signer is given the new ticket along with the configuration, so both hold the same one.
    requestSigner_.SetLoginTicket(config.loginTicket.value);
    // The server's spelling of the user name is adopted, but an empty or equal one leaves the
    // setting untouched.
    if (userName.NotEmpty() && !(userName == config.loginAccount.userName.value))
        config.loginAccount.userName.Set(userName);
    SaveConfig(AllowUserInteraction);
    // Counts from now with the interval already corrected for 0. At time 1000 with an interval of
    // 600 the next renewal is due at 1600.
    ticketRenewalTime_ = clock_->WallTime() + loginInterval_;
}

FoundBucketListPtr KelvorDiskManager::GetWebServiceBucketList() {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    // Needs a stored ticket. Login calls this while it holds lock_, which works because the lock
    // can be taken again by the same thread.
    return KDWebServices::GetBucketList(config_->loginTicket.value.GetString(), &config_->proxyServer, false, nullptr);
}

// Best effort: a failure leaves the settings as far as they were changed and
// the login successful. Only the web service's records carry server-side
// settings; personal disks keep their own.
void KelvorDiskManager::RefreshBuckets(bool firstLogin) {
    try {
        FoundBucketListPtr records = GetWebServiceBucketList();
        bool replaced = false;
        if (records) {
            for (FoundBucketInfo* record : records->Walk()) {
                // Tested again for each record, since handling the previous one may have dropped
                // the configuration.
                if (!config_) break;
                RefreshBucket(*record, firstLogin, replaced);
            }
        }
        if (!config_) return;
        // Only a replaced disk leads to a save here; settings merely taken from a record do not.
        // BackupConfig runs before the save overwrites the file.
        if (replaced) {
            BackupConfig();
            SaveConfig(AllowUserInteraction);
        }
        KelvorConfigFile::CleanConfigurationOptions(config_.get());
    } catch (KDException&) {
    }
}

void KelvorDiskManager::RefreshBucket(FoundBucketInfo& record, bool firstLogin, bool& replaced) {
    try {
        // The name becomes the disk's cache folder: nothing outside its root.
        CheckBucketText(record.fileName);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Skipping online disk record: %s", e.message.GetString());
        return;
    }
    // A disk that already has the record's name only takes the server's settings and is not
    // restarted.
    if (BucketConfig* disk = FindByName(*config_, record.fileName)) {
        TakeServerSettings(*disk, record);
        return;
    }
    // A record can name the disk it replaces. With a disk "a" and a record "b" whose shuffleBucket
    // is "a", disk "a" is renamed to "b" and takes over its account data. If neither name is
    // known, the record is ignored and no disk is added.
    BucketConfig* disk = record.shuffleBucket.NotEmpty() ? FindByName(*config_, record.shuffleBucket) : nullptr;
    if (disk == nullptr) return;
    if (kelvorDebugLevel.load() > 0)
        ExternDebugPrint("Replacing bucket %s with %s.", disk->bucketName.value.GetString(),
                         record.fileName.GetString());
    disk->bucketName.Set(record.fileName);
    disk->plusServer.Set(record.plusServer);
    disk->accountType.Set(record.accountType);
    disk->accessKey.Set(record.accessKey);
    disk->backendBucketID.Set(CStr::FormatStatic("%d", record.bucketId));
    // bucketID is not changed by the replacement, so the running disk can still be found by it. On
    // the first login no restart is done.
    if (!firstLogin) RestartReplacedBucket(*disk);
    // Sent even if the restart failed, because RestartReplacedBucket reports its exceptions and
    // does not pass them on.
    KDWebServices::ShufflePingback(config_->loginTicket.value.GetString(), record.fileName.GetString(),
                                   &config_->proxyServer);
    replaced = true;
}

void KelvorDiskManager::RestartReplacedBucket(BucketConfig& config) {
    BucketManager* running = GetBucketByID(config.bucketID.value);
    if (running == nullptr) return;
    // Read before the shutdown, so that the disk comes back with its drive as it was set.
    const bool driveWasEnabled = config.networkDrive.IsEnabled(PlatformVersionLinux);
    try {
        ShutdownBucket(running);
        StartBucket(&config, driveWasEnabled, true);
    } catch (KDException& e) {
        ReportRestartFailure(e, config);
    }
}

// A replaced disk that does not come back is an outage the administrator must see.
void KelvorDiskManager::ReportRestartFailure(KDException& e, const BucketConfig& config) {
    e.activityID = config.bucketID.value;
    e.AddStackTrace(__FILE__, __LINE__, "");
    const CStr text = CStr::FormatStatic("Failed to restart online disk %s after its replacement",
                                         config.bucketName.value.GetString());
    // The system log gets the message at any debug level; only the debug print depends on it.
    NotifySysLog(text.GetString());
    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("%s: %s", text.GetString(), e.message.GetString());
    if (events_) events_->OnException(etError, e, text.GetString());
}

void KelvorDiskManager::RenewLoginTicket() {
    KAutoMutex guard(&lock_);
    try {
        Login(false);
        // Runs only after a successful login, so the running disks pick up the new ticket.
        UpdateBucketManagers();
    } catch (KDException& e) {
        const time_t now = clock_->WallTime();
        bool later = false;
        for (int code : kRenewLaterCodes) later = later || static_cast<int>(e.code) == code;
        const uint32_t interval = loginInterval_ != 0 ? loginInterval_ : KDWebServices::DefaultLoginInterval;
        // A failed renewal still has to move the due time, or it would stay in the past. The
        // listed codes wait a full interval, other failures only the short retry delay.
        ticketRenewalTime_ = now + (later ? interval : kRenewalRetryDelay);
        // Other failures leave the disks running on the old ticket. A rejected login shuts the
        // manager down and is then reported to the event sink.
        if (e.code != xAccountLoginFailed) return;
        Shutdown();
        if (events_) events_->OnException(etError, e, "Configured login information is no longer valid");
    }
}

void KelvorDiskManager::UpdateBucketManagers() {
    KAutoMutex guard(&lock_);
    // Only running disks are visited; their count and order are not changed here.
    for (BucketManager* bucket : bucketManagers_.Walk()) {
        bucket->UpdateLoginTicket();
        bucket->UpdateKelvorServer();
    }
}

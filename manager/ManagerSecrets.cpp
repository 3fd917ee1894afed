/*
 * Hides and restores the secrets of a configuration through one traversal, SecretPairs::Walk,
 * which hands each secret to a callback together with its counterpart in a second configuration.
 * Masking and the placeholder test walk one configuration alone, so their counterpart is null;
 * restoring walks the incoming one against the active one. A new kind of secret has to be added to
 * Walk, and all three operations then cover it.
 */
#include "manager/ManagerSecrets.h"

#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"

namespace ManagerSecrets {

const char* const Placeholder = "**hidden**";

namespace {

bool IsPlaceholder(const CStr& value) { return value == Placeholder; }

// An empty secret stays empty, so the reader can tell "not set" from "set but hidden", and
// restoring later leaves it empty.
void Mask(CStr& value) {
    if (value.NotEmpty()) value = Placeholder;
}

// Visits every secret of one configuration with its counterpart in another (or
// null when that has none).
class SecretPairs {
public:
    // visit(value, counterpart or null, item name)
    template <class Visit>
    static void Walk(GlobalConfig& config, const GlobalConfig* other, Visit&& visit) {
        visit(config.loginAccount.password.value, other ? &other->loginAccount.password.value : nullptr,
              "loginAccount/password");
        visit(config.loginTicket.value, other ? &other->loginTicket.value : nullptr, "loginTicket");
        visit(config.proxyServer.password.value, other ? &other->proxyServer.password.value : nullptr,
              "proxyServer/password");
        for (ConfigAmazonAccount* account : config.amazonAccounts.Walk()) {
            // Matching goes by access key, not by position, so reordered accounts still find their
            // own secret. An account whose access key was changed has no match, and a placeholder
            // left in its secret key is then refused by RestoreSecrets.
            const ConfigAmazonAccount* match = other ? FindAccount(*other, account->accessKey.value) : nullptr;
            visit(account->secretKey.value, match ? &match->secretKey.value : nullptr, "amazonAccounts/secretKey");
        }
        for (BucketConfig* disk : config.buckets.Walk()) {
            const BucketConfig* match = other ? FindDisk(*other, disk->bucketID.value) : nullptr;
            WalkDisk(*disk, match, visit);
        }
    }

private:
    template <class Visit>
    static void WalkDisk(BucketConfig& disk, const BucketConfig* other, Visit& visit) {
        visit(disk.secretKey.value, other ? &other->secretKey.value : nullptr, "BucketConfig/secretKey");
        visit(disk.encryptionKey.value, other ? &other->encryptionKey.value : nullptr, "BucketConfig/encryptionKey");
        KelvorStringArray& keys = disk.decryptionKeys.strings;
        for (int i = 0; i < keys.Count(); ++i) {
            // Keys have no identifier, so the index decides. With three incoming keys and two
            // active ones, index 2 gets null: a new key typed there is accepted, a placeholder
            // there is refused. Removing or reordering earlier keys shifts which active value a
            // placeholder receives.
            const CStr* match =
                other && i < other->decryptionKeys.strings.Count() ? other->decryptionKeys.strings.GetAt(i) : nullptr;
            visit(*keys.GetAt(i), match, "BucketConfig/decryptionKeys");
        }
        for (BackupJobConfig* job : disk.backupJobs.Walk()) {
            // Shares are searched only inside the matched job of the matched disk; if either level
            // has no match, every share below it gets a null counterpart.
            const BackupJobConfig* jobMatch = other ? FindJob(*other, job->backupJobID.value) : nullptr;
            for (NetworkShareConfig* share : job->networkShares.Walk()) {
                const NetworkShareConfig* match = jobMatch ? FindShare(*jobMatch, share->uncPath.value) : nullptr;
                visit(share->password.value, match ? &match->password.value : nullptr, "NetworkShareConfig/password");
            }
        }
    }

    static const ConfigAmazonAccount* FindAccount(const GlobalConfig& config, const CStr& accessKey) {
        for (ConfigAmazonAccount* account : config.amazonAccounts.Walk())
            if (account->accessKey.value == accessKey) return account;
        return nullptr;
    }
    static const BucketConfig* FindDisk(const GlobalConfig& config, int bucketID) {
        for (BucketConfig* disk : config.buckets.Walk())
            if (disk->bucketID.value == bucketID) return disk;
        return nullptr;
    }
    static const BackupJobConfig* FindJob(const BucketConfig& disk, int backupJobID) {
        for (BackupJobConfig* job : disk.backupJobs.Walk())
            if (job->backupJobID.value == backupJobID) return job;
        return nullptr;
    }
    static const NetworkShareConfig* FindShare(const BackupJobConfig& job, const CStr& uncPath) {
        for (NetworkShareConfig* share : job.networkShares.Walk())
            if (share->uncPath.value == uncPath) return share;
        return nullptr;
    }
};

}  // namespace

void MaskSecrets(GlobalConfig& config) {
    SecretPairs::Walk(config, nullptr, [](CStr& value, const CStr*, const char*) { Mask(value); });
    // Emptied instead of masked, and not part of Walk, so HasPlaceholder and RestoreSecrets never
    // look at this key.
    config.configEncryptionKey.value.Empty();
}

bool HasPlaceholder(GlobalConfig& config) {
    bool found = false;
    // The walk has no early exit; the "found ||" keeps a hit from being overwritten by later
    // secrets.
    SecretPairs::Walk(config, nullptr,
                      [&found](CStr& value, const CStr*, const char*) { found = found || IsPlaceholder(value); });
    return found;
}

void RestoreSecrets(GlobalConfig& incoming, const GlobalConfig& active) {
    SecretPairs::Walk(incoming, &active, [](CStr& value, const CStr* counterpart, const char* item) {
        // Values that are not the placeholder are kept before the counterpart is examined, which
        // is what lets a new account or disk bring its own secrets. The throw below can come after
        // earlier values were already replaced.
        if (!IsPlaceholder(value)) return;
        if (!counterpart)
            KD_THROW(xInvalidSettingsData, "A hidden value has no counterpart in the active configuration: %s", item);
        value = *counterpart;
    });
}

}  // namespace ManagerSecrets

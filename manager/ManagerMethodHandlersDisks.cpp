// Handlers: online disks, backup jobs, accounts and manager tasks.
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "foundation/KDException.h"
#include "foundation/KelvorStringArray.h"
#include "manager/IKDManagerOperations.h"
#include "manager/ManagerMethodConversions.h"
#include "manager/ManagerMethodHandlers.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRValue.h"

namespace mgrmethods {

namespace {

using Target = ManagerMethodTarget;
using Call = KXRMethodCall;
using Response = KXRMethodResponse;

// Parses with fresh ids, so run-time ids in the sent text do not carry over to the added disk. The
// settings object then moves into the operation, and the handler must not touch it afterwards.
void AddBucket(Target& m, Call& call, Response& response) {
    std::unique_ptr<BucketConfig> config = mgrconvert::BucketConfigFromText(String(call, "configuration"), true);
    response.AddParam("return", m.operations.AddBucket(std::move(config)));
}

// Adds nothing to the response: the caller sees success only by the absence of an exception. The
// other handlers with an unnamed Response parameter work the same way.
void RemoveBucket(Target& m, Call& call, Response&) { m.operations.RemoveBucket(Int(call, "bucketID")); }

// The disk id is read before the settings are parsed, so a call without "bucketID" fails on that
// first. Unlike BucketConfigFromText, the job conversion has no switch for ids and asks for fresh
// ones each time.
void AddBackupJob(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    std::unique_ptr<BackupJobConfig> config = mgrconvert::BackupJobConfigFromText(String(call, "configuration"));
    response.AddParam("return", m.operations.AddBackupJob(bucketID, std::move(config)));
}

// The first id goes into a local to fix the reading order. C++ leaves the evaluation order of
// function arguments open, so with two reads in one argument list it would be uncertain which
// missing parameter is reported. Handlers with several parameters follow this pattern.
void RemoveBackupJob(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    m.operations.RemoveBackupJob(bucketID, Int(call, "backupJobID"));
}

void CreateBackupVault(Target& m, Call& call, Response&) { m.operations.CreateBackupVault(Int(call, "bucketID")); }
void EnableAllBackups(Target& m, Call& call, Response&) { m.operations.EnableAllBackups(Bool(call, "enable")); }
void IsAllBackupsEnabled(Target& m, Call&, Response& response) {
    response.AddParam("return", m.operations.IsAllBackupsEnabled());
}
void EnableSync(Target& m, Call& call, Response&) { m.operations.EnableSync(Bool(call, "enable")); }
void IsSyncEnabled(Target& m, Call&, Response& response) { response.AddParam("return", m.operations.IsSyncEnabled()); }

// The password is checked against the settings in the call, not against a disk looked up by id.
// Ids are kept as sent (false), and the operation only borrows the settings object, which is freed
// when the handler returns.
void CheckBucketPassword(Target& m, Call& call, Response& response) {
    std::unique_ptr<BucketConfig> config = mgrconvert::BucketConfigFromText(String(call, "configuration"), false);
    const CStr password = String(call, "password");
    response.AddParam("return", m.operations.CheckBucketPassword(*config, password));
}

// Both passwords are optional, and absent differs from empty. A call with "password" set to "" and
// no "oldPassword" passes nullptr for the old password and a pointer to an empty text for the new
// one. Reading them without the ContainsParam test would turn an absent password into an error.
void ChangeBucketPassword(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    const bool encryptFilenames = Bool(call, "encryptFilenames");
    const bool hasOld = call.ContainsParam("oldPassword");
    const bool hasNew = call.ContainsParam("password");
    // The texts are kept in locals because the operation receives raw pointers from GetString(),
    // which have to stay valid until it returns.
    const CStr oldPassword = hasOld ? String(call, "oldPassword") : CStr();
    const CStr password = hasNew ? String(call, "password") : CStr();
    // Stays null when the call has no "legacyKeys", so the operation can tell a missing list from
    // an empty one. The array remains owned here and is only lent to the operation.
    std::unique_ptr<KelvorStringArray> legacyKeys;
    if (call.ContainsParam("legacyKeys")) {
        legacyKeys = std::make_unique<KelvorStringArray>();
        call.GetValueParam("legacyKeys")->GetCheckedCStrArray(legacyKeys.get());
    }
    response.AddParam("return", m.operations.ChangeBucketPassword(bucketID, hasOld ? oldPassword.GetString() : nullptr,
                                                                  hasNew ? password.GetString() : nullptr,
                                                                  encryptFilenames, legacyKeys.get()));
}

// The type parameters travel as plain ints and are cast to the enums. The numeric values of
// BucketType and BucketAccountType are therefore part of the call format, and renumbering them
// would change what existing callers ask for.
void CreateBucket(Target& m, Call& call, Response& response) {
    const auto bucketType = static_cast<BucketType>(Int(call, "bucketType"));
    const auto accountType = static_cast<BucketAccountType>(Int(call, "accountType"));
    const CStr name = String(call, "name");
    const int location = Int(call, "location");
    const CStr accessKey = String(call, "accessKey");
    std::unique_ptr<BucketConfig> config =
        m.operations.CreateBucket(bucketType, accountType, name, location, accessKey);
    // A null result becomes an exception, because BucketConfigText needs an object to write. The
    // text it returns has the form that BucketConfigFromText reads, so a caller can edit it and
    // send it on to "mgr.AddBucket".
    if (!config) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    response.AddParam("return", mgrconvert::BucketConfigText(*config));
}

// Names its target by account type, name and access key, whereas RemoveBucket takes the id of a
// disk.
void DeleteBucket(Target& m, Call& call, Response&) {
    const auto accountType = static_cast<BucketAccountType>(Int(call, "accountType"));
    const CStr name = String(call, "name");
    const CStr accessKey = String(call, "accessKey");
    m.operations.DeleteBucket(accountType, name, accessKey);
}

// Null is an accepted result here and is sent as the same text ListText would give for a list
// without records. The vault and backup lists treat null as an error instead.
void GetBucketList(Target& m, Call&, Response& response) {
    FoundBucketListPtr list = m.operations.GetBucketList();
    response.AddParam("return", list ? mgrconvert::ListText("bucketList", *list) : CStr("<bucketList></bucketList>"));
}

void CheckAmazonS3Credentials(Target& m, Call& call, Response& response) {
    const CStr accessKey = String(call, "accessKey");
    const CStr secretKey = String(call, "secretKey");
    response.AddParam("return", m.operations.CheckAmazonS3Credentials(accessKey, secretKey));
}

void GetWebAccessURLByBucketID(Target& m, Call& call, Response& response) {
    response.AddParam("return", m.operations.GetWebAccessURLByBucketID(Int(call, "bucketID")));
}

void RestartKeyManagerForBucketByID(Target& m, Call& call, Response&) {
    m.operations.RestartKeyManagerForBucketByID(Int(call, "bucketID"));
}

void UpdateSubAccount(Target& m, Call& call, Response& response) {
    response.AddParam("return", m.operations.UpdateSubAccount(String(call, "password")));
}

void IsSubAccountPasswordUpdatable(Target& m, Call&, Response& response) {
    response.AddParam("return", m.operations.IsSubAccountPasswordUpdatable());
}

// All six parameters are required and are read before the operation starts, so a missing or
// mistyped one stops the call before anything is upgraded. The deleteOld flag travels under the
// name "delete".
void UpgradeBucket(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    const CStr name = String(call, "name");
    const bool highSecurity = Bool(call, "highSecurity");
    const CStr password = String(call, "password");
    const bool encryptFilenames = Bool(call, "encryptFilenames");
    const bool deleteOld = Bool(call, "delete");
    m.operations.UpgradeBucket(bucketID, name, highSecurity, password, encryptFilenames, deleteOld);
}

// A vault is addressed by the disk id together with its GUID text.
void DeleteBackupVault(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    m.operations.DeleteBackupVault(bucketID, String(call, "backupGUID"));
}

}  // namespace

// The handlers have internal linkage, so this table is the only way other code gets to them; a new
// handler does nothing until it is added here. The strings are what callers send: a handler can be
// renamed freely, a string cannot.
void AddDiskAndAccountHandlers(ManagerMethodTable& table) {
    table.Add("mgr.AddBucket", AddBucket);
    table.Add("mgr.RemoveBucket", RemoveBucket);
    table.Add("mgr.AddBackupJob", AddBackupJob);
    table.Add("mgr.RemoveBackupJob", RemoveBackupJob);
    table.Add("mgr.CreateBackupVault", CreateBackupVault);
    table.Add("mgr.EnableAllBackups", EnableAllBackups);
    table.Add("mgr.IsAllBackupsEnabled", IsAllBackupsEnabled);
    table.Add("mgr.EnableSync", EnableSync);
    table.Add("mgr.IsSyncEnabled", IsSyncEnabled);
    table.Add("mgr.CheckBucketPassword", CheckBucketPassword);
    table.Add("mgr.ChangeBucketPassword", ChangeBucketPassword);
    table.Add("mgr.CreateBucket", CreateBucket);
    table.Add("mgr.DeleteBucket", DeleteBucket);
    table.Add("mgr.GetBucketList", GetBucketList);
    table.Add("mgr.CheckAmazonS3Credentials", CheckAmazonS3Credentials);
    table.Add("mgr.GetWebAccessURLByBucketID", GetWebAccessURLByBucketID);
    table.Add("mgr.RestartKeyManagerForBucketByID", RestartKeyManagerForBucketByID);
    table.Add("mgr.UpdateSubAccount", UpdateSubAccount);
    table.Add("mgr.IsSubAccountPasswordUpdatable", IsSubAccountPasswordUpdatable);
    table.Add("mgr.UpgradeBucket", UpgradeBucket);
    table.Add("mgr.DeleteBackupVault", DeleteBackupVault);
}

}  // namespace mgrmethods

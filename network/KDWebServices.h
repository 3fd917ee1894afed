#pragma once
// KDWebServices: the client of the maker's web services: the login that
// yields the login ticket (the credential the signing, plus and gateway
// servers accept), the list of the account's online disks, bucket creation
// and deletion, personal Amazon accounts, file shares and sub-account
// passwords. A class of static operations; each is one complete HTTPS request
// with its own client (KDWebServiceCall), so they may run on any thread.
//
// Answers are XML documents; element names are compared ignoring case.
// Tickets, credentials, keys and signatures never reach the debug log: the
// clients' traffic log is off and the debug log masks what exceptions carry.
//
// Failures (KDException): transport failures of the HTTP client, with this
// place added; 9 "xHTTPBadResult" for a status outside 2xx (HTTP-failure form:
// status, headers, body, server code and message); 10 "xXMLParseFailed" for an
// answer of the wrong form; 90 "xAssertFailed" for a negative
// "BackupVaultActionRequired". GetLoginTicket and ShufflePingback never throw.

#include <atomic>
#include <cstdint>
#include <memory>

#include "configuration/BucketTypes.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "network/FoundAwsAccountInfo.h"
#include "network/FoundBucketInfo.h"
#include "network/KDLoginCredential.h"
#include "network/PublishedFileInfo.h"
#include "network/ShareStreamDetails.h"

class ConfigProxyServer;
class ECCKeyManager;
class KXMLDoc;
class KXMLElement;

// Owner of a bucket list and its records.
struct FoundBucketListDeleter {
    void operator()(FoundBucketList* list) const { DeleteBucketList(list); }
};
using FoundBucketListPtr = std::unique_ptr<FoundBucketList, FoundBucketListDeleter>;

class KDWebServices {
public:
    static constexpr uint32_t DefaultLoginInterval = 43000;        // seconds
    static constexpr uint32_t DefaultUpdateCheckInterval = 86400;  // seconds
    static constexpr int ProductId = 19;
    static constexpr int VersionId = 110;
    static constexpr int PlatformId = 4;
    static constexpr int BucketListAttempts = 4;
    static constexpr int ListDisabledFeatures = -9;  // every feature bit but 8
    static constexpr int MaxLegacyKeys = 20;

    // Logs in. Returns the ticket, or an empty text on any failure, which then
    // fills errorText (the server's error message when its answer carried one,
    // else the exception's one-line form) and lastException, and is reported
    // once per failure under the activity id lastLoginExceptionID, shared by
    // all failures until a login succeeds (which withdraws that report). The
    // out pointers may be null. computerName null: this host's name. keyText
    // null: no key hash. keys: receives the account and sub-account keys of
    // the answer. Never throws.
    static CStr GetLoginTicket(const KDLoginCredential& credential, bool& isSubAccount, const ConfigProxyServer* proxy,
                               CStr* errorText, CStr* userName, int32_t timestamp, bool reportUsage,
                               const char* computerName, const char* keyText, bool firstUse, int64_t usageFlags,
                               ECCKeyManager* keys, int32_t* userId, std::unique_ptr<KDException>* lastException,
                               uint32_t* loginInterval, uint32_t* updateCheckInterval);

    // The account's online disks. Connection failures are tried again up to
    // three times after a pause of a second; every record's disabledFeatures
    // is ListDisabledFeatures. getSecretKey null: the switch is not sent.
    static FoundBucketListPtr GetBucketList(const char* loginTicket, const ConfigProxyServer* proxy, bool personalAws,
                                            const char* getSecretKey);

    // One "Bucket" element as a record, or null for an account type this
    // system does not serve. Throws 10 "Missing required element" without
    // "BucketName", "AccessKey" or "SecretKey", 90 for a negative
    // "BackupVaultActionRequired".
    static std::unique_ptr<FoundBucketInfo> CreateBucketInfoFromXML(KXMLElement* bucket);

    // Buckets of the account: the new bucket's record (null for an account
    // type outside the four), and deletion.
    static std::unique_ptr<FoundBucketInfo> CreateBucket(const char* loginTicket, const char* bucketName,
                                                         BucketAccountType accountType, BucketLocation location,
                                                         const ConfigProxyServer* proxy);
    static void DeleteBucket(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy);

    // Personal Amazon accounts registered with the account. proxy is in
    // KelvorHTTP's packed form (or null). secretKey null: not sent.
    static FoundAwsAccountListPtr GetAwsAccounts(const char* loginTicket, const char* proxy);
    static void AddUpdateAwsAccount(const char* loginTicket, const char* nickname, const char* accessKey,
                                    const char* secretKey, const ConfigProxyServer* proxy);
    static std::unique_ptr<FoundAwsAccountInfo> CreateAwsAccountInfoFromXML(KXMLElement* account);

    // File shares.
    static std::unique_ptr<PublishedFileInfo> PublishFile(const char* loginTicket, const char* expirationDate,
                                                          const char* networkPath, const char* localPath,
                                                          const char* displayName, const ConfigProxyServer* proxy);
    static ShareStreamDetails GetShareStreamDetails(const char* key, const char* fileName, const char* digest,
                                                    const char* extraHeaders, const ConfigProxyServer* proxy);
    // The header lines of a share request, signed with the file-share client
    // key (the "fileshare_client_key" endpoint setting).
    static CStr GetPublishFileHeaders(const char* loginTicket, const char* networkPath, const char* localPath,
                                      const char* displayName);
    static std::unique_ptr<PublishedFileInfo> CreatePublishedInfoFromXML(KXMLDoc& doc);

    // Sub-account passwords.
    static bool IsSubAccountPasswordUpdatable(const char* loginTicket, const char* userId,
                                              const ConfigProxyServer* proxy);
    static void UpdateSubAccount(const char* loginTicket, const char* userId, const char* password,
                                 const ConfigProxyServer* proxy);

    // Tells the service that a configured disk moved to its replacement
    // bucket. Failures only reach the debug log.
    static void ShufflePingback(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy);

    static int GetTestDisabledFeatures() { return 0; }

    // Activity id of the reported login failures; 0 when none is reported.
    static std::atomic<int32_t> lastLoginExceptionID;
};

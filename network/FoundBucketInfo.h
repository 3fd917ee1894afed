#pragma once
// FoundBucketInfo: one online disk the account offers, as the web services
// list it (bucket list, bucket creation), and its XML form "foundBucketInfo"
// for management clients.
//
// Ownership: a plain record; lists of them (FoundBucketList) belong to the
// caller, who clears them with deletion (DeleteBucketList).
// Thread safety: one thread at a time.
// Failures: none of its own; memory exhaustion throws KDException code 1.

#include <cstdint>
#include <memory>

#include "configuration/BucketTypes.h"
#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "foundation/KelvorStringArray.h"

class BucketConfig;
class GlobalConfig;
class KXMLElement;

class FoundBucketInfo : public KelvorListLinks<FoundBucketInfo> {
public:
    static constexpr int DefaultAccess = 3;

    // Empty texts, type btAdv, account type 0, access 3, every number 0, no
    // legacy keys, on no list.
    FoundBucketInfo();
    virtual ~FoundBucketInfo() = default;
    FoundBucketInfo(const FoundBucketInfo&) = delete;
    FoundBucketInfo& operator=(const FoundBucketInfo&) = delete;

    // Appends "<foundBucketInfo type='..' accountType='..' displayName='..'
    // fileName='..' accessKey='..' secretKey='..' password='..' access='..'
    // accountNickname='..' disabledFeatures='..' plusServer='..' />" with
    // every text XML-encoded. The other fields are not written.
    virtual void SaveToXML(CStr& out) const;
    // Reads those attributes back (names ignoring ASCII case); a missing
    // number reads as 0 and a missing text as empty.
    virtual void LoadFromXML(const KXMLElement* element);
    // New default online-disk settings for this disk, owned by owner (may be
    // null; the disk is not added to its list): account type, access key,
    // bucket name (the file name), access, disabled features, password,
    // backend bucket id and plus server. Neither the secret key nor the
    // display name is copied.
    std::unique_ptr<BucketConfig> CreateBucketConfig(GlobalConfig* owner) const;

    BucketType type = btAdv;  // disk format, from the bucket name
    BucketAccountType accountType = atAmazonPersonal;
    CStr displayName;                                // the name shown to users
    CStr fileName;                                   // the bucket name (with "/" and folder for advanced disks)
    CStr accessKey;                                  // storage access key (Orvane: the storage URL)
    CStr secretKey;                                  // storage secret key, often empty
    CStr password;                                   // the disk's password, when the service holds it
    int32_t access = DefaultAccess;                  // access level granted to this user
    CStr accountNickname;                            // the account's name
    int32_t bucketId = 0;                            // the service's number of the bucket
    int32_t disabledFeatures = 0;                    // feature bits switched off
    CStr plusServer;                                 // plus-server host of the disk
    CStr shuffleBucket;                              // the bucket this one replaces, or empty
    KelvorStringArray legacyDecryptionKeys{50, 25};  // keys of earlier encryption, in answer order
    int32_t backupVaultActionRequired = 0;           // never negative
};

using FoundBucketList = KelvorList<FoundBucketInfo, KNullMutex, 0>;

// Deletes every record of the list, then the list, and sets the pointer to
// null; a null list is left alone.
void DeleteBucketList(FoundBucketList*& list);

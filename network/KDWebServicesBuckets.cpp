// The account's online disks: the bucket list, one bucket's record, and
// bucket creation and deletion.

#include "configuration/BucketNames.h"
#include "configuration/ConfigProxyServer.h"
#include "foundation/KDClock.h"
#include "foundation/KXMLDoc.h"
#include "network/HTTPFailure.h"
#include "network/KDEndpoints.h"
#include "network/KDWebAnswerText.h"
#include "network/KDWebServiceCall.h"
#include "network/KDWebServices.h"

namespace {

// The account types this system serves, by their names in answers.
bool AccountTypeFromText(const KXMLElement* bucket, BucketAccountType& type) {
    // An absent type counts as shared S3, but an unknown name returns false, which makes
    // CreateBucketInfoFromXML give null.
    CStr text;
    if (!ChildText(bucket, "AccountType", text)) {
        type = atSharedS3;
        return true;
    }
    static constexpr struct {
        const char* name;
        BucketAccountType type;
    } kTypes[] = {{"s3personal", atAmazonPersonal},
                  {"s3shared", atSharedS3},
                  {"orvane", atOrvane},
                  {"googles3", atGoogleStorage}};
    for (const auto& t : kTypes) {
        if (text.Compare(t.name) == 0) {
            type = t.type;
            return true;
        }
    }
    return false;
}

// For the fields without which a bucket record is useless; optional ones go through ChildText or
// OptionalNumber, which let them be absent.
CStr RequiredText(const KXMLElement* bucket, const char* name) {
    const KXMLElement* child = bucket->GetChildByName(name);
    if (child == nullptr) KD_THROW_MSG(xXMLParseFailed, "Missing required element");
    return CStr(child->GetData());
}

// A number element: false when missing or empty; code 10 when not a number.
template <class T>
bool OptionalNumber(const KXMLElement* bucket, const char* name, T& out) {
    CStr text;
    // Leaves out untouched, so the caller's field keeps the value it had before the call.
    if (!ChildText(bucket, name, text)) return false;
    if (!ParseDecimalAs(text.GetString(), out)) KD_THROW(xXMLParseFailed, "Invalid number in element %s", name);
    return true;
}

// Used when a record names no PlusServer of its own. Shared and personal Amazon buckets both take
// the default branch.
CStr DefaultPlusServer(BucketAccountType type) {
    switch (type) {
        case atOrvane:
            return KDEndpoints::Get(KDEndpoint::PlusServerOrvane);
        case atGoogleStorage:
            return KDEndpoints::Get(KDEndpoint::PlusServerGoogle);
        default:
            return KDEndpoints::Get(KDEndpoint::PlusServer);
    }
}

// The element holds the keys in one text separated by commas, so "k1,k2" appends two entries, in
// that order. A record without the element adds none.
void ReadLegacyKeys(const KXMLElement* bucket, KelvorStringArray& keys) {
    CStr text;
    if (!ChildText(bucket, "LegacyDecryptionKeys", text)) return;
    // The array size and the limit passed to Split must be the same constant, or Split could write
    // past the end of the array.
    CStr parts[KDWebServices::MaxLegacyKeys];
    const int count = text.Split(",", parts, KDWebServices::MaxLegacyKeys, false);
    for (int i = 0; i < count; ++i) keys.Append(parts[i]);
}

// These are the names used in createbucket requests, and they differ from those in answers: shared
// S3 is sent as "s3managed" but read back as "s3shared". Keep the two tables separate.
const char* BucketTypeName(BucketAccountType type) {
    return type == atOrvane ? "orvane" : type == atGoogleStorage ? "googles3" : "s3managed";
}

// With ticket T, personal accounts wanted and K as getSecretKey, the path is
// "/bucketlist.ashx?loginticket=T&personalaws=1&getsecretkey=K". A null getSecretKey drops the
// last parameter.
CStr BucketListPath(const char* loginTicket, bool personalAws, const char* getSecretKey) {
    CStr path = CStr::FormatStatic("/bucketlist.ashx?loginticket=%s&personalaws=%d", WebQueryValue(loginTicket),
                                   personalAws ? 1 : 0);
    if (getSecretKey != nullptr) path.AppendFormat("&getsecretkey=%s", WebQueryValue(getSecretKey));
    return path;
}

// The bucket list request; client failures are tried again after a pause.
void FetchBucketList(KDWebServiceCall& call, const CStr& path) {
    // The loop has no end condition because it leaves by return or by rethrow. With a limit of 3,
    // failures 1 and 2 each lead to a pause and failure 3 goes to the caller.
    for (int attempt = 1;; ++attempt) {
        try {
            call.Get(path);
            return;
        } catch (KDException& e) {
            if (attempt >= KDWebServices::BucketListAttempts) KD_RETHROW(e);
        }
        // The pause stands outside the handler, so the caught exception is already released while
        // the thread sleeps for one second.
        KDClock::System()->SleepMs(1000);
    }
}

}  // namespace

// Shared by GetBucketList and CreateBucket. There are two ways to reject a record: it throws when
// a required element is missing or a number is malformed, and returns null when the account type
// is unknown. Callers have to handle the null.
std::unique_ptr<FoundBucketInfo> KDWebServices::CreateBucketInfoFromXML(KXMLElement* bucket) {
    auto info = std::make_unique<FoundBucketInfo>();
    info->fileName = RequiredText(bucket, "BucketName");
    info->accessKey = RequiredText(bucket, "AccessKey");
    info->secretKey = RequiredText(bucket, "SecretKey");
    // The type must be settled before the lines below, since the bucket type, the display name and
    // the default server are all derived from it.
    if (!AccountTypeFromText(bucket, info->accountType)) return nullptr;
    // The result is ignored on purpose here and for the other optional texts: a record without
    // them is still valid.
    ChildText(bucket, "AccountName", info->accountNickname);
    info->type = GetBucketTypeFromName(info->fileName, info->accessKey, info->accountType);
    ChildText(bucket, "ShuffleBucket", info->shuffleBucket);
    ChildText(bucket, "BucketPassword", info->password);
    OptionalNumber(bucket, "Access", info->access);
    OptionalNumber(bucket, "BucketID", info->bucketId);
    ReadLegacyKeys(bucket, info->legacyDecryptionKeys);
    info->displayName = BucketNameToDisplayName(info->fileName, info->accessKey, info->accountType);
    OptionalNumber(bucket, "DisabledFeatures", info->disabledFeatures);
    if (!ChildText(bucket, "PlusServer", info->plusServer)) info->plusServer = DefaultPlusServer(info->accountType);
    // The sign is checked only when the element was present, so the field's initial value is never
    // tested. A value of -1 in the answer fails the whole record.
    if (OptionalNumber(bucket, "BackupVaultActionRequired", info->backupVaultActionRequired) &&
        info->backupVaultActionRequired < 0)
        KD_THROW_MSG(xAssertFailed, "0 <= bvv");
    return info;
}

// Fetches with retries, then checks the status, then parses. The retry covers the request alone:
// an HTTP error status or an unreadable answer is thrown at once.
FoundBucketListPtr KDWebServices::GetBucketList(const char* loginTicket, const ConfigProxyServer* proxy,
                                                bool personalAws, const char* getSecretKey) {
    try {
        KDWebServiceCall call(ProxySettingOf(proxy));
        FetchBucketList(call, BucketListPath(loginTicket, personalAws, getSecretKey));
        call.RequireSuccess();
        KXMLDoc document;
        call.ParseAnswer(document, "Failed to parse get online disk list response");
        KXMLElement* success = document.GetElementByPath("Success");
        if (success == nullptr) KD_THROW_MSG(xXMLParseFailed, "");
        FoundBucketListPtr list(new FoundBucketList);
        for (KXMLElement* child = success->GetFirstChild(); child; child = child->GetNextSibling()) {
            // Other children of Success are skipped without an error.
            if (child->name != "Bucket") continue;
            std::unique_ptr<FoundBucketInfo> info = CreateBucketInfoFromXML(child);
            // A bucket of an unknown account type is left out, so one such entry does not cost the
            // user the rest of the list.
            if (!info) continue;
            // Replaces whatever the record's DisabledFeatures element supplied. CreateBucket makes
            // no such replacement and keeps the parsed value.
            info->disabledFeatures = ListDisabledFeatures;
            list->PutRear(info.release());
        }
        return list;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Returns the record of the new bucket as the service reports it. The result is null when that
// record has an unknown account type, even though the request itself succeeded.
std::unique_ptr<FoundBucketInfo> KDWebServices::CreateBucket(const char* loginTicket, const char* bucketName,
                                                             BucketAccountType accountType, BucketLocation location,
                                                             const ConfigProxyServer* proxy) {
    try {
        // Any location other than blEU is sent as "us".
        const CStr path = CStr::FormatStatic(
            "/managebucket.ashx?request=createbucket&loginticket=%s&bucketname=%s&buckettype=%s&location=%s",
            WebQueryValue(loginTicket), WebQueryValue(bucketName), BucketTypeName(accountType),
            location == blEU ? "eu" : "us");
        KDWebServiceCall call(ProxySettingOf(proxy));
        call.Get(path);
        call.RequireSuccess();
        static constexpr char kFailure[] = "Failed to parse create online disk response";
        KXMLDoc document;
        call.ParseAnswer(document, kFailure);
        // The record is looked up as "Bucket" here, not below a Success element as in the list
        // answer.
        KXMLElement* bucket = document.GetElementByPath("Bucket");
        if (bucket == nullptr) KD_THROW_HTTP(xXMLParseFailed, kFailure, call.Result());
        return CreateBucketInfoFromXML(bucket);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Returns normally or throws; the answer has no content that this method passes on.
void KDWebServices::DeleteBucket(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy) {
    try {
        KDWebServiceCall::GetUnread(
            ProxySettingOf(proxy),
            CStr::FormatStatic("/managebucket.ashx?request=deletebucket&loginticket=%s&bucketname=%s",
                               WebQueryValue(loginTicket), WebQueryValue(bucketName)));
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

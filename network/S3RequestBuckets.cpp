// The account's buckets: list, existence, location, creation and deletion,
// and the access-control list of an object or bucket.
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLEscape.h"
#include "network/S3Request.h"
#include "network/StorageFailure.h"

namespace {

// bucketText up to its first "/".
CStr BucketOf(const char* bucketText) {
    // "media/a" gives "media", text without a slash is taken whole, and null gives an empty name.
    const char* text = bucketText != nullptr ? bucketText : "";
    const char* slash = std::strchr(text, '/');
    CStr bucket;
    bucket.CoreAddChars(text, static_cast<unsigned>(slash != nullptr ? slash - text : std::strlen(text)));
    return bucket;
}

// With namespaceAware true, callers look elements up by their AWSElemPath names; with false, by
// plain names as in AddACLPermission.
void ParseAnswer(KXMLDoc& document, const CStr& body, bool namespaceAware) {
    if (!document.ParseDocument(body.GetString(), body.GetLength(), namespaceAware))
        KD_THROW(xXMLParseFailed, "%s", document.GetErrorString());
}

}  // namespace

// Uses the base host and path style whatever the configured bucket is, so account-wide queries
// work before SetBucket and leave the addressing alone.
void S3Request::GetFromBaseHost(KelvorHTTPResult& result, const CStr& path, const char* query) {
    const CStr baseHost = _s3_base_host();
    CStr target = path;
    CStr signedQuery;
    if (query != nullptr) {
        target += "?";
        target += query;
        signedQuery = query;
        // Version 4 signs a sub-resource as a name with an empty value: "location" is signed as
        // "location=", while the request line still says "?location".
        if (_sign_format() == 1) signedQuery += "=";
    }
    DoRequestWithRetry(
        [&] {
            // Built inside the lambda so that a retry is signed anew. The path is signed without
            // its query, which is passed separately.
            const CStr headers =
                GetHeaders(baseHost.GetString(), "GET", path.GetString(),
                           query != nullptr ? signedQuery.GetString() : nullptr, true, nullptr, nullptr);
            http.Get(result, true, baseHost.GetString(), target.GetString(), headers.GetString(), ListTimeout);
        },
        result, MaxRetries);
}

KFoundFileListPtr S3Request::GetBucketList() {
    KFoundFileListPtr list(new KFoundFileList);
    KelvorHTTPResult result;
    try {
        GetFromBaseHost(result, "/", nullptr);
    } catch (const KDException& e) {
        // A signer that refuses because the account has no buckets means an empty list, not a
        // failure; other refusals go on to the caller.
        if (e.code == xRequestSignDenied && e.serverCode.Compare("NoBuckets") == 0) return list;
        KD_RETHROW(e);
    }
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("Bucket list failed", result);
    KXMLDoc document;
    ParseAnswer(document, result.body, true);
    KXMLElement* buckets = document.GetElementByPath(AWSElemPath("ListAllMyBucketsResult", "Buckets"));
    if (buckets == nullptr) KD_THROW_MSG(xBadXML, "No bucket list in the answer");
    const CStr bucketName = AWSElemPath("Bucket");
    const CStr nameName = AWSElemPath("Name");
    for (KXMLElement* child = buckets->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
        // Children other than Bucket are passed over, and so are buckets with a missing or empty
        // name.
        if (bucketName.CompareNoCase(child->name.GetString()) != 0) continue;
        KXMLElement* name = document.GetElementByPath(child, nameName.GetString());
        if (name != nullptr && *name->GetData() != 0) list->PutRear(new KFoundFile(name->GetData(), false, 0, 0));
    }
    return list;
}

// Searches the account's own bucket list with an exact, case-sensitive comparison. False therefore
// does not mean the name is free, since another account may hold it. A failed listing throws
// instead of returning false.
bool S3Request::CheckBucketExists(const char* bucketText) {
    const CStr bucket = BucketOf(bucketText);
    KFoundFileListPtr list = GetBucketList();
    for (KFoundFile* found = list->GetFirst(); found != nullptr; found = found->next[0])
        if (std::strcmp(found->fileName, bucket.GetString()) == 0) return true;
    return false;
}

bool S3Request::IsBucketUS(const char* bucketText) {
    KelvorHTTPResult result;
    GetFromBaseHost(result, "/" + BucketOf(bucketText), "location");
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("Bucket location query failed", result);
    KXMLDoc document;
    ParseAnswer(document, result.body, true);
    KXMLElement* location = document.GetElementByPath(AWSElemPath("LocationConstraint"));
    if (location == nullptr) KD_THROW_MSG(xBadXML, "No LocationConstraint in the answer");
    const char* text = location->GetData();
    // The service reports its default region as an empty LocationConstraint, so empty text counts
    // as US; "EU" gives false.
    return *text == 0 || std::strcmp(text, "US") == 0;
}

void S3Request::CreateAndSetBucket(const char* bucketText, const char* location) {
    // No location selects path style, any location selects host style. The new addressing stays in
    // place even if the creation below fails.
    SetBucket(bucketText, location == nullptr);
    // The bucket itself is addressed, without a trailing slash: "/media" in path style, "/" in
    // host style where the host names it.
    const CStr path = pathStyle ? "/" + bucketName : CStr("/");
    CStr body;
    // The location is settings text: escaped so it cannot reshape the document.
    if (location != nullptr)
        body.Format(
            "<CreateBucketConfiguration><LocationConstraint>%s</LocationConstraint></CreateBucketConfiguration>",
            XMLEncode(location).GetString());
    KelvorHTTPResult result;
    DoRequestWithRetry(
        [&] {
            const CStr headers =
                GetHeaders(host.GetString(), "PUT", path.GetString(), nullptr, pathStyle, nullptr, nullptr);
            http.PutString(result, true, host.GetString(), path.GetString(), headers.GetString(), body,
                           CreateBucketTimeout, false);
        },
        result, MaxRetries);
    // A 409 saying the bucket is already ours counts as success, so a retry after an attempt whose
    // answer was lost does not fail.
    if (result.IsSuccess() || (result.status == 409 && result.body.Contains("BucketAlreadyOwnedByYou"))) return;
    KD_THROW_BAD_RESULT("Bucket creation failed", result);
}

void S3Request::DeleteEmptyBucket() {
    CStr path = resourcePrefix;
    // "/media/" becomes "/media", while the lone "/" of host style must stay as the request path.
    if (path.GetLength() > 1) path.TruncateAt(path.GetLength() - 1);
    DeletePath(path, "Bucket delete failed");
}

void S3Request::DeleteBucketAndContents(const char* bucketText) {
    // A bucket missing from the account's list ends the call quietly, with the current addressing
    // unchanged.
    if (!CheckBucketExists(bucketText)) return;
    // IsBucketUS asks the base host, so it can run before the bucket is set; its answer picks path
    // style for US buckets and host style for others.
    SetBucket(bucketText, IsBucketUS(bucketText));
    // Objects go first because S3 refuses to delete a bucket that is not empty. The cast matters:
    // this class has two bases, and a void pointer must be turned back into the same type it was
    // made from.
    GetObjectListCB("", DeleteFoundObject, static_cast<BaseStorageRequest*>(this), nullptr, 0, nullptr);
    DeleteEmptyBucket();
}

// Reads the current policy, adds the missing grants and writes the whole document back. Existing
// grants are kept, so this can widen access but not withdraw it.
void S3Request::SetACLPolicy(const char* name, const char* granteeId, int permissions) {
    CStr path;
    if (name != nullptr && *name != 0) {
        path = ObjectPath(name);
    } else {
        path = resourcePrefix;
        if (path.GetLength() > 1) path.TruncateAt(path.GetLength() - 1);
    }
    const CStr target = path + "?acl";
    // Only the signed form changes with the signature version; target keeps "?acl" in both.
    const char* signedQuery = _sign_format() == 1 ? "acl=" : "acl";
    KelvorHTTPResult result;
    DoRequestWithRetry(
        [&] {
            const CStr headers =
                GetHeaders(host.GetString(), "GET", path.GetString(), signedQuery, pathStyle, nullptr, nullptr);
            http.Get(result, true, host.GetString(), target.GetString(), headers.GetString(), ListTimeout);
        },
        result, MaxRetries);
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("Access control query failed", result);
    KXMLDoc policy;
    // Parsed without namespaces because AddACLPermission uses plain element names and the same
    // document is encoded again for the update.
    ParseAnswer(policy, result.body, false);
    static const char* const kPermissions[] = {"FULL_CONTROL", "READ", "WRITE", "READ_ACP", "WRITE_ACP"};
    // The order of kPermissions is the bit order: permissions 5 is 1 + 4, which adds FULL_CONTROL
    // and WRITE.
    for (int bit = 0; bit < 5; ++bit)
        if (permissions & (1 << bit)) AddACLPermission(policy, granteeId, kPermissions[bit]);
    const CStr body = policy.Encode();
    DoRequestWithRetry(
        [&] {
            // The body is encoded once and reused, but the headers are signed again for each
            // attempt, now for PUT.
            const CStr headers =
                GetHeaders(host.GetString(), "PUT", path.GetString(), signedQuery, pathStyle, nullptr, nullptr);
            http.PutString(result, true, host.GetString(), target.GetString(), headers.GetString(), body, WriteTimeout,
                           false);
        },
        result, MaxRetries);
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("Access control update failed", result);
}

void S3Request::AddACLPermission(KXMLDoc& policy, const char* granteeId, const char* permission) {
    KXMLElement* list = policy.GetElementByPath("AccessControlPolicy\\AccessControlList");
    if (list == nullptr) KD_THROW_MSG(xBadXML, "No AccessControlList found in ACL response");
    for (KXMLElement* grant = list->GetFirstChild(); grant != nullptr; grant = grant->GetNextSibling()) {
        KXMLElement* id = policy.GetElementByPath(grant, "Grantee\\ID");
        KXMLElement* granted = policy.GetElementByPath(grant, "Permission");
        // The same grantee with the same permission is already there, so nothing is added and
        // repeated calls do not pile up grants. Grants without an ID, such as those to groups,
        // cannot match.
        if (id != nullptr && granted != nullptr && std::strcmp(id->GetData(), granteeId) == 0 &&
            std::strcmp(granted->GetData(), permission) == 0)
            return;
    }
    KXMLElement* grant = list->AddChild("Grant", nullptr);
    // Name and value pairs, ended by the null pointer. The xsi prefix must be declared for
    // xsi:type, which tells the service that the grantee is given by canonical user ID.
    static const char* const kGranteeAttributes[] = {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance",
                                                     "xsi:type", "CanonicalUser", nullptr};
    KXMLElement* grantee = grant->AddChild("Grantee", nullptr, kGranteeAttributes);
    grantee->AddChild("ID", granteeId);
    grant->AddChild("Permission", permission);
}

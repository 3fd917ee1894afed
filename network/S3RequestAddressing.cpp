// Keys, bucket addressing and the service's names.
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "network/KDEndpoints.h"
#include "network/S3Request.h"

namespace {

void CopyKey(char* out, const char* key) {
    // Clearing the whole buffer first removes the rest of a longer earlier key and keeps the last
    // byte zero, which strncpy alone does not do for a key of 100 characters or more.
    std::memset(out, 0, S3Request::KeySize);
    if (key != nullptr) std::strncpy(out, key, S3Request::KeySize - 1);
}

// An object key or key prefix as it stands in a request path.
CStr EncodePath(const char* text) { return URLEncode(text, false, false, kURLSafeStorage, kURLHexUpper); }

}  // namespace

S3Request::S3Request() : requestSigner(this) {
    // ReadFile digests what it streams over all its ranges itself.
    http.digestStreamedBody = false;
}

S3Request::~S3Request() {
    // The secret does not outlive the request in freed memory.
    volatile char* secret = secretKey;
    // The volatile pointer keeps the compiler from dropping these writes as useless on an object
    // about to end.
    for (size_t i = 0; i < KeySize; ++i) secret[i] = 0;
}

void S3Request::SetAccessKeys(const char* id, const char* secret) {
    CopyKey(accessKeyId, id);
    CopyKey(secretKey, secret);
}

void S3Request::SetRequestSigner(S3RequestSigner* signer) { requestSigner = signer != nullptr ? signer : this; }

// "media/a/b" gives the bucket "media" and the key prefix "a/b/"; "media" and "media/" both give
// an empty prefix. Only the first slash divides.
void S3Request::SplitBucketName(const char* bucketText) {
    const char* text = bucketText != nullptr ? bucketText : "";
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) {
        bucketName = text;
        keyPrefix.Empty();
        return;
    }
    bucketName.Empty();
    bucketName.CoreAddChars(text, static_cast<unsigned>(slash - text));
    keyPrefix = slash + 1;
    if (keyPrefix.NotEmpty()) keyPrefix.AddChar('/');
}

void S3Request::SetBucket(const char* bucketText, bool usePathStyle) {
    // Checked before any member changes, which is what keeps the previous bucket on failure.
    if (bucketText != nullptr && std::strlen(bucketText) > MaxBucketText)
        KD_THROW_MSG(xInvalidSettingsData, "The online disk name is too long");
    // Must come first, as host and resourcePrefix below are built from the names it sets.
    SplitBucketName(bucketText);
    pathStyle = usePathStyle;
    if (pathStyle) {
        host = _s3_base_host();
        resourcePrefix = "/";
        resourcePrefix += EncodePath(bucketName);
        resourcePrefix += "/";
    } else {
        host = bucketName;
        host += ".";
        host += _s3_base_host();
        resourcePrefix = "/";
    }
    // For "media/a", path style ends with "/media/a/" and host style with "/a/". Either way the
    // result ends in a slash, so ObjectPath can append a name directly.
    resourcePrefix += EncodePath(keyPrefix);
}

CStr S3Request::ObjectPath(const char* name) const {
    CStr path = resourcePrefix;
    path += EncodePath(name);
    return path;
}

CStr S3Request::_aws_doc() { return KDEndpoints::Get(KDEndpoint::S3Namespace); }

CStr S3Request::_s3_base_host() { return KDEndpoints::Get(KDEndpoint::S3BaseHost); }

int S3Request::_sign_format() { return 0; }

CStr S3Request::AWSElemPath(const char* name) {
    CStr path = _aws_doc();
    path += name;
    return path;
}

// With N for the namespace text, the names "X" and "Y" give "NX\NY".
CStr S3Request::AWSElemPath(const char* name1, const char* name2) {
    const CStr ns = _aws_doc();
    CStr path = ns;
    path += name1;
    path += "\\";
    path += ns;
    path += name2;
    return path;
}

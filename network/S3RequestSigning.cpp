// Signed header text of every request: signature version 2 (in use) and
// version 4 (present, not selected), and the local signers of both.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "foundation/KHashUtil.h"
#include "foundation/KTimeText.h"
#include "network/S3Request.h"

namespace {

struct HeaderLine {
    std::string name;
    std::string value;
};

// The caller's header text as lines of name and value: the name runs to the
// first ':', the value starts after it (leading blanks skipped) and ends
// before CR LF. The scan ends at the first line without ':' or CR LF.
std::vector<HeaderLine> SplitHeaderLines(const char* headers) {
    // "Range:bytes=0-9\r\n" becomes the name "Range" and the value "bytes=0-9". Names keep their
    // case here; the signing code lowers it where needed.
    std::vector<HeaderLine> lines;
    if (headers == nullptr) return lines;
    const char* p = headers;
    while (*p) {
        const char* colon = std::strchr(p, ':');
        if (colon == nullptr) break;
        const char* value = colon + 1;
        while (*value == ' ') ++value;
        const char* end = std::strstr(value, "\r\n");
        if (end == nullptr) break;
        lines.push_back({std::string(p, colon), std::string(value, end)});
        p = end + 2;
    }
    return lines;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Changes ASCII letters only, so the signed names do not depend on the process locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct tm UtcParts(int64_t time) {
    const time_t t = static_cast<time_t>(time);
    // gmtime_r fills a local structure, where gmtime would share one between the threads that sign
    // requests.
    struct tm parts {};
    gmtime_r(&t, &parts);
    return parts;
}

// "20130524T000000Z"
std::string AmzDate(int64_t time) {
    const struct tm parts = UtcParts(time);
    char text[32] = {0};
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// "20130524"
std::string Date8(int64_t time) {
    const struct tm parts = UtcParts(time);
    char text[16] = {0};
    std::strftime(text, sizeof(text), "%Y%m%d", &parts);
    return text;
}

std::string Hex(const unsigned char* bytes, size_t length) { return GetHexString(bytes, length).GetString(); }

// Returns the raw digest, not hex text. It may contain zero bytes, so it must be handled with its
// length, as the key chain in SignRequestV4 does.
std::string HmacSha256(const std::string& key, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr)
        KD_THROW_MSG(xFailed, "HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

const char* RegionForLocation(bool pathStyle) { return pathStyle ? "us-east-1" : "eu-west-1"; }

}  // namespace

// Returns the whole header text to send, the caller's own lines included. It must be called again
// for each attempt, because the date inside is part of what is signed. The host is passed to
// version 4 only, as version 2 does not sign it.
CStr S3Request::GetHeaders(const char* requestHost, const char* verb, const char* path, const char* query,
                           bool usePathStyle, const char* headers, const char* signerExtra) {
    if (_sign_format() == 1)
        return GetHeadersSigningV4(requestHost, verb, path, query, usePathStyle, headers, signerExtra);
    return GetHeadersSigningV2(verb, path, query, usePathStyle, headers, signerExtra);
}

// Builds the text that the server rebuilds from the request and compares by signature. A GET of
// "/k" in bucket "b" without extra headers gives "GET", two empty lines, the date line and "/b/k".
// The x-amz- lines are taken in the order given, and version 2 expects them sorted, so callers
// must pass them alphabetically.
CStr S3Request::StringToSignV2(const char* verb, const char* path, const char* query, bool usePathStyle,
                               const char* headers, const char* date) const {
    std::string canonical;
    std::string contentType;
    for (const HeaderLine& line : SplitHeaderLines(headers)) {
        if (StartsWithNoCase(line.name, "x-amz-"))
            canonical += Lower(line.name) + ":" + line.value + "\n";
        else if (line.name == "Content-Type")
            contentType = line.value;
    }
    CStr text;
    // The empty second line is the place of Content-MD5. Each canonical header brings its own line
    // feed, so the resource follows directly.
    text.Format("%s\n\n%s\n%s\n%s", verb, contentType.c_str(), date, canonical.c_str());
    // When the bucket is not in the path, the signed resource must still name it.
    if (!usePathStyle) {
        text += "/";
        text += bucketName;
    }
    text += path;
    if (query != nullptr) {
        text += "?";
        text += query;
    }
    return text;
}

CStr S3Request::GetHeadersSigningV2(const char* verb, const char* path, const char* query, bool usePathStyle,
                                    const char* headers, const char* signerExtra) {
    char date[kTimeTextSize];
    // One date text serves both the signed string and the Date header; two separate readings of
    // the clock could differ and spoil the signature.
    TimeToHTTPTime(CorrectedNow(), date);
    const CStr stringToSign = StringToSignV2(verb, path, query, usePathStyle, headers, date);
    char signature[SignatureSize] = {0};
    try {
        requestSigner->SignRequest(bucketId, stringToSign.GetString(), signerExtra, signature);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
    // The signer may be another implementation, so the terminator is set here before the buffer is
    // formatted as a string.
    signature[SignatureSize - 1] = 0;
    CStr out;
    out.Format("Date: %s\r\nAuthorization: AWS %s:%s\r\n%s", date, accessKeyId, signature,
               headers != nullptr ? headers : "");
    return out;
}

// The local version 2 signer needs only the text and the secret key, so bucket id and extra
// context stay unnamed.
void S3Request::SignRequest(int, const char* stringToSign, const char*, char* signature) {
    // HMAC-SHA1 yields 20 bytes, which become 28 Base64 characters and fit the 64-byte signature
    // buffer.
    unsigned char digest[20];
    hmac_sha1(stringToSign, secretKey, digest);
    Base64Encode(digest, sizeof(digest), signature, SignatureSize);
}

// Sorts the caller's lines into signed and unsigned ones, merges the signed ones with three fixed
// headers, has the signer compute scope and signature, and then writes out the same values that
// were signed.
CStr S3Request::GetHeadersSigningV4(const char* requestHost, const char* verb, const char* path, const char* query,
                                    bool usePathStyle, const char* headers, const char* signerExtra) {
    const int64_t now = CorrectedNow();
    const std::string amzDate = AmzDate(now);
    std::vector<HeaderLine> signedLines;
    std::string passed;         // signed caller lines, sent as they were signed
    std::string unsignedLines;  // other caller lines (a Range, say), sent unsigned
    for (const HeaderLine& line : SplitHeaderLines(headers)) {
        if (StartsWithNoCase(line.name, "x-amz-") || strcasecmp(line.name.c_str(), "Content-Type") == 0) {
            signedLines.push_back({Lower(line.name), line.value});
            // Sent with a blank after the colon but signed without one. The server trims the value
            // before checking, so both forms agree.
            passed += Lower(line.name) + ": " + line.value + "\r\n";
        } else {
            unsignedLines += line.name + ": " + line.value + "\r\n";
        }
    }
    // The three fixed headers at their alphabetical place among the caller's.
    const struct {
        const char* name;
        // The length of the name, which limits the comparison in the merge below.
        size_t compared;
        std::string value;
    } fixed[] = {{"date", 4, amzDate},
                 {"host", 4, requestHost != nullptr ? requestHost : ""},
                 {"x-amz-content-sha256", 20, "UNSIGNED-PAYLOAD"}};
    // Merges two sorted sequences, so the caller's signed lines must already be in alphabetical
    // order. With content-type and x-amz-copy-source the result is content-type, date, host,
    // x-amz-content-sha256, x-amz-copy-source.
    std::vector<HeaderLine> all;
    size_t next = 0;
    for (const HeaderLine& line : signedLines) {
        for (; next < 3 && std::strncmp(line.name.c_str(), fixed[next].name, fixed[next].compared) > 0; ++next)
            all.push_back({fixed[next].name, fixed[next].value});
        all.push_back(line);
    }
    // Fixed headers that sort after the caller's last line, or all three when the caller has none
    // to sign.
    for (; next < 3; ++next) all.push_back({fixed[next].name, fixed[next].value});
    std::string canonical;
    std::string signedNames;
    for (const HeaderLine& line : all) {
        // The separator comes from the signer, since an implementation may need something other
        // than a line feed between the headers it is handed.
        canonical += line.name + ":" + line.value + requestSigner->newline();
        // Lists the names in the same order as the canonical headers, as the server uses this list
        // to rebuild them.
        signedNames += (signedNames.empty() ? "" : ";") + line.name;
    }
    char scope[ScopeSize] = {0};
    char signature[SignatureV4Size] = {0};
    try {
        requestSigner->SignRequestV4(bucketId, verb, path, query, RegionForLocation(usePathStyle), canonical.c_str(),
                                     signedNames.c_str(), now, signerExtra, scope, signature);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
    scope[ScopeSize - 1] = 0;
    signature[SignatureV4Size - 1] = 0;
    CStr out;
    // Date, host and payload marker must equal the signed values. UNSIGNED-PAYLOAD leaves the body
    // out of the signature, so it need not be hashed before sending.
    out.Format(
        "Date: %s\r\nHost: %s\r\nx-amz-content-sha256: UNSIGNED-PAYLOAD\r\n%sAuthorization: AWS4-HMAC-SHA256 "
        "Credential=%s/%s, SignedHeaders=%s, Signature=%s\r\n%s",
        amzDate.c_str(), requestHost != nullptr ? requestHost : "", passed.c_str(), accessKeyId, scope,
        signedNames.c_str(), signature, unsignedLines.c_str());
    return out;
}

void S3Request::SignRequestV4(int, const char* verb, const char* path, const char* query, const char* region,
                              const char* canonicalHeaders, const char* signedHeaders, int64_t time, const char*,
                              char* scope, char* signature) {
    // Both texts come from the time passed in, so the day in the scope and the full timestamp
    // agree even around midnight.
    const std::string date8 = Date8(time);
    const std::string amzDate = AmzDate(time);
    const std::string scopeText = date8 + "/" + region + "/s3/aws4_request";
    // DeriveSigningKeyV4
    std::string key = HmacSha256(std::string("AWS4") + secretKey, date8);
    // Each digest is the key for the next step. The order day, region, service, terminator is
    // fixed, and the resulting key is valid for that combination only.
    key = HmacSha256(key, region);
    key = HmacSha256(key, "s3");
    key = HmacSha256(key, "aws4_request");
    // HashCanonicalRequestV4
    const std::string canonicalRequest = std::string(verb) + "\n" + path + "\n" + (query ? query : "") + "\n" +
                                         canonicalHeaders + "\n" + signedHeaders + "\nUNSIGNED-PAYLOAD";
    // In the request hashed here, canonicalHeaders already ends with a line feed, so the one added
    // after it makes the blank line required before the signed names.
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(canonicalRequest.data()), canonicalRequest.size(), hash);
    // SignStringToSignV4
    const std::string stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scopeText + "\n" + Hex(hash, sizeof(hash));
    const std::string mac = HmacSha256(key, stringToSign);
    // strncpy writes no terminator when the text fills the space, hence the explicit zero.
    // "20130524/us-east-1/s3/aws4_request" takes 34 of the 128 bytes.
    std::strncpy(scope, scopeText.c_str(), ScopeSize - 1);
    scope[ScopeSize - 1] = 0;
    // The 32 bytes of the MAC become 64 hex digits, which with the terminator fill the buffer
    // exactly.
    std::strncpy(signature, Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()).c_str(),
                 SignatureV4Size - 1);
    signature[SignatureV4Size - 1] = 0;
}

/*
 * Classifies bucket names by their shape and converts between them and the disk names users see.
 * GetBucketTypeFromName picks the format, and BucketNameToDisplayName relies on that answer to
 * decide which prefix to strip. GetBucketNameForType goes the other way, hashing the access key
 * into the name for every format except the compatible and Orvane ones. The patterns tested and
 * the names built here depend on each other, so a change to one side needs the matching change on
 * the other.
 */
#include "configuration/BucketNames.h"

#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KHashUtil.h"
#include "foundation/MD5Helper.h"

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

size_t LeadingHexRun(const char* text) {
    size_t n = 0;
    while (IsLowerHex(text[n])) ++n;
    return n;
}

bool IsLegacyName(const char* name) {
    size_t run = LeadingHexRun(name);
    // The dash test comes first, so name[run + 1] is read only when name[run] is not the
    // terminator.
    return run > 16 && run <= 32 && name[run] == '-' && name[run + 1] != '\0';
}

bool IsAdvancedName(const char* name) {
    if (std::strncmp(name, "kd2-", 4) != 0) return false;
    const char* hex = name + 4;
    // A run of 33 or more digits passes here but fails below, because the character after the 32nd
    // must be the dash of the region.
    if (LeadingHexRun(hex) < 32) return false;
    const char* location = hex + 32;
    if (std::strncmp(location, "-us", 3) != 0 && std::strncmp(location, "-eu", 3) != 0) return false;
    return location[3] == '\0' || location[3] == '/';
}

// The part after the last '/', or the whole text.
const char* AfterLastSlash(const char* text) {
    const char* slash = std::strrchr(text, '/');
    return slash != nullptr ? slash + 1 : text;
}

// Drops a leading number and one separator: "12-photos" and "12photos" both give "photos", while
// the all-digit "2024" stays whole.
CStr AdvancedDisplayName(const char* part) {
    size_t digits = 0;
    while (IsDigit(part[digits])) ++digits;
    if (digits == 0 || part[digits] == '\0') return CStr(part);
    const char* rest = part + digits;
    if (!IsLetter(*rest)) ++rest;
    return CStr(rest);
}

CStr Md5Hex(const char* text) {
    CStr hex;
    CalculateHashString(CStr(text), hex);
    return hex;
}

// MD5 of the text written byte by byte with "%x" (no leading zeros).
CStr Md5ShortHex(const char* text) {
    MD5Helper md5;
    md5.UpdateHash(text, std::strlen(text));
    unsigned char digest[16];
    md5.FinalizeHash(digest);
    CStr hex;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char byte : digest) {
        // A high nibble of zero is skipped, so bytes 0x0a 0x1f give "a1f" and the text has 16 to
        // 32 digits.
        if (byte >= 16) hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

}  // namespace

BucketType GetBucketTypeFromName(const char* bucketName, const char* /*accessKey*/, BucketAccountType accountType) {
    // The account type wins over the name, so these two answers hold even for a null name.
    if (accountType == atOrvane) return btAdvOV;
    if (accountType == atGoogleStorage) return btAdvGS3;
    if (bucketName == nullptr) return btCompatible;
    if (IsLegacyName(bucketName)) return btLegacy;
    if (IsAdvancedName(bucketName)) return btAdv;
    return btCompatible;
}

CStr BucketNameToDisplayName(const char* bucketName, const char* accessKey, BucketAccountType accountType) {
    if (bucketName == nullptr) return CStr();
    switch (GetBucketTypeFromName(bucketName, accessKey, accountType)) {
        case btAdvOV:
            // Nine is the length of "ovkd2-us-" and "ovkd2-eu-"; a name with nothing after it
            // gives an empty text.
            return std::strlen(bucketName) > 9 ? CStr(bucketName + 9) : CStr();
        case btLegacy:
        case btAdvGS3: {
            if (std::strchr(bucketName, '/') != nullptr) return CStr(AfterLastSlash(bucketName));
            const char* dash = std::strchr(bucketName, '-');
            return CStr(dash != nullptr ? dash + 1 : bucketName);
        }
        case btAdv:
            return AdvancedDisplayName(AfterLastSlash(bucketName));
        default:
            return CStr(bucketName);
    }
}

CStr GetBucketNameForType(const char* name, const char* accessKey, BucketType type, BucketLocation location,
                          BucketAccountType /*accountType*/) {
    // A null access key is hashed as the empty text.
    const char* key = accessKey != nullptr ? accessKey : "";
    const char* region = location == blEU ? "eu" : "us";
    switch (type) {
        case btCompatible:
            return CStr(name);
        case btLegacy:
            return Md5ShortHex(key) + "-" + name;
        case btAdvOV:
            return CStr::FormatStatic("ovkd2-%s-%s", region, name != nullptr ? name : "");
        case btAdv:
        case btAdvGS3:
            return CStr::FormatStatic("kd2-%s-%s/%s", Md5Hex(key).GetString(), region, name != nullptr ? name : "");
        default:
            KD_THROW_MSG(xAssertFailed, "0");
    }
}

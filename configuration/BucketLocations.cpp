/*
 * Turns disk formats into display text and finds a disk's region from its bucket name. The region
 * lookup first settles the format and then reads two letters at the position that format uses;
 * "eu" there means Europe and anything else the US.
 */
#include <cstring>

#include "configuration/BucketNames.h"
#include "foundation/KDException.h"

namespace {

// Where the region sits in "kd2-<32 hex>-us" and "ovkd2-us-".
constexpr size_t s3RegionAt = 37;
// The prefix "ovkd2-" fills positions 0 to 5.
constexpr size_t ovRegionAt = 6;

// A null name counts as empty, so the length checks below reject it.
size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

bool HasEuAt(const char* name, size_t length, size_t at) {
    // The length is tested first, so no character past the end is read. The match is
    // case-sensitive.
    return length >= at + 2 && name[at] == 'e' && name[at + 1] == 'u';
}

}  // namespace

const char* BucketTypeToString(BucketType type) {
    switch (type) {
        case btCompatible:
            return "Compatible";
        case btLegacy:
            return "Kelvor Disk 1.0";
        case btAdv:
            return "Kelvor Disk 2.0";
        case btAdvOV:
            return "Kelvor Disk 2.0OV";
        case btAdvGS3:
            return "Kelvor Disk 2.0GS3";
    }
    // Reached by a value outside the enum.
    return "Unknown Type";
}

const char* BucketTypeToStringShort(BucketType type) {
    switch (type) {
        case btCompatible:
            return "Compatible";
        case btLegacy:
            return "1.0";
        case btAdv:
            return "2.0";
        case btAdvOV:
            return "2.0OV";
        case btAdvGS3:
            return "2.0GS3";
    }
    return "Unknown";
}

BucketLocation GetS3BucketLocationFromPath(const char* bucketName) {
    const size_t length = Length(bucketName);
    // Rejects names of 36 characters or fewer. One of 37 or 38 passes but is too short for "eu",
    // so it yields blUS.
    if (length <= s3RegionAt - 1) KD_THROW_MSG(xInvalidBucketName, "");
    return HasEuAt(bucketName, length, s3RegionAt) ? blEU : blUS;
}

BucketLocation GetOVBucketLocationFromPath(const char* bucketName) {
    const size_t length = Length(bucketName);
    if (length <= ovRegionAt - 1) KD_THROW_MSG(xInvalidBucketName, "");
    return HasEuAt(bucketName, length, ovRegionAt) ? blEU : blUS;
}

BucketLocation GetBucketLocationFromBucket(BucketAccountType accountType, const char* bucketName,
                                           const char* accessKey) {
    // The decision is on the bucket's format, which the account type and the
    // name decide together.
    switch (GetBucketTypeFromName(bucketName, accessKey, accountType)) {
        case btAdvOV:
            return GetOVBucketLocationFromPath(bucketName);
        case btAdvGS3:
            // The name is not examined for this format.
            return blUS;
        case btAdv:
            return GetS3BucketLocationFromPath(bucketName);
        default:
            // Legacy and compatible disks end up here.
            KD_THROW_MSG(xNotSupported, "Unable to get a location for this online disk type");
    }
}

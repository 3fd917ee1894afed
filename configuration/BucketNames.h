#pragma once

#include "configuration/BucketTypes.h"
#include "foundation/CStr.h"

// Mapping between online-disk names, bucket names and disk formats. They stay
// here, below the settings and the disk core that both call them. All are free
// of shared state; only GetBucketNameForType throws.

// The disk format of a bucket: Orvane and Google Storage accounts decide by
// themselves; otherwise the shape of the name ("<17-32 hex>-<name>" legacy,
// "kd2-<32 hex>-us|eu[/...]" advanced, anything else compatible). The access
// key is not used.
BucketType GetBucketTypeFromName(const char* bucketName, const char* accessKey, BucketAccountType accountType);

// The online disk's name as shown to users.
CStr BucketNameToDisplayName(const char* bucketName, const char* accessKey, BucketAccountType accountType);

// The bucket name that holds an online disk called name. A type above 4
// throws code 90 "xAssertFailed" with the message "0".
CStr GetBucketNameForType(const char* name, const char* accessKey, BucketType type, BucketLocation location,
                          BucketAccountType accountType);

// The long and short texts of a type ("Kelvor Disk 2.0" and "2.0"); any other
// value gives "Unknown Type" and "Unknown".
const char* BucketTypeToString(BucketType type);
const char* BucketTypeToStringShort(BucketType type);

// The region of an advanced disk, by the type GetBucketTypeFromName decides:
// Orvane by GetOVBucketLocationFromPath, Google Storage always US, S3 by
// GetS3BucketLocationFromPath; other types throw code 88 "xNotSupported".
BucketLocation GetBucketLocationFromBucket(BucketAccountType accountType, const char* bucketName,
                                           const char* accessKey);
// "kd2-<32 hex>-eu..." is EU, other names of 37 or more characters US; up to
// 36 characters code 129 "xInvalidBucketName". Never reads past the end.
BucketLocation GetS3BucketLocationFromPath(const char* bucketName);
// "ovkd2-eu-..." is EU, other names of 6 or more characters US; up to 5
// characters code 129 "xInvalidBucketName".
BucketLocation GetOVBucketLocationFromPath(const char* bucketName);

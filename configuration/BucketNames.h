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

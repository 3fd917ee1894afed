#pragma once
// The plus server that prepares delta updates for one advanced S3 disk:
// "eu-" for an EU bucket, then "s", the case-insensitive one-at-a-time hash
// of the bucket name modulo serverCount, then the plus-server domain
// (KDEndpoint::PlusServerDomain). Names differing only in case share a host.
//
// Thread safety: any thread. Failures: none; a count below 1 counts as 1.

#include "foundation/CStr.h"

CStr GetS3PlusServerHost(const char* bucketName, int serverCount);

#pragma once
// The older S3 layouts on Amazon S3, as the disk manager creates them by
// bucket type: 0 compatible, 1 legacy.

#include "diskformats/KelvorDiskCompat.h"
#include "diskformats/KelvorDiskLegacy.h"
#include "diskformats/KelvorDiskS3.h"
#include "network/S3KelvorServerRequest.h"
#include "network/S3Request.h"

extern template class KelvorDiskProvider<KelvorDiskLegacy>;
extern template class KelvorDiskProvider<KelvorDiskCompat>;
extern template class KelvorDiskS3<KelvorDiskLegacy, S3Request, S3KelvorServerRequest>;
extern template class KelvorDiskS3<KelvorDiskCompat, S3Request, S3KelvorServerRequest>;

class KelvorDiskLegacyS3 : public KelvorDiskS3<KelvorDiskLegacy, S3Request, S3KelvorServerRequest> {
public:
    using KelvorDiskS3::KelvorDiskS3;
};

class KelvorDiskCompatS3 : public KelvorDiskS3<KelvorDiskCompat, S3Request, S3KelvorServerRequest> {
public:
    using KelvorDiskS3::KelvorDiskS3;
};

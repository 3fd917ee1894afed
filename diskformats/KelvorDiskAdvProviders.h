#pragma once
// The advanced-format disk on each provider, as the disk manager creates
// them by bucket type: 2 advanced on S3, 3 on Orvane, 4 on Google Storage.

#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/KelvorDiskOV.h"
#include "diskformats/KelvorDiskS3.h"
#include "network/GS3Request.h"
#include "network/S3KelvorServerRequest.h"
#include "network/S3Request.h"

extern template class KelvorDiskProvider<KelvorDiskAdv>;
extern template class KelvorDiskS3<KelvorDiskAdv, S3Request, S3KelvorServerRequest>;
extern template class KelvorDiskS3<KelvorDiskAdv, GS3Request, S3KelvorServerRequest>;
extern template class KelvorDiskOV<KelvorDiskAdv>;

class KelvorDiskAdvS3 : public KelvorDiskS3<KelvorDiskAdv, S3Request, S3KelvorServerRequest> {
public:
    using KelvorDiskS3::KelvorDiskS3;
};

class KelvorDiskAdvGS3 : public KelvorDiskS3<KelvorDiskAdv, GS3Request, S3KelvorServerRequest> {
public:
    using KelvorDiskS3::KelvorDiskS3;
};

class KelvorDiskAdvOV : public KelvorDiskOV<KelvorDiskAdv> {
public:
    using KelvorDiskOV::KelvorDiskOV;
};

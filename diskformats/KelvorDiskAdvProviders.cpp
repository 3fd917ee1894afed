// The one instantiation of each provider template of the advanced format.
#include "diskformats/KelvorDiskAdvProviders.h"

template class KelvorDiskProvider<KelvorDiskAdv>;
template class KelvorDiskS3<KelvorDiskAdv, S3Request, S3KelvorServerRequest>;
template class KelvorDiskS3<KelvorDiskAdv, GS3Request, S3KelvorServerRequest>;
template class KelvorDiskOV<KelvorDiskAdv>;

/*
 * Instantiates here, once for the program, the templates that the header declares extern.
 */
#include "diskformats/KelvorDiskSimpleProviders.h"

template class KelvorDiskProvider<KelvorDiskLegacy>;
template class KelvorDiskProvider<KelvorDiskCompat>;
template class KelvorDiskS3<KelvorDiskLegacy, S3Request, S3KelvorServerRequest>;
template class KelvorDiskS3<KelvorDiskCompat, S3Request, S3KelvorServerRequest>;

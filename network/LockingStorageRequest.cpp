// The instances the online-disk formats use, compiled once here.
#include "network/LockingStorageRequest.h"

#include "network/GS3Request.h"
#include "network/S3Request.h"

template class LockingStorageRequest<S3Request>;
template class LockingStorageRequest<GS3Request>;

/*
 * Answers the three service-specific questions of S3Request; names are looked up at each call.
 */
#include "network/GS3Request.h"

#include "network/KDEndpoints.h"

CStr GS3Request::_aws_doc() { return KDEndpoints::Get(KDEndpoint::GSNamespace); }

CStr GS3Request::_s3_base_host() { return KDEndpoints::Get(KDEndpoint::GSBaseHost); }

int GS3Request::_sign_format() { return 0; }

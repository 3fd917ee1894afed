#pragma once
// GS3Request: the object-store request of online disks on Google Storage,
// reached through its XML interface, which speaks the S3 REST protocol. An
// S3Request in everything except the service's names: the base host and the
// namespace of its answers come from the endpoint settings (KDEndpoints).
// Ownership, threading and failures are those of S3Request.

#include "network/S3Request.h"

class GS3Request : public S3Request {
public:
    GS3Request() = default;
    ~GS3Request() override = default;

    CStr _aws_doc() override;       // Google Storage's namespace name
    CStr _s3_base_host() override;  // host of its XML interface
    int _sign_format() override;    // 0: signature version 2
};

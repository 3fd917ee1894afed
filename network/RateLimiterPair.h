#pragma once
// RateLimiterPair: the service's two bandwidth caps, shared by every online
// disk and handed to each KelvorHTTP (not owned by it). upload is charged by
// request bodies, download by answer bodies; each locks itself.

#include "network/RateLimiter.h"

struct RateLimiterPair {
    explicit RateLimiterPair(const std::shared_ptr<KDClock>& clock = KDClock::System())
        : upload(clock), download(clock) {}

    RateLimiter upload;    // request bodies
    RateLimiter download;  // answer bodies
};

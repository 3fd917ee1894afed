#pragma once
// Placeholder until the bandwidth limiter lands: the calls the HTTP client
// makes. Replaced by the real header on merge.

class RateLimiter {
public:
    // Blocks until bytes fit the budget; answers how many to move now.
    int WaitFor(int bytes, bool partial);
};

struct RateLimiterPair {
    RateLimiter upload;    // charged by request bodies
    RateLimiter download;  // charged by answer bodies
};

#pragma once
// OnlineCheckHost: the maker's online-check host as the online check and the
// server-side options see it: one HTTPS GET of a path, answered with status,
// headers and body. The real one goes through KelvorHTTP to the host named by
// the endpoints table; tests hand in scripted ones.
//
// Thread safety: one object serves one caller at a time (each user owns its own).
// Failures: a transport failure throws the HTTP client's KDException (which
// also expires the online check's cached answer); any HTTP status is an answer.

#include <memory>

#include "foundation/CStr.h"

struct OnlineCheckAnswer {
    int status = 0;  // HTTP status of the final answer
    CStr headers;    // its header lines, each with CR LF
    CStr body;       // its body
};

class OnlineCheckHost {
public:
    virtual ~OnlineCheckHost() = default;

    // GET of path over HTTPS through proxy (null or empty: no proxy, not even
    // one named by the environment), aborted when slower than 1 byte per
    // second for timeoutSeconds.
    virtual OnlineCheckAnswer Get(const char* proxy, const char* path, int timeoutSeconds) = 0;

    // The real host: a KelvorHTTP without keep-alive.
    static std::unique_ptr<OnlineCheckHost> CreateHTTP();
};

#pragma once
// One request as a stand-in recorded it (GET /__control/requests).
// Plain value; the stand-in keeps only the first MiB of each body, while
// bodySize and bodyMd5 always cover all of it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/KDTestJson.h"

struct KDTestRecordedRequest {
    int64_t seq = 0;         // order of arrival on the stand-in
    int64_t connection = 0;  // connection number (equal numbers: one kept connection)
    double time = 0;         // seconds since the stand-in started (monotonic)
    std::string method;
    std::string target;                                        // as sent: path and query
    std::string path;                                          // without the query, still percent-encoded
    std::vector<std::pair<std::string, std::string>> query;    // decoded names and values
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;                                          // the head of the body (see above)
    int64_t bodySize = 0;
    std::string bodyMd5;
    bool bodyComplete = true;  // false when the upload ended early
    // For a Content-Encoding of deflate or gzip: the decoded body; size -1 otherwise.
    int64_t decodedBodySize = -1;
    std::string decodedBodyMd5;
    std::string decodedBody;
    int status = 0;             // status sent, 0 when none
    int64_t responseBytes = 0;  // body bytes sent
    std::string responseMd5;
    std::string outcome;                     // answered, reset, closed, raw, client_gone, tunnel, error
    int rule = -1;                           // index of the script rule that answered, -1 for the stand-in itself
    int64_t tunnelUp = -1, tunnelDown = -1;  // CONNECT: bytes each way
    KDTestJson raw;                          // the whole entry, for fields not listed here

    static KDTestRecordedRequest FromJson(const KDTestJson& entry);

    // First header / query value of that name (headers case-insensitive), or "".
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    std::string Query(std::string_view name) const;
};

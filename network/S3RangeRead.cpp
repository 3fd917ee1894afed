#include "network/S3RangeRead.h"

#include <cstdlib>
#include <cstring>

#include "foundation/KDException.h"
#include "network/StorageHeaders.h"

namespace {

// The first byte of "Content-Range: bytes S-E/T" (any letter case of the
// name), or -1 when there is none.
int64_t ContentRangeStart(const CStr& headers) {
    const int at = headers.FindNoCase("\ncontent-range:");
    if (at < 0) return -1;
    const char* p = headers.GetString() + at + std::strlen("\ncontent-range:");
    while (*p == ' ') ++p;
    if (strncasecmp(p, "bytes", 5) != 0) return -1;
    p += 5;
    while (*p == ' ') ++p;
    char* end = nullptr;
    const long long start = std::strtoll(p, &end, 10);
    return end != p && *end == '-' ? start : -1;
}

}  // namespace

void OnRangeDataReceived(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* range = static_cast<OnFileDataRangeContext*>(context.userData);
    range->md5.Update(data, static_cast<size_t>(length));
    range->receivedLength += length;
    range->objectSize = context.totalLength;
    HTTPDataReceivedContext forCaller;
    forCaller.contentLength = context.contentLength;
    forCaller.totalLength = context.totalLength;
    forCaller.userData = range->userData;
    range->dataCallback(data, length, forCaller);
}

void OnRangeHeadersReceived(int status, int64_t totalLength, CStr headers, void* userData) {
    auto* range = static_cast<OnFileDataRangeContext*>(userData);
    // A store that ignored the Range, or answered another one, would hand
    // the caller bytes from the wrong place.
    if (status >= 200 && status <= 299 && range->rangeAsked && range->rangeStart > 0 &&
        (status != 206 || ContentRangeStart(headers) != range->rangeStart))
        KD_THROW(xInvalidHTTPRange, "Answer %d does not hold the range from byte %ld", status, range->rangeStart);
    if (range->headersCallback != nullptr) range->headersCallback(status, totalLength, headers, range->userData);
}

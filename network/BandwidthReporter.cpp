/*
 * Translates between kinds of transfer and their report words through one table indexed by the
 * enum's value. Unknown input in either direction ends at "un" or bwUnknown.
 */
#include "network/BandwidthReporter.h"

#include <cstring>

namespace {

// A new kind needs its word at the matching position; a gap would leave a null pointer for strcmp.
const char* const kNames[kBandwidthOperationTypeCount] = {"un",    "rd",    "wr",     "plcrd", "plcwr",
                                                          "plsrd", "plswr", "plswrc", "get",   "put"};

}  // namespace

const char* GetNameFromBandwidthOperationType(BandwidthOperationType op) {
    const int i = static_cast<int>(op);
    return i >= 0 && i < kBandwidthOperationTypeCount ? kNames[i] : kNames[0];
}

BandwidthOperationType GetBandwithOperationTypeFromName(const char* name) {
    if (name == nullptr) return bwUnknown;
    for (int i = 0; i < kBandwidthOperationTypeCount; ++i)
        if (std::strcmp(kNames[i], name) == 0) return static_cast<BandwidthOperationType>(i);
    return bwUnknown;
}

bool IsBandwidthOperationTypeRequest(BandwidthOperationType op) { return op == bwGetRequests || op == bwPutRequests; }

#pragma once
// BandwidthReporter: the receiver of the byte counts of every storage
// transfer, per bucket (online disk) and kind of transfer. Storage requests
// forward to the reporter they were given; the signing server's signer totals
// the counts and sends them to its server.
//
// Thread safety: implementations are called from every transfer thread and
// return at once: a report is never sent on the transfer's own thread.
// Failures: an implementation may throw KDException.

#include <cstdint>

// The kinds of transfer; the names are the words sent in bandwidth reports.
enum BandwidthOperationType : int {
    bwUnknown = 0,              // "un"
    bwRead = 1,                 // "rd": storage reads, body bytes received
    bwWrite = 2,                // "wr": storage writes, body bytes sent
    bwPlusClientRead = 3,       // "plcrd"
    bwPlusClientWrite = 4,      // "plcwr"
    bwPlusServerRead = 5,       // "plsrd"
    bwPlusServerWrite = 6,      // "plswr"
    bwPlusServerWriteCopy = 7,  // "plswrc"
    bwGetRequests = 8,          // "get": request counts
    bwPutRequests = 9,          // "put": request counts
};

constexpr int kBandwidthOperationTypeCount = 10;

// The report name of op; "un" for any value outside 0 to 9.
const char* GetNameFromBandwidthOperationType(BandwidthOperationType op);
// The value whose name equals name (case-sensitive); 0 when none does or name is null.
BandwidthOperationType GetBandwithOperationTypeFromName(const char* name);
// True for the request-count kinds "get" and "put".
bool IsBandwidthOperationTypeRequest(BandwidthOperationType op);

class BandwidthReporter {
public:
    virtual ~BandwidthReporter() = default;
    virtual void ReportBandwidth(int bucketId, BandwidthOperationType op, int64_t bytes) = 0;
};

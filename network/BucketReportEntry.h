#pragma once
// BucketReportEntry: the bytes moved for one bucket (online disk) since the
// last bandwidth report, one counter per kind of transfer. Lives in a
// BucketReportTable (pooled, keyed by bucket id). A plain record.

#include <cstdint>

#include "foundation/KelvorListLinks.h"
#include "network/BandwidthReporter.h"

struct BucketReportEntry : KelvorListLinks<BucketReportEntry> {
    int Key() const { return bucketId; }

    void Init(int id) {
        bucketId = id;
        for (int64_t& c : counters) c = 0;
    }
    void ReportBandwidth(BandwidthOperationType op, int64_t bytes) { counters[op] += bytes; }

    int32_t bucketId = 0;                                 // the table key
    int64_t counters[kBandwidthOperationTypeCount] = {};  // bytes (or requests) per BandwidthOperationType
};

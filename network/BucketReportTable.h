#pragma once
// BucketReportTable: the bandwidth counters of every bucket since the last
// successful report, and the report body built from them
// ("<bucket id>,<kind>,<bytes>|" per counter above 0, in table order).
//
// A report is sent from a snapshot, and only what the snapshot held is taken
// off the counters once it went out, so counts that arrive while a report is
// on its way are never lost.
//
// Entries come from a pool and go back to it: steady reporting allocates
// nothing. Thread safety: none; the owner locks around every call.
// Failures: memory exhaustion only.

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorLAS.h"
#include "network/BucketReportEntry.h"

class BucketReportTable {
public:
    static constexpr int Buckets = 5;
    static constexpr int PoolBlock = 5;
    static constexpr int PoolGrowthPercent = 25;

    // The counters as they stood at one moment.
    struct Snapshot {
        std::vector<std::pair<int32_t, std::array<int64_t, kBandwidthOperationTypeCount>>> entries;
        int64_t total = 0;
    };

    BucketReportTable();
    ~BucketReportTable();
    BucketReportTable(const BucketReportTable&) = delete;
    BucketReportTable& operator=(const BucketReportTable&) = delete;

    // Adds bytes to the bucket's counter of op (an op outside 0 to 9 counts
    // as 0) and to the total; returns the new total.
    int64_t Add(int bucketId, BandwidthOperationType op, int64_t bytes);
    int64_t Total() const { return total_; }
    int64_t EntryCount() const { return table_.Count(); }

    Snapshot Take() const;
    // The report body of a snapshot; empty when no counter is above 0.
    static CStr ReportBody(const Snapshot& snapshot);
    // Takes a sent snapshot off the counters; entries left at zero go back to the pool.
    void Subtract(const Snapshot& snapshot);
    // Every entry back to the pool, the total to 0.
    void Clear();

private:
    using Table = KelvorHash<BucketReportEntry, int, int, Buckets, KNullMutex, 0>;

    Table table_;                        // entries by bucket id
    KelvorLAS<BucketReportEntry> pool_;  // free entries
    int64_t total_ = 0;                  // bytes since the last report
};

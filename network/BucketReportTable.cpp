/*
 * Counts bytes per bucket and drains them by snapshot: Add raises one counter and the total
 * together, Take copies both, ReportBody turns the copy into text, and Subtract takes exactly that
 * copy off again. Take therefore comes before the other two, and each snapshot may be subtracted
 * once only, or its bytes come off twice.
 */
#include "network/BucketReportTable.h"

#include "foundation/KelvorHashFunctions.h"

BucketReportTable::BucketReportTable() : table_(IntHash, IntCompare), pool_(PoolBlock, PoolGrowthPercent) {}

BucketReportTable::~BucketReportTable() { Clear(); }

int64_t BucketReportTable::Add(int bucketId, BandwidthOperationType op, int64_t bytes) {
    BucketReportEntry* entry = table_.Lookup(bucketId);
    if (entry == nullptr) {
        entry = pool_.Get();
        entry->Init(bucketId);
        table_.Insert(entry);
    }
    // The entry indexes its counters with op unchecked, so the range is enforced here first; the
    // bytes still count, under bwUnknown.
    if (op < 0 || op >= kBandwidthOperationTypeCount) op = bwUnknown;
    entry->ReportBandwidth(op, bytes);
    total_ += bytes;
    return total_;
}

BucketReportTable::Snapshot BucketReportTable::Take() const {
    Snapshot snapshot;
    snapshot.total = total_;
    for (Table::KelvorHashWalker walk(table_); BucketReportEntry* e = walk.Current(); walk.Advance()) {
        std::array<int64_t, kBandwidthOperationTypeCount> counters;
        for (int i = 0; i < kBandwidthOperationTypeCount; ++i) counters[i] = e->counters[i];
        snapshot.entries.emplace_back(e->bucketId, counters);
    }
    return snapshot;
}

CStr BucketReportTable::ReportBody(const Snapshot& snapshot) {
    CStr body;
    for (const auto& [bucketId, counters] : snapshot.entries) {
        for (int op = 0; op < kBandwidthOperationTypeCount; ++op) {
            if (counters[op] > 0)
                body.AppendFormat("%d,%s,%ld|", bucketId,
                                  GetNameFromBandwidthOperationType(static_cast<BandwidthOperationType>(op)),
                                  long(counters[op]));
        }
    }
    return body;
}

void BucketReportTable::Subtract(const Snapshot& snapshot) {
    for (const auto& [bucketId, counters] : snapshot.entries) {
        BucketReportEntry* entry = table_.Lookup(bucketId);
        if (entry == nullptr) continue;
        bool empty = true;
        for (int op = 0; op < kBandwidthOperationTypeCount; ++op) {
            // With 100 in the snapshot and 30 added since, 30 stays and the entry is kept for the
            // next report.
            entry->counters[op] -= counters[op];
            empty = empty && entry->counters[op] == 0;
        }
        if (empty) {
            // Unlinked before its release, because the pool may hand the record to a later Add for
            // another bucket.
            table_.Remove(entry);
            pool_.Release(entry);
        }
    }
    total_ -= snapshot.total;
}

void BucketReportTable::Clear() {
    for (Table::KelvorHashWalker walk(table_); BucketReportEntry* e = walk.Current(); walk.Advance()) {
        table_.Remove(e);
        pool_.Release(e);
    }
    total_ = 0;
}

// Bandwidth counters per bucket and the report body built from them.
#include <gtest/gtest.h>

#include "network/BucketReportTable.h"
#include "network/JsonText.h"

namespace {

// Adds bandwidth counts to a BucketReportTable and compares the report text, then checks how
// JsonEscape treats special characters. Counts go in through Add, Take copies them into a
// snapshot, and ReportBody writes its positive counters as "bucket,kind,count|". Once a report is
// sent, Subtract removes just that snapshot, so counts added meanwhile stay.
TEST(BucketReportTableTest, BodyListsPositiveCountersPerBucket) {
    BucketReportTable table;
    EXPECT_EQ(table.Add(7, bwRead, 500), 500);
    table.Add(7, bwGetRequests, 12);
    table.Add(9, bwWrite, 0);
    table.Add(9, bwPlusServerWriteCopy, -3);
    // Add returns the running total over all buckets, including the negative count that the body
    // leaves out: 500 + 12 + 0 - 3 + 1 = 510.
    EXPECT_EQ(table.Add(7, bwRead, 1), 510);
    EXPECT_STREQ(BucketReportTable::ReportBody(table.Take()), "7,rd,501|7,get,12|");
}

TEST(BucketReportTableTest, EveryKindHasItsReportName) {
    BucketReportTable table;
    for (int op = 0; op < kBandwidthOperationTypeCount; ++op)
        table.Add(1, static_cast<BandwidthOperationType>(op), op + 1);
    // Its 100 joins the 1 already counted under "un", hence 101.
    table.Add(1, static_cast<BandwidthOperationType>(42), 100);  // an unknown kind counts as "un"
    EXPECT_STREQ(BucketReportTable::ReportBody(table.Take()),
                 "1,un,101|1,rd,2|1,wr,3|1,plcrd,4|1,plcwr,5|1,plsrd,6|1,plswr,7|1,plswrc,8|1,get,9|1,put,10|");
}

TEST(BucketReportTableTest, SentSnapshotLeavesLaterCounts) {
    BucketReportTable table;
    table.Add(1, bwRead, 100);
    table.Add(2, bwWrite, 50);
    const auto sent = table.Take();
    table.Add(1, bwRead, 7);  // arrives while the report is on its way
    table.Add(3, bwPutRequests, 1);
    table.Subtract(sent);
    // The 7 and the 1 that came after the snapshot.
    EXPECT_EQ(table.Total(), 8);
    EXPECT_EQ(table.EntryCount(), 2) << "bucket 2 went back to the pool";
    EXPECT_STREQ(BucketReportTable::ReportBody(table.Take()), "1,rd,7|3,put,1|");
    table.Clear();
    EXPECT_EQ(table.Total(), 0);
    EXPECT_EQ(table.EntryCount(), 0);
    EXPECT_STREQ(BucketReportTable::ReportBody(table.Take()), "");
}

TEST(BucketReportTableTest, PooledEntriesAreReusedClean) {
    BucketReportTable table;
    for (int round = 0; round < 3; ++round) {
        for (int id = 0; id < 12; ++id) table.Add(id, bwRead, 10);
        // Brings all twelve buckets to zero, which frees their entries for the next round.
        table.Subtract(table.Take());
        EXPECT_EQ(table.EntryCount(), 0);
    }
    table.Add(4, bwWrite, 5);
    // A read count left over in a reused entry would appear here as an extra "rd" item.
    EXPECT_STREQ(BucketReportTable::ReportBody(table.Take()), "4,wr,5|");
}

TEST(JsonEscapeTest, ValuesCannotLeaveTheirString) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain /a?b=c", "plain /a?b=c"}, {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"}, {"host:h\nx-amz-date:d\n", "host:h\\nx-amz-date:d\\n"},
        {"\r\t\x01", "\\r\\t\\u0001"},    {"\xC3\xA4", "\xC3\xA4"},
    };
    for (const auto& c : cases) EXPECT_STREQ(JsonEscape(c.in), c.out) << c.in;
    EXPECT_STREQ(JsonEscape(nullptr), "");
}

}  // namespace

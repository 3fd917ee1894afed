// Consistency checks through the real write-behind queue: sync is off while
// checks are queued or running and comes back, with a resync, only after the
// last when it was on before the first.
#include <thread>

#include "diskformats/KelvorDiskAsync.h"
#include "tests/manager/OperationControlFixture.h"
#include "tests/support/KDTestEventually.h"

using namespace opcontrol;

namespace {

class ConsistencyCheckTest : public OperationControlTest {
protected:
    // Checks end on the queue's thread, so the tests wait for the counter to reach 0 before they
    // look at the sync state.
    bool ChecksEnd(BucketManager& bucket) {
        return Eventually([&] { return bucket.ConsistencyChecksInFlight() == 0; });
    }
};

}  // namespace

TEST_F(ConsistencyCheckTest, SyncOnBeforeIsOffDuringTheCheckAndOnWithAResyncAfterIt) {
    BucketManager& bucket = StartDisk("disk-a");
    RecordingSync& sync = *syncs[0];
    lines.Clear();
    manager->RunConsistencyCheck(bucket.GetBucketID());
    // From here the check is held at the gate, so the sync state can be read without racing its
    // end.
    ASSERT_TRUE(gate.WaitForCheck());
    EXPECT_FALSE(sync.SyncEnabled());
    EXPECT_EQ(lines.Count("sync disable"), 1);
    EXPECT_EQ(lines.Count("sync enable and resync"), 0);

    gate.Release();
    ASSERT_TRUE(ChecksEnd(bucket));
    EXPECT_TRUE(sync.SyncEnabled());
    EXPECT_EQ(lines.Lines(),
              (std::vector<std::string>{"sync disable", "check runs", "sync enable and resync", "sync all"}));
}

TEST_F(ConsistencyCheckTest, SyncOffBeforeStaysOffAfterTheCheck) {
    BucketManager& bucket = StartDisk("disk-a");
    // Turned off by hand; clearing the lines afterwards keeps this "sync disable" out of the
    // comparison below.
    bucket.DisableSync();
    lines.Clear();
    manager->RunConsistencyCheck(bucket.GetBucketID());
    ASSERT_TRUE(gate.WaitForCheck());
    gate.Release();
    ASSERT_TRUE(ChecksEnd(bucket));
    EXPECT_FALSE(syncs[0]->SyncEnabled());
    EXPECT_EQ(lines.Lines(), std::vector<std::string>{"check runs"});
}

TEST_F(ConsistencyCheckTest, TwoOverlappingChecksLeaveSyncOnOnlyAfterTheSecond) {
    BucketManager& bucket = StartDisk("disk-a");
    RecordingSync& sync = *syncs[0];
    manager->RunConsistencyCheck(bucket.GetBucketID());
    ASSERT_TRUE(gate.WaitForCheck());
    manager->RunConsistencyCheck(bucket.GetBucketID());
    // The first check is held at the gate while the second waits in the queue, and both count.
    EXPECT_EQ(bucket.ConsistencyChecksInFlight(), 2);

    gate.Release();
    ASSERT_TRUE(Eventually([&] { return bucket.ConsistencyChecksInFlight() == 1; }));
    // The first has ended, but the remaining one still holds sync off.
    EXPECT_FALSE(sync.SyncEnabled());
    EXPECT_EQ(lines.Count("sync enable and resync"), 0);

    ASSERT_TRUE(gate.WaitForCheck());
    gate.Release();
    ASSERT_TRUE(ChecksEnd(bucket));
    EXPECT_TRUE(sync.SyncEnabled());
    // Two checks, yet one switch off and one switch on: only the first and the last act.
    EXPECT_EQ(lines.Count("sync disable"), 1);
    EXPECT_EQ(lines.Count("sync enable and resync"), 1);
}

TEST_F(ConsistencyCheckTest, ACancelOfTheQueueEndsTheHoldOfAQueuedCheck) {
    BucketManager& bucket = StartDisk("disk-a");
    // Keeps the check queued, so it never reaches the gate.
    bucket.GetQueue()->PauseQueuedOperations();
    manager->RunConsistencyCheck(bucket.GetBucketID());
    // Sync goes off as soon as the check is queued, not when it starts.
    EXPECT_FALSE(syncs[0]->SyncEnabled());
    manager->CancelQueuedOperations(bucket.GetBucketID());
    // Read without waiting: the cancel must have ended the hold by the time it returns.
    EXPECT_EQ(bucket.ConsistencyChecksInFlight(), 0);
    EXPECT_TRUE(syncs[0]->SyncEnabled());
    EXPECT_EQ(lines.Count("sync enable and resync"), 1);
    bucket.GetQueue()->UnpauseQueuedOperations();
}

TEST_F(ConsistencyCheckTest, ABucketShutDownWhileACheckRunsEndsCleanly) {
    BucketManager& bucket = StartDisk("disk-a");
    const int id = bucket.GetBucketID();
    manager->RunConsistencyCheck(id);
    ASSERT_TRUE(gate.WaitForCheck());
    // A second thread does the shut-down, which leaves this one free to open the gate.
    std::thread shutdown([&] { manager->ShutdownBucket(&bucket); });
    // The sync manager goes before the queue stops; the check ends after it.
    const bool syncGone = Eventually([&] { return lines.Count("sync shutdown") == 1; });
    // The gate is opened and the thread joined before the assertion, as leaving the test with a
    // joinable std::thread would terminate the program.
    gate.Release();
    shutdown.join();
    ASSERT_TRUE(syncGone);
    EXPECT_EQ(manager->Bucket(id), nullptr);
    // The check's end must not turn sync back on once the sync manager has shut down.
    EXPECT_EQ(lines.Count("sync enable and resync"), 0);
}

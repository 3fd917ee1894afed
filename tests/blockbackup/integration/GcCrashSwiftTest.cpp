// A cleanup killed at each step of its write order (a child process on the
// same settings and cache), then the stack restarted and a second cleanup
// run: every kept backup reads back block by block after the kill and after
// the second cleanup, and the invariants hold against the stored chunks.

#include <csignal>

#include "tests/blockbackup/integration/GcSwiftFixture.h"
#include "tests/support/KDTestCrashChild.h"

namespace {

class GcCrashTest : public GcSwiftFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(GcCrashTest, AKilledCleanupLeavesEveryKeptBackupAndTheNextOneFinishes) {
    UseOptions("<options><serversidegc>0</serversidegc><chunkvalidation>0</chunkvalidation></options>");
    OpenVault();
    Build();
    const time_t wall = clock->WallTime();
    CloseStack();
    {
        const CrashChildResult child = RunCrashChild(
            {KD_GC_CRASH_CHILD, SettingsFile(), folder.Path() + "/child", Source(), kVault, std::to_string(wall)},
            {{"KD_CRASH_POINT", GetParam()}});
        EXPECT_FALSE(child.done) << "the point was never reached";
        ASSERT_EQ(child.status, 128 + SIGKILL) << child.output;
    }
    MakeStack();
    UseOptions("<options><serversidegc>0</serversidegc><chunkvalidation>0</chunkvalidation></options>");
    OpenVault(obmOpen);
    ExpectKeptBackupsIntact();
    auto op = Cleanup();
    const std::map<int64_t, int64_t> lengths = ChunkObjectLengths(*disk, kVault);
    EXPECT_EQ(lengths.count(whole) + lengths.count(thirty), 0u);
    EXPECT_EQ(lengths.count(twentyFour), 1u);
    EXPECT_EQ(vault->GetLastCleanupIndex(), week);
    ExpectKeptBackupsIntact();
}

INSTANTIATE_TEST_SUITE_P(Points, GcCrashTest,
                         ::testing::Values("gc-plan-committed", "gc-first-upload", "gc-remap-committed",
                                           "gc-database-uploaded", "gc-between-deletes"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c)
                                 if (*c != '-') name += *c;
                             return name;
                         });

}  // namespace

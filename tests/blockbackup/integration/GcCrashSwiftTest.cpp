// A cleanup killed at each step of its write order (a child process on the
// same settings and cache), then the stack restarted and a second cleanup
// run: every kept backup reads back block by block after the kill and after
// the second cleanup, and the invariants hold against the stored chunks.

#include <csignal>
#include <stdexcept>

#include "tests/blockbackup/integration/GcSwiftFixture.h"
#include "tests/support/KDTestProcess.h"

namespace {

class GcCrashTest : public GcSwiftFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(GcCrashTest, AKilledCleanupLeavesEveryKeptBackupAndTheNextOneFinishes) {
    UseOptions("<options><serversidegc>0</serversidegc><chunkvalidation>0</chunkvalidation></options>");
    OpenVault();
    Build();
    const time_t wall = clock->WallTime();
    CloseStack();
    {
        KDTestProcess child(
            {KD_GC_CRASH_CHILD, SettingsFile(), folder.Path() + "/child", Source(), kVault, std::to_string(wall)},
            {{"KD_CRASH_POINT", GetParam()}});
        bool done = false;
        std::string output;
        try {
            while (!done) {
                const std::string line = child.ReadLine(std::chrono::seconds(240));
                output += line + "\n";
                done = line == "done";
            }
        } catch (const std::runtime_error&) {
            // Output ended: the child is gone.
        }
        EXPECT_FALSE(done) << "the point was never reached";
        ASSERT_EQ(child.Stop(), 128 + SIGKILL) << output;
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

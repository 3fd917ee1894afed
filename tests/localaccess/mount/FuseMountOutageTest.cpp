// The real stack on a mount while the store does not answer at all: stopping
// stays quick, and what the queue acknowledged waits in its database for the
// next start.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "tests/localaccess/mount/FuseMountFixture.h"
#include "tests/support/KDTestEventually.h"

namespace {

constexpr auto kStopLimit = std::chrono::seconds(10);

bool WriteThrough(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
    out.close();
    return !out.fail();
}

class FuseMountOutageTest : public FuseMountTest {
protected:
    void SetUp() override {
        FuseMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Attempts enough that no write is given up while the store is away:
        // the stop is what is timed, and everything must still be queued.
        UseStack(1000);
        if (HasFatalFailure()) return;
        // Real pauses everywhere, so the stop is timed as a user meets it.
        PutRelayBeforeStore(true);
        if (HasFatalFailure()) return;
        MountDisk();
    }
};

TEST_F(FuseMountOutageTest, StopWithTheStoreUnreachableIsQuickAndTheQueueRunsAfterTheNextStart) {
    // The root's listing is cached while the store still answers.
    ASSERT_TRUE(WriteThrough(At("/before"), "stored first"));
    ASSERT_TRUE(stack_->Drain());

    relay_->Script(R"([{"responses": [{"action": "reset", "read_body": false, "times": -1}]}])");
    const int64_t cutFrom = relay_->NextSeq();
    const std::map<std::string, std::string> files = {
        {"/a", "first file"}, {"/b", std::string(200000, 'b')}, {"/c", "third file"}};
    for (const auto& [path, data] : files) ASSERT_TRUE(WriteThrough(At(path), data)) << path;
    // The queue is at the store and failing when the stop comes.
    ASSERT_TRUE(Eventually([&] { return !relay_->Requests(cutFrom, 0).empty(); }));

    const auto start = std::chrono::steady_clock::now();
    stack_->Unmount();
    stack_.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("stopMs", std::to_string(took.count()));
    EXPECT_LE(took, kStopLimit) << "the stop took " << took.count() << " ms";

    // A new stack on the same cache database finishes the queue.
    relay_->ClearScript();
    RestartStack();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(stack_->Drain());
    for (const auto& [path, data] : files) EXPECT_TRUE(Stored(path) == data) << path;
    EXPECT_EQ(Stored("/before"), "stored first");
    struct stat st {};
    EXPECT_NE(stat((root_ + "/service/FailedUploads").c_str(), &st), 0) << "nothing was given up";
}

}  // namespace

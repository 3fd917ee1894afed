// The real stack on a mount while the store does not answer at all: stopping
// stays quick, and what the queue acknowledged waits in its database for the
// next start.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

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

// The settings' own attempts this time: a store that does not answer uses none of them.
// The queue's pauses run fast (it tries the silent store more often, and
// its back-off after the outage is short); the calls are timed on the real clock.
class FuseMountOutageWritesTest : public FuseMountTest {
protected:
    void SetUp() override {
        FuseMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        UseStack();
        if (HasFatalFailure()) return;
        PutRelayBeforeStore();
        if (HasFatalFailure()) return;
        MountDisk();
    }
};

TEST_F(FuseMountOutageWritesTest, FilesWrittenDuringAnOutageNeitherWaitNorEndInFailedUploads) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kOutage = std::chrono::seconds(120);
    constexpr int kFiles = 200;
    constexpr auto kCallLimit = std::chrono::seconds(2);
    ASSERT_TRUE(WriteThrough(At("/before"), "stored first"));
    ASSERT_TRUE(stack_->Drain());

    relay_->Script(R"([{"responses": [{"action": "reset", "read_body": false, "times": -1}]}])");
    const auto outageStart = Clock::now();
    Clock::duration slowest{};
    std::string slowestCall;
    auto timed = [&](const std::string& what, auto&& call) {
        const auto start = Clock::now();
        call();
        const auto took = Clock::now() - start;
        if (took > slowest) {
            slowest = took;
            slowestCall = what;
        }
    };
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/f" + std::to_string(i);
        timed("create " + path, [&] { EXPECT_TRUE(WriteThrough(At(path), "file " + std::to_string(i))) << path; });
        struct stat st {};
        timed("stat " + path, [&] { EXPECT_EQ(stat(At(path).c_str(), &st), 0) << path; });
        timed("stat of a missing name", [&] { EXPECT_NE(stat(At("/missing").c_str(), &st), 0); });
        // Spread over the outage.
        std::this_thread::sleep_until(outageStart + kOutage * (i + 1) / kFiles);
    }
    const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    RecordProperty("slowestCallMs", std::to_string(slowestMs));
    EXPECT_LE(slowest, kCallLimit) << slowestCall << " took " << slowestMs << " ms";

    relay_->ClearScript();
    ASSERT_TRUE(stack_->Drain());
    auto reader = SecondStack("reader", false);
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/f" + std::to_string(i);
        std::string data;
        EXPECT_NO_THROW(reader->Disk().ReadFile(path.c_str(), CollectData, &data, true, true, 0)) << path;
        EXPECT_EQ(data, "file " + std::to_string(i)) << path;
    }
    struct stat st {};
    EXPECT_NE(stat((root_ + "/service/FailedUploads").c_str(), &st), 0) << "nothing was given up";
}

}  // namespace

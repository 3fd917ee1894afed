// Per-object locking of a shared request against the local object store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "network/LockingStorageRequest.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

using namespace std::chrono_literals;

// Gives each test one locking request on the fixture's bucket, and checks after each test that no
// lock and no pooled request stayed in use, whether the operations succeeded, failed or
// overlapped.
class S3LockingTest : public SwiftTest {
protected:
    void SetUp() override {
        SwiftTest::SetUp();
        Configure(locking_);
        locking_.SetBucket(bucket_.c_str(), true);
    }
    void TearDown() override {
        EXPECT_EQ(locking_.LockedCount(), 0) << "the lock table ends empty";
        EXPECT_EQ(locking_.PoolFree(), locking_.PoolTotal());
        SwiftTest::TearDown();
    }

    LockingStorageRequest<S3Request> locking_;  // shared by the test's threads
};

// A slow body that notes when it is first read.
struct NotingSource {
    // The pattern does the real work. The flag is a pointer because the test thread polls the same
    // atomic that the uploading thread sets.
    PatternSource pattern;
    std::atomic<bool>* started;
};

bool ReadNoting(char* buffer, int* got, int max, void* p) {
    auto* s = static_cast<NotingSource*>(p);
    // Set before any data is produced, so the test can act while the upload is still under way.
    // Later calls just store true again.
    s->started->store(true);
    return ReadPattern(buffer, got, max, &s->pattern);
}

TEST_F(S3LockingTest, WritesOfOneNameFromTwoThreadsSerialise) {
    std::atomic<bool> firstStarted{false}, secondStarted{false};
    NotingSource first{{256 * 1024, 0, 150}, &firstStarted};  // 150 ms a piece
    const std::string second = "second content";
    auto a = std::async(std::launch::async, [&] {
        return locking_.WriteFile("same", first.pattern.size, ReadNoting, &first, false, nullptr, nullptr);
    });
    // Waiting for the first read makes sure that the first writer already holds the name.
    // Otherwise either writer could go first and the final content would be chance.
    ASSERT_TRUE(Eventually([&] { return firstStarted.load(); }));
    auto b = std::async(std::launch::async, [&] { return Write(locking_, "same", second); });
    // The second body is tiny and would normally be stored within this pause if nothing held it
    // back.
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(b.wait_for(0s), std::future_status::ready) << "the second writer waits";
    // get() also rethrows what a writer threw, so a failed upload fails the test here.
    a.get();
    b.get();
    EXPECT_EQ(Read(locking_, "same"), second) << "the second writer ran after the first";
}

TEST_F(S3LockingTest, DeleteDuringAnUploadWins) {
    std::atomic<bool> started{false};
    NotingSource slow{{256 * 1024, 0, 150}, &started};
    auto writer = std::async(std::launch::async, [&] {
        return locking_.WriteFile("doomed", slow.pattern.size, ReadNoting, &slow, false, nullptr, nullptr);
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    const auto before = std::chrono::steady_clock::now();
    locking_.DeleteFile("doomed");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "the delete did not wait for the upload";
    EXPECT_NE(writer.wait_for(0s), std::future_status::ready) << "the delete went out during the upload";
    writer.get();
    // Checked only after the writer has finished, because the upload could still have stored the
    // object after the delete returned.
    EXPECT_FALSE(locking_.CheckObjectExists("doomed"));
}

// The counterpart of the test above: a delete that is over must leave nothing behind that removes
// a later upload of the same name.
TEST_F(S3LockingTest, UploadAfterADeleteStays) {
    Write(locking_, "kept", "old");
    locking_.DeleteFile("kept");
    Write(locking_, "kept", "new");
    EXPECT_EQ(Read(locking_, "kept"), "new");
}

TEST_F(S3LockingTest, FailedUploadUnlocks) {
    // Ten bytes are announced but the source gives up at once, so WriteFile throws. The next write
    // of x then needs the lock that the failed one held.
    auto dry = [](char*, int*, int, void*) { return false; };
    EXPECT_EQ(Code([&] { locking_.WriteFile("x", 10, dry, nullptr, false, nullptr, nullptr); }), xInsufficientData);
    Write(locking_, "x", "fine");
    EXPECT_EQ(Read(locking_, "x"), "fine");
}

// One request shared by eight threads, as the disks share theirs.
TEST_F(S3LockingTest, OneRequestServesManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // No two threads use the same name, and the body starts with the name and has its
                // own length. For t = 3 and i = 2 it is t3/2 plus 3002 times x, 3006 bytes, so
                // answers mixed up between threads are noticed.
                const std::string name = "t" + std::to_string(t) + "/" + std::to_string(i);
                const std::string body = name + std::string(size_t(1000 * t + i), 'x');
                // An exception that left the thread function would end the whole test program, so
                // it is turned into a test failure here.
                try {
                    Write(locking_, name, body);
                    if (Read(locking_, name) != body) ++mismatches;
                    locking_.DeleteFile(name.c_str());
                } catch (const KDException& e) {
                    ADD_FAILURE() << name << ": " << e.message.GetString();
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(locking_.GetObjectList("", nullptr, 0, nullptr)->Count() == 0);
}

}  // namespace

// The downloads ahead of a restore with a fetch of the test's own: how many
// run and wait at once, a failure handed to the reader of its chunk only,
// and an abort that wakes the reader and leaves no thread behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockbackup/ChunkDownloads.h"
#include "foundation/KDException.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// A fetch that counts what runs at once and holds every download until
// released; chunk ids listed in failing throw 9 instead of landing.
class HeldFetch {
public:
    explicit HeldFetch(std::vector<int64_t> failing = {}) : failing_(std::move(failing)) {}

    void operator()(int64_t id) {
        // Counted as started before as running: a test that sees a download
        // running also sees it started.
        ++started_;
        const int now = ++running_;
        int seen = most_.load();
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
        {
            std::unique_lock<std::mutex> lock(lock_);
            released_.wait(lock, [this] { return open_ || aborted_; });
        }
        --running_;
        if (aborted_) KD_THROW_MSG(xOperationAborted, "Operation aborted");
        if (std::find(failing_.begin(), failing_.end(), id) != failing_.end())
            KD_THROW(xHTTPBadResult, "chunk %ld refused", static_cast<long>(id));
    }
    void Release() {
        std::lock_guard<std::mutex> lock(lock_);
        open_ = true;
        released_.notify_all();
    }
    // What the chunk manager's abort flag does to a download in flight.
    void Abort() {
        std::lock_guard<std::mutex> lock(lock_);
        aborted_ = true;
        released_.notify_all();
    }

    std::atomic<int> running_{0};
    std::atomic<int> most_{0};
    std::atomic<int> started_{0};

private:
    const std::vector<int64_t> failing_;
    std::mutex lock_;
    std::condition_variable released_;
    bool open_ = false;
    bool aborted_ = false;
};

bool Has(const std::vector<int64_t>& ids, int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST(ChunkDownloadsTest, DownloadsRunAFewAtOnceAndStopWhileTooManyWaitUntaken) {
    HeldFetch fetch;
    ChunkDownloads downloads([&](int64_t id) { fetch(id); });
    for (int64_t id = 1; id <= 40; ++id) downloads.Want(id);
    ASSERT_TRUE(Eventually([&] { return fetch.running_.load() == ChunkDownloads::kInFlight; }));
    EXPECT_EQ(fetch.started_.load(), ChunkDownloads::kInFlight);

    fetch.Release();
    // Nothing is handed over yet: the downloads stop at the window.
    ASSERT_TRUE(Eventually([&] { return fetch.started_.load() == int(ChunkDownloads::kAhead); }));
    EXPECT_TRUE(Eventually([&] { return fetch.running_.load() == 0; }));
    EXPECT_EQ(fetch.started_.load(), int(ChunkDownloads::kAhead));

    std::vector<int64_t> landed;
    for (int64_t id = 1; id <= 40; ++id) {
        if (!Has(landed, id)) {  // else handed over with another
            ASSERT_TRUE(downloads.Await(id, landed));
        }
        EXPECT_TRUE(Has(landed, id));
    }
    EXPECT_EQ(landed.size(), 40u);
    EXPECT_EQ(fetch.started_.load(), 40);
    EXPECT_LE(fetch.most_.load(), ChunkDownloads::kInFlight);
    // A chunk handed over is the reader's: unknown here from now on.
    EXPECT_FALSE(downloads.Await(1, landed));
    EXPECT_TRUE(downloads.Stop().empty());
    EXPECT_EQ(downloads.ThreadCount(), 0);
}

TEST(ChunkDownloadsTest, AFailureReachesOnlyTheReaderOfItsChunkAndOnlyOnce) {
    HeldFetch fetch({3});
    ChunkDownloads downloads([&](int64_t id) { fetch(id); });
    for (int64_t id = 1; id <= 5; ++id) downloads.Want(id);
    fetch.Release();
    std::vector<int64_t> landed;
    for (int64_t id : {1, 2})
        if (!Has(landed, id)) {
            EXPECT_TRUE(downloads.Await(id, landed));
        }
    const CaughtKDException failure = ThrownBy([&] { downloads.Await(3, landed); });
    EXPECT_EQ(failure.code, xHTTPBadResult);
    EXPECT_NE(failure.message.find("chunk 3 refused"), std::string::npos) << failure.message;
    // The next reader fetches it afresh.
    EXPECT_FALSE(downloads.Await(3, landed));
    for (int64_t id : {4, 5})
        if (!Has(landed, id)) {
            EXPECT_TRUE(downloads.Await(id, landed));
        }
    std::sort(landed.begin(), landed.end());
    EXPECT_EQ(landed, (std::vector<int64_t>{1, 2, 4, 5}));
    downloads.Stop();
    EXPECT_EQ(downloads.ThreadCount(), 0);
}

TEST(ChunkDownloadsTest, AbortWakesTheReaderAndStopLeavesNoThread) {
    HeldFetch fetch;
    ChunkDownloads downloads([&](int64_t id) { fetch(id); });
    for (int64_t id = 1; id <= 40; ++id) downloads.Want(id);
    ASSERT_TRUE(Eventually([&] { return fetch.running_.load() == ChunkDownloads::kInFlight; }));
    std::thread canceller([&] {
        downloads.Abort();
        fetch.Abort();
    });
    std::vector<int64_t> landed;
    // In flight: ends with the fetch's own abort; still queued: 37 at once.
    EXPECT_EQ(ThrownBy([&] { downloads.Await(1, landed); }).code, xOperationAborted);
    EXPECT_EQ(ThrownBy([&] { downloads.Await(40, landed); }).code, xOperationAborted);
    canceller.join();
    downloads.Want(41);  // nothing queues after an abort
    EXPECT_FALSE(downloads.Await(41, landed));
    EXPECT_TRUE(downloads.Stop().empty());
    EXPECT_EQ(downloads.ThreadCount(), 0);
    EXPECT_EQ(fetch.started_.load(), ChunkDownloads::kInFlight);
    EXPECT_TRUE(landed.empty());
}

TEST(ChunkDownloadsTest, StopWaitsForTheDownloadsInFlightAndHandsBackWhatLanded) {
    HeldFetch fetch;
    ChunkDownloads downloads([&](int64_t id) { fetch(id); });
    for (int64_t id = 1; id <= 40; ++id) downloads.Want(id);
    ASSERT_TRUE(Eventually([&] { return fetch.running_.load() == ChunkDownloads::kInFlight; }));
    std::vector<int64_t> left;
    std::thread stopper([&] { left = downloads.Stop(); });
    // Released only once the stop has taken the threads: nothing new starts.
    ASSERT_TRUE(Eventually([&] { return downloads.ThreadCount() == 0; }));
    fetch.Release();
    stopper.join();
    std::sort(left.begin(), left.end());
    std::vector<int64_t> first(ChunkDownloads::kInFlight);
    for (size_t i = 0; i < first.size(); ++i) first[i] = int64_t(i) + 1;
    EXPECT_EQ(left, first);  // the queued rest never started
    EXPECT_EQ(fetch.started_.load(), ChunkDownloads::kInFlight);
    EXPECT_EQ(downloads.ThreadCount(), 0);
    // A fresh run starts its threads again.
    downloads.Want(7);
    std::vector<int64_t> landed;
    EXPECT_TRUE(downloads.Await(7, landed));
    EXPECT_EQ(landed, std::vector<int64_t>{7});
}

}  // namespace

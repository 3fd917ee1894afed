// One client serving several threads at once, with and without keep-alive.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"

namespace {

using HttpConcurrencyTest = HttpPeerTest;

// Four threads make 15 requests each through the same client, and all 60 must return the right
// body. Each thread asks for a different length, so a body delivered to the wrong thread is
// noticed.
TEST_F(HttpConcurrencyTest, ThreadsShareOneClientAndItsKeptHandle) {
    http_.SetKeepAlive(true);
    constexpr int kThreads = 4;
    constexpr int kRequests = 15;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread 3, for example, requests /bytes/1003 and expects exactly 1003 bytes.
            const std::string expected = KDTestCrypto::PatternBytes(0, size_t(1000 + t));
            const std::string path = "/bytes/" + std::to_string(1000 + t);
            for (int i = 0; i < kRequests; ++i) {
                KelvorHTTPResult result;
                try {
                    http_.Get(result, true, Host().c_str(), path.c_str(), nullptr, 20);
                } catch (const KDException&) {
                    // An exception leaving the thread function would end the process; skipping the
                    // count makes the total check fail instead.
                    continue;
                }
                if (result.status == 200 && std::string(result.body.GetString(), result.body.GetLength()) == expected)
                    ++good;
                if (i == kRequests / 2 && t == 0)
                    http_.SetProxyServer("");  // a configuration change while others transfer
            }
        });
    }
    // Joining first makes both the counter and the peer's request list final.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), kThreads * kRequests);
    auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), size_t(kThreads * kRequests));
    std::set<int64_t> connections;
    for (const auto& r : seen) connections.insert(r.connection);
    // One reuse among the 60 requests is enough, since overlapping transfers may need connections
    // of their own.
    EXPECT_LT(connections.size(), seen.size()) << "kept connections were reused";
}

}  // namespace

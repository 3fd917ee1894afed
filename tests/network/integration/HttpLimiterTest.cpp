// The shared bandwidth limiter is charged with every body byte each way and
// slows transfers to its rate (on a fake clock, so no real time passes).
#include <gtest/gtest.h>

#include <string>

#include "network/RateLimiterPair.h"
#include "network/StringBodySource.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

class HttpLimiterTest : public HttpPeerTest {
protected:
    void SetUp() override {
        HttpPeerTest::SetUp();
        http_.SetRateLimiter(&limiter_);
    }

    // Moves only when the limiter sleeps.
    const std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    RateLimiterPair limiter_{clock_};  // the pair under test
};

TEST_F(HttpLimiterTest, EveryBodyByteIsChargedInItsDirection) {
    const int unlimitedButCounted = 1000000000;
    limiter_.upload.SetRateLimit(unlimitedButCounted, false, 0, 0);
    limiter_.download.SetRateLimit(unlimitedButCounted, false, 0, 0);
    const std::string body = KDTestCrypto::PatternBytes(0, 1500000);
    StringBodySource source(body.data(), int64_t(body.size()));
    http_.Put(result_, true, Host().c_str(), "/echo", nullptr, int64_t(body.size()), ReadStringBody, &source, 0, 20);
    ASSERT_EQ(result_.status, 200);
    EXPECT_EQ(limiter_.upload.GetWindowTotal(), int64_t(body.size()));
    EXPECT_EQ(limiter_.download.GetWindowTotal(), int64_t(body.size())) << "the echo";

    // Compressed uploads are charged with what goes on the wire.
    const std::string text(400000, 'z');
    const int64_t before = limiter_.upload.GetWindowTotal();
    StringBodySource textSource(text.data(), int64_t(text.size()));
    http_.Put(result_, true, Host().c_str(), "/echo", nullptr, int64_t(text.size()), ReadStringBody, &textSource, 0, 20,
              true);
    auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(limiter_.upload.GetWindowTotal() - before, seen[1].bodySize);
    EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(HttpLimiterTest, ALimitedTransferTakesItsTimeOnTheClock) {
    const int rate = 800 * 1024 / 8;  // 800 kbit/s
    const int64_t size = 4 << 20;
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload);
        RateLimiter& limiter = upload ? limiter_.upload : limiter_.download;
        limiter.SetRateLimit(rate, false, 0, 0);
        const int64_t start = clock_->NowMs();
        if (upload) {
            const std::string body = KDTestCrypto::PatternBytes(0, size_t(size));
            StringBodySource source(body.data(), size);
            http_.Put(result_, true, Host().c_str(), "/echo", nullptr, size, ReadStringBody, &source, 0, 60);
            EXPECT_EQ(result_.bytesSent, size);
        } else {
            Get("/bytes/" + std::to_string(size), 60);
            EXPECT_EQ(result_.body.GetLength(), uint64_t(size));
        }
        limiter.SetRateLimit(0, false, 0, 0);
        const double seconds = double(clock_->NowMs() - start) / 1000.0;
        // The first window may go at the burst rate; beyond it, the set rate.
        EXPECT_GE(seconds, double(size) / (1.37 * rate) * 0.9) << seconds;
        EXPECT_LE(seconds, double(size) / rate * 1.1) << seconds;
    }
}

}  // namespace

// Attempts with random back-off: what is retried, how often, with which pauses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/StringBodySource.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Runs requests through MakeRequestWithRetry on a fake clock and compares what the peer saw with
// the pauses the clock recorded. Retry is the common entry: it wraps a request, hands over result_
// so that the status can be judged, and keeps the pauses in pauses_. Since a pause lies between
// two attempts, n requests go with n - 1 pauses. Error statuses come back in result_, while
// connection failures arrive as exceptions.
class HttpRetryTest : public HttpPeerTest {
protected:
    // Runs request with retries, recording the pauses instead of sleeping.
    void Retry(const std::function<void()>& request, uint8_t maxRetries,
               const std::function<bool(int)>& shouldRetry = nullptr) {
        // A new clock for each call keeps the pauses of an earlier call out of the list, and
        // advancing it spares the test the real seconds.
        KDFakeClock clock(KDFakeClock::SleepMode::Advance);
        KelvorHTTP::MakeRequestWithRetry(request, result_, maxRetries, shouldRetry, clock);
        pauses_ = clock.Sleeps();
    }

    std::vector<int64_t> pauses_;  // pauses asked for, in milliseconds
};

TEST_F(HttpRetryTest, ServerErrorsAreRetriedWithPausesInsideTheBounds) {
    // The pauses are random, so one run could land inside the bounds by luck; twenty runs make a
    // wrong range likely to show.
    for (int run = 0; run < 20; ++run) {
        Peer().Script(R"({"path": "/busy", "responses": [{"status": 503, "body": "busy", "times": -1}]})");
        const int64_t mark = Peer().NextSeq();
        Retry([&] { Get("/busy"); }, 4);
        EXPECT_EQ(result_.status, 503);
        EXPECT_STREQ(result_.body.GetString(), "busy");
        // Four retries come on top of the first attempt: five requests, four pauses between them.
        // The last 503 is returned as a result.
        ASSERT_EQ(Peer().Requests(mark).size(), 5u);
        ASSERT_EQ(pauses_.size(), 4u);
        // The first pause has a tighter upper bound, 3000 ms, than the 5000 ms that holds for all
        // four.
        EXPECT_GE(pauses_[0], 1000);
        EXPECT_LE(pauses_[0], 3000);
        for (int64_t ms : pauses_) {
            EXPECT_GE(ms, 1000);
            EXPECT_LE(ms, 5000);
        }
    }
}

TEST_F(HttpRetryTest, RetriesStopAtSuccessOrWhenNotWanted) {
    Peer().Script(R"({"path": "/flaky", "responses": [{"status": 500}, {"status": 502}, {"body": "ok"}]})");
    Retry([&] { Get("/flaky"); }, 4);
    EXPECT_EQ(result_.status, 200);
    EXPECT_EQ(pauses_.size(), 2u);

    Peer().Script(R"({"path": "/gone", "responses": [{"status": 404, "times": -1}]})");
    Retry([&] { Get("/gone"); }, 4);
    EXPECT_EQ(result_.status, 404);
    // A 404 is not retried unless the caller supplies a predicate that asks for it, as the next
    // part does.
    EXPECT_TRUE(pauses_.empty());

    std::vector<int> asked;
    Retry([&] { Get("/gone"); }, 4,
          [&](int attempt) {
              asked.push_back(attempt);
              return attempt < 2;
          });
    // The predicate is asked after each attempt, counted from 0. It agrees for 0 and 1 and
    // declines for 2, which makes three requests and two pauses although four retries were
    // allowed.
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pauses_.size(), 2u);
}

TEST_F(HttpRetryTest, AConnectionFailureBeforeAnyByteMovedIsRetried) {
    Peer().Script(R"({"path": "/drop", "responses": [{"action": "close"}, {"action": "reset"}, {"body": "back"}]})");
    Retry([&] { Get("/drop"); }, 4);
    EXPECT_STREQ(result_.body.GetString(), "back");
    EXPECT_EQ(pauses_.size(), 2u);

    Peer().Script(R"({"path": "/drop", "responses": [{"action": "close", "times": -1}]})");
    EXPECT_EQ(ThrownCode([&] { Retry([&] { Get("/drop"); }, 2); }), xRecvDisconnected);
    EXPECT_EQ(pauses_.size(), 2u) << "the last attempt's failure is thrown";
}

TEST_F(HttpRetryTest, AResetAfterPartOfAnUploadIsNotRetried) {
    Peer().Script(R"({"path": "/upload", "responses": [{"reset_after_request_bytes": 200000, "times": -1}]})");
    // 16 << 20 is 16777216 bytes, far more than the 200000 after which the peer resets, so the
    // connection breaks in the middle of the upload.
    const std::string body = KDTestCrypto::PatternBytes(0, 16 << 20);
    http_.useExpectContinue = false;
    const int64_t mark = Peer().NextSeq();
    const int code = ThrownCode([&] {
        Retry(
            [&] {
                // Built inside the request, so that any further attempt would read the body from
                // its first byte.
                StringBodySource source(body.data(), int64_t(body.size()));
                http_.Put(result_, true, Host().c_str(), "/upload", nullptr, int64_t(body.size()), ReadStringBody,
                          &source, 0, 20);
            },
            4);
    });
    // The reset can surface while the client is writing or while it is reading, so either code is
    // right.
    EXPECT_TRUE(code == xSendDisconnected || code == xRecvDisconnected) << code;
    EXPECT_GT(result_.bytesSent, 0);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(Peer().Requests(mark).size(), 1u);
}

}  // namespace

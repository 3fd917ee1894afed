// What the storage request base adds: the clock-skew decision, the ETag
// check, the bandwidth forwarding and the stop of its retries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "foundation/KSysLog.h"
#include "foundation/KTimeText.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"

namespace {

// Feeds hand-built HTTP results, header blocks and failing attempts to MemoryStorageRequest and
// checks what it decides. Refusal and SkewDocument build the 403 answers for the skew tests, whose
// requests get a clock starting at kNow, so expected skews read as server time minus kNow. The
// ETag tests replace the process-wide debug level, event hooks and log sink in SetUp and put them
// back in TearDown. Bandwidth and retry tests watch the request from outside, through a recorder,
// a count of attempts and the fake clock.
constexpr time_t kNow = 1700000000;  // the fake clock

// A date of 0 leaves the Date header out, which is how the cases ask for an answer without one.
KelvorHTTPResult Refusal(const std::string& body, time_t date) {
    KelvorHTTPResult r;
    r.status = 403;
    r.headers = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\n";
    if (date != 0) r.headers += ("Date: " + std::string(TimeToHTTPTimeStr(date).GetString()) + "\r\n").c_str();
    r.body = body.c_str();
    return r;
}

// An empty serverTime drops the whole element; other text goes in unchecked, so "soon" makes an
// element that cannot be read as a time.
std::string SkewDocument(const std::string& serverTime) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>RequestTimeTooSkewed</Code>"
        "<Message>The difference between the request time and the current time is too large.</Message>";
    if (!serverTime.empty()) doc += "<ServerTime>" + serverTime + "</ServerTime>";
    return doc + "</Error>";
}

// In the first row the Date header equals the local clock and would give skew 0, so the expected
// 600 shows that ServerTime wins. An empty body stands for a HEAD answer, which carries no error
// code; then Date alone decides, and 120 seconds are tolerated while 121 cause a retry. The
// difference is taken from the corrected clock: with skew 600, a Date of kNow + 720 is 120 off and
// changes nothing.
TEST(ClockSkewTest, Decisions) {
    const std::string in600 = TimeToISOTimeStr(kNow + 600).GetString();
    struct Case {
        const char* what;
        KelvorHTTPResult result;
        int32_t skewBefore;
        bool retry;
        // Where no retry is expected this equals skewBefore, because a refused decision must leave
        // the stored skew alone.
        int32_t skewAfter;
    } cases[] = {
        {"server time 600 s ahead", Refusal(SkewDocument(in600), kNow), 0, true, 600},
        {"server time behind", Refusal(SkewDocument(TimeToISOTimeStr(kNow - 900).GetString()), 0), 0, true, -900},
        {"no server time: the Date header", Refusal(SkewDocument(""), kNow + 300), 0, true, 300},
        {"unreadable server time: the Date header", Refusal(SkewDocument("soon"), kNow - 200), 0, true, -200},
        {"no server time and no Date", Refusal(SkewDocument(""), 0), 7, false, 7},
        {"another error code", Refusal("<Error><Code>AccessDenied</Code></Error>", kNow + 600), 0, false, 0},
        {"a body that is no document", Refusal("forbidden", kNow + 600), 0, false, 0},
        {"HEAD, Date 120 s off", Refusal("", kNow + 120), 0, false, 0},
        {"HEAD, Date 121 s off", Refusal("", kNow + 121), 0, true, 121},
        {"HEAD, Date 121 s behind", Refusal("", kNow - 121), 0, true, -121},
        {"HEAD, 120 s off the corrected clock", Refusal("", kNow + 720), 600, false, 600},
        {"HEAD, no Date", Refusal("", 0), 0, false, 0},
    };
    for (Case& c : cases) {
        // A new request for each case keeps a learned skew from reaching the next one.
        MemoryStorageRequest request;
        request.SetClock(KDFakeClock::AdvancingFrom(kNow));
        request.SetClockSkew(c.skewBefore);
        EXPECT_EQ(request.ShouldRetryWithTimeSkew(c.result), c.retry) << c.what;
        EXPECT_EQ(request.GetClockSkew(), c.skewAfter) << c.what;
    }
}

TEST(ClockSkewTest, OnlyRefusalsWithNothingMoved) {
    // On its own this result would be retried, as the first row above shows. Each copy changes a
    // single field, so that field alone accounts for the refusal.
    KelvorHTTPResult base = Refusal(SkewDocument(TimeToISOTimeStr(kNow + 600).GetString()), kNow);
    KelvorHTTPResult sent = base;
    sent.bytesSent = 65536;  // the refusal came after part of the upload
    KelvorHTTPResult received = base;
    received.bytesReceived = 1;
    KelvorHTTPResult other = base;
    other.status = 400;
    for (const KelvorHTTPResult* r : {&sent, &received, &other}) {
        MemoryStorageRequest request;
        request.SetClock(KDFakeClock::AdvancingFrom(kNow));
        EXPECT_FALSE(request.ShouldRetryWithTimeSkew(*r));
        EXPECT_EQ(request.GetClockSkew(), 0);
    }
}

// Debug output of the ETag check goes to recorders, not to the system.
class EtagTest : public ::testing::Test {
protected:
    struct Hooks : KEventHooks {
        void OnDebugPrint(const char*) override {}
        // Keeps the type and code of each report in order, so tests can tell a warning from
        // silence.
        void OnException(ExceptionType type, const KDException& e, const char*) override {
            events.emplace_back(type, e.code);
        }
        void OnClearException(int) override {}
        std::vector<std::pair<ExceptionType, KDExceptionCode>> events;
    };
    struct Sink : KSysLogSink {
        void Notice(const char*) override {}
    };

    // Both setters return the object they replace, which is kept for TearDown.
    void SetUp() override {
        level_ = kelvorDebugLevel.load();
        oldHooks_ = SetEventHooks(hooks_);
        oldSink_ = SetSysLogSink(std::make_shared<Sink>());
    }
    // Level, hooks and sink are shared by the whole process; left as they are, they would change
    // what later tests see.
    void TearDown() override {
        kelvorDebugLevel = level_;
        SetEventHooks(oldHooks_);
        SetSysLogSink(oldSink_);
    }

    // Puts the line between the status line and another header. A line must bring its own CRLF,
    // and an empty one gives a block without an ETag.
    static std::string Block(const std::string& line) { return "HTTP/1.1 200 OK\r\n" + line + "Server: x\r\n"; }

    // MD5 of "abc".
    const unsigned char md5_[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    // Held here as well as by the installed hooks, so a test can read and clear the events.
    std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
    MemoryStorageRequest request_;

private:
    int level_ = 3;
    std::shared_ptr<KEventHooks> oldHooks_;
    std::shared_ptr<KSysLogSink> oldSink_;
};

// Turns the outcome into a number for the tables: 0 if nothing was thrown, otherwise the code of
// the KDException. What was written to etag before a throw stays visible to the caller.
int VerifyCode(MemoryStorageRequest& request, const std::string& headers, const unsigned char* md5, CStr* etag) {
    try {
        request.VerifyEtagHeaders(headers.c_str(), md5, etag);
    } catch (const KDException& e) {
        return e.code;
    }
    return 0;
}

TEST_F(EtagTest, Comparisons) {
    // Header name and hex digits match in either case and the quotes are optional, but the ETag is
    // handed back as the server wrote it, without quotes. The two wrong digests differ in the last
    // and in the first digit, so both ends have to be compared, and a matching beginning such as
    // "9001" is not enough.
    struct Case {
        const char* line;
        int code;
        const char* etag;
    } cases[] = {
        {"ETag: \"900150983cd24fb0d6963f7d28e17f72\"\r\n", 0, "900150983cd24fb0d6963f7d28e17f72"},
        {"Etag: \"900150983CD24FB0D6963F7D28E17F72\"\r\n", 0, "900150983CD24FB0D6963F7D28E17F72"},
        {"ETag: 900150983cd24fb0d6963f7d28e17f72\r\n", 0, "900150983cd24fb0d6963f7d28e17f72"},
        {"ETag: \"900150983cd24fb0d6963f7d28e17f73\"\r\n", xContentVerificationFailed,
         "900150983cd24fb0d6963f7d28e17f73"},
        {"ETag: \"800150983cd24fb0d6963f7d28e17f72\"\r\n", xContentVerificationFailed,
         "800150983cd24fb0d6963f7d28e17f72"},
        {"ETag: \"9001\"\r\n", xContentVerificationFailed, "9001"},
        {"ETag: \" \"\"\r\n", xAssertFailed, ""},
    };
    for (const Case& c : cases) {
        // A value other than the expected one shows that the ETag is handed back even when
        // verification fails.
        CStr etag = "before";
        EXPECT_EQ(VerifyCode(request_, Block(c.line), md5_, &etag), c.code) << c.line;
        // After the assertion the content of etag is left open, so it is not compared.
        if (c.code != xAssertFailed) {
            EXPECT_STREQ(etag.GetString(), c.etag) << c.line;
        }
    }
}

TEST_F(EtagTest, MissingEtagIsAWarningAboveLevelTwo) {
    // 32 digits, "-12" and two quotes. The ETag of a multipart upload is not the MD5 of the
    // content, so it is treated like a missing one: no failure, and etag keeps its value.
    const std::string multipart = "ETag: \"900150983cd24fb0d6963f7d28e17f72-12\"\r\n";  // 37 characters
    for (int level : {2, 3}) {
        kelvorDebugLevel = level;
        // The hooks live through both levels, so events of one round must not count in the next.
        hooks_->events.clear();
        for (const std::string& headers : {Block(""), Block(multipart)}) {
            CStr etag = "kept";
            EXPECT_EQ(VerifyCode(request_, headers, md5_, &etag), 0);
            EXPECT_STREQ(etag.GetString(), "kept");
        }
        if (level == 2) {
            EXPECT_TRUE(hooks_->events.empty());
        } else {
            // One event for each of the two header blocks.
            ASSERT_EQ(hooks_->events.size(), 2u);
            EXPECT_EQ(hooks_->events[0].first, etWarning);
            EXPECT_EQ(hooks_->events[0].second, xMissingContentVerification);
        }
    }
}

struct Recorder : BandwidthReporter {
    void ReportBandwidth(int bucketId, BandwidthOperationType op, int64_t bytes) override {
        calls.push_back({bucketId, op, bytes});
    }
    struct Call {
        int bucketId;
        BandwidthOperationType op;
        int64_t bytes;
    };
    std::vector<Call> calls;
};

TEST(BandwidthTest, ForwardedWithTheBucketIdOnceAReporterIsSet) {
    MemoryStorageRequest request;
    request.SetBucketID(7);
    // This call must leave no trace: the recorder set afterwards sees two calls, not three.
    request.ReportBandwidth(bwRead, 100);  // no reporter yet: nowhere, and no recursion
    Recorder recorder;
    request.SetBandwidthReporter(&recorder);
    request.ReportBandwidth(bwWrite, 300);
    // The overload with an explicit bucket id passes on 3 and not the request's own 7.
    request.ReportBandwidth(3, bwRead, 5);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].bucketId, 7);
    EXPECT_EQ(recorder.calls[0].op, bwWrite);
    EXPECT_EQ(recorder.calls[0].bytes, 300);
    EXPECT_EQ(recorder.calls[1].bucketId, 3);
}

TEST(RetryStopTest, TheRequestsStopEndsThePausesBetweenAttempts) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        MemoryStorageRequest request;
        // In this mode waiting moves the fake clock forward, so pauses show up in NowMs.
        const auto clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
        request.SetClock(clock);
        const int64_t before = clock->NowMs();
        request.SetStopRequested([stopped] { return stopped; });
        KelvorHTTPResult result;
        int attempts = 0;
        const auto thrown = ThrownBy([&] {
            // Two retries mean up to three attempts. A stop does not prevent the first attempt; it
            // ends the work before the second, and the abort code replaces the connection error.
            request.DoRequestWithRetry(
                [&] {
                    ++attempts;
                    KD_THROW_MSG(xConnectFailed, "unreachable");
                },
                result, 2);
        });
        EXPECT_EQ(thrown.code, stopped ? xOperationAborted : xConnectFailed);
        EXPECT_EQ(attempts, stopped ? 1 : 3);
        EXPECT_EQ(clock->NowMs() > before, !stopped) << "time waited between attempts";
    }
}

TEST(BandwidthTest, NamesBothWays) {
    const char* names[] = {"un", "rd", "wr", "plcrd", "plcwr", "plsrd", "plswr", "plswrc", "get", "put"};
    // The position in the array is the enum value, so reordering the enum breaks this test. Only 8
    // and 9, "get" and "put", count as requests.
    for (int i = 0; i < 10; ++i) {
        const auto op = static_cast<BandwidthOperationType>(i);
        EXPECT_STREQ(GetNameFromBandwidthOperationType(op), names[i]);
        EXPECT_EQ(GetBandwithOperationTypeFromName(names[i]), op);
        EXPECT_EQ(IsBandwidthOperationTypeRequest(op), i == 8 || i == 9);
    }
    // Values just past either end fall back to "un". In the other direction the lookup is
    // case-sensitive, and null gives bwUnknown.
    EXPECT_STREQ(GetNameFromBandwidthOperationType(static_cast<BandwidthOperationType>(10)), "un");
    EXPECT_STREQ(GetNameFromBandwidthOperationType(static_cast<BandwidthOperationType>(-1)), "un");
    EXPECT_EQ(GetBandwithOperationTypeFromName("RD"), bwUnknown);
    EXPECT_EQ(GetBandwithOperationTypeFromName(nullptr), bwUnknown);
}

}  // namespace

// The write-behind queue while the store does not answer and the online
// check still says online: tries again with growing waits, gives nothing
// up, says so in its reports, and lets a cancel or a stop end the wait.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diskcore/OperationReport.h"
#include "tests/diskformats/QueueFixture.h"
#include "tests/support/shared/ReportRecorder.h"

namespace {

using namespace queuetest;

// Each test scripts how the disk's uploads fail, queues a write with Put, starts the queue and
// steps the queue clock until a set number of tries or finished operations is reached. A write
// hook set in the constructor stamps the clock at every upload try, and Waits turns those stamps
// into the gaps that the tests compare. What remains afterwards, in rows, cached data, failed
// uploads and reports, shows whether the write was stored, dropped or kept. Failures have to be
// scripted before the try they are meant for, so mostly before Start.
class UnreachableStoreTest : public QueueFixture {
protected:
    UnreachableStoreTest() {
        // The clock is read inside the hook, at the moment of the try, so the stamps are queue
        // time and not real time.
        disk.SetWriteHook([this](ActiveOperation&) {
            std::lock_guard<std::mutex> lock(m_);
            tries_.push_back(queueClock->NowMs());
        });
    }

    // The queue clock's time between one upload try and the next.
    std::vector<int64_t> Waits() {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<int64_t> waits;
        // Starting at 1 keeps the loop from running for zero or one try, where no gap exists.
        // Tries at 0, 1000 and 3000 give waits of 1000 and 2000.
        for (size_t i = 1; i < tries_.size(); ++i) waits.push_back(tries_[i] - tries_[i - 1]);
        return waits;
    }
    // Runs until the queue has made count tries and sleeps after the last.
    bool RunUntilTries(size_t count) {
        // The call count can reach its target while the queue is still handling that try. Waiting
        // for a sleeper as well means the clock and the reported state have settled before the
        // caller reads them.
        return RunUntil([&] { return disk.CallCount() >= count; }) && queueClock->WaitForSleepers(1);
    }
    // Starts the queue against a store that never answers; returns once it
    // waits its minute after the seventh try, with the clock's time then.
    int64_t WaitingAMinute() {
        disk.FailAlways(kRefused);
        Put("/a.txt", "data");
        Queue().Start();
        // Between seven tries lie six waits of 1, 2, 4, 8, 16 and 32 seconds; doubling again would
        // give 64, which the limit cuts to 60. EXPECT is used because a fatal assertion cannot
        // return from a function that has a return value.
        EXPECT_TRUE(RunUntilTries(7));
        return queueClock->NowMs();
    }
    std::string ReportXML() { return Queue().GetOperationReportXML().GetString(); }
    std::string ReportStatus() {
        // The caller owns the report, so its text is copied into a string before the pointer frees
        // it.
        std::unique_ptr<OperationReport> report(Queue().GetOperationReport(nullptr));
        return report->queueStatus.GetString();
    }

    // It carries no HTTP status, unlike the scripted failures with 403, 500 or 502.
    static constexpr ScriptedFailure kRefused{xConnectFailed, 0};
    const std::string unreachableXML =
        std::string("<queueStatus>") + KelvorDiskAsync::StoreUnreachableText + "</queueStatus>";

private:
    std::mutex m_;                // guards tries_
    std::vector<int64_t> tries_;  // queue clock at each upload try
};

TEST_F(UnreachableStoreTest, WaitsDoubleUpToAMinuteAndTheWriteArrivesInTheEnd) {
    // Nine refusals far exceed two retries, so the write can only arrive if refused tries do not
    // use up the configured count.
    settings.retryCount.Set(2);
    for (int i = 0; i < 9; ++i) disk.FailNext(kRefused);
    Put("/a.txt", "acknowledged");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    EXPECT_EQ(Waits(), (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    EXPECT_EQ(store.GetObject("a.txt").data, "acknowledged");
    EXPECT_TRUE(FailedUploads().empty());
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
}

TEST_F(UnreachableStoreTest, AnAnswerOrASuccessStartsTheWaitsAgainFromOneSecond) {
    settings.retryCount.Set(2);
    // Six failures and one success make seven tries for /a.txt. The 500 in the middle is an
    // answer, so it gets the fixed pause and resets the doubling.
    for (const ScriptedFailure failure :
         {kRefused, kRefused, kRefused, ScriptedFailure{xHTTPBadResult, 0, 500}, kRefused, kRefused})
        disk.FailNext(failure);
    Put("/a.txt", "one");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    // Scripted only once /a.txt is finished, and before the Put because the queue is already
    // running, so that this refusal meets /b.txt.
    disk.FailNext(kRefused);
    Put("/b.txt", "two");
    ASSERT_TRUE(RunUntilFinished(2));
    const std::vector<int64_t> waits = Waits();
    // Seven tries for /a.txt and two for /b.txt make nine stamps and eight waits. The one at index
    // 6 spans the gap between the two files and is not checked.
    ASSERT_EQ(waits.size(), 8u);
    // Three waits, the pause after the store's 500, two waits, then /a.txt
    // is stored; /b.txt's first wait is one second again.
    EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 6),
              (std::vector<int64_t>{1000, 2000, 4000, KelvorDiskAsync::RetryPauseMs, 1000, 2000}));
    EXPECT_EQ(waits[7], 1000);
    EXPECT_EQ(store.GetObject("a.txt").data, "one");
    EXPECT_EQ(store.GetObject("b.txt").data, "two");
    EXPECT_TRUE(FailedUploads().empty());
}

TEST_F(UnreachableStoreTest, ForbiddenEndsInFailedUploadsAfterTheConfiguredAttempts) {
    settings.retryCount.Set(3);
    disk.FailAlways(ScriptedFailure{xHTTPBadResult, 0, 403});
    Put("/a.txt", "refused");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    // One first try plus three retries.
    EXPECT_EQ(disk.CallCount(), 4u);
    EXPECT_EQ(Waits(), (std::vector<int64_t>(3, KelvorDiskAsync::RetryPauseMs)));
    ASSERT_EQ(FailedUploads().size(), 1u);
    EXPECT_FALSE(Queue().StoreUnreachable());
    EXPECT_TRUE(Rows().empty());
}

TEST_F(UnreachableStoreTest, CancelEndsTheWaitAtOnce) {
    const int64_t now = WaitingAMinute();
    Queue().CancelQueuedOperations();
    ASSERT_TRUE(Eventually([&] { return Queue().FinishedOperationCount() >= 1; }));
    // An unmoved clock shows that the cancel itself ended the wait, not the minute running out.
    EXPECT_EQ(queueClock->NowMs(), now);
    EXPECT_EQ(disk.CallCount(), 7u);
    EXPECT_TRUE(Rows().empty());
    // A cancelled write leaves neither row nor data behind, and it is not recorded as a failed
    // upload either.
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
    EXPECT_TRUE(FailedUploads().empty());
    EXPECT_FALSE(Queue().StoreUnreachable());
}

TEST_F(UnreachableStoreTest, ShutdownEndsTheWaitAtOnceAndKeepsTheRow) {
    const int64_t now = WaitingAMinute();
    async->Shutdown();
    EXPECT_EQ(queueClock->NowMs(), now);
    EXPECT_EQ(disk.CallCount(), 7u);
    // Row and cached data must both survive, since the restarted queue below uploads from them.
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 1u);
    EXPECT_TRUE(FailedUploads().empty());

    // Lifts the standing failure; otherwise the restarted queue would meet the same refusals.
    disk.FailAlways(std::nullopt);
    Restart().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    EXPECT_EQ(store.GetObject("a.txt").data, "data");
}

TEST_F(UnreachableStoreTest, ReportsSayTheStoreIsUnreachableUntilItAnswers) {
    ReportRecorder reports(3);
    // A 502 is treated like a refused connection here, whereas 500 and 403 count as answers. The
    // fourth try succeeds.
    for (int i = 0; i < 3; ++i) disk.FailNext({xHTTPBadResult, 0, 502});
    Put("/a.txt", "data");
    EXPECT_FALSE(Queue().StoreUnreachable());
    EXPECT_EQ(ReportXML().find("queueStatus"), std::string::npos);
    Queue().Start();
    ASSERT_TRUE(RunUntilTries(3));

    EXPECT_TRUE(Queue().StoreUnreachable());
    // Matching the neighbouring tags also pins the place of the status: straight after the queued
    // operations and last in the report.
    EXPECT_NE(ReportXML().find("</queuedOperations>" + unreachableXML + "</operationReport>"), std::string::npos);
    EXPECT_EQ(ReportStatus(), KelvorDiskAsync::StoreUnreachableText);
    // Told once for the stretch, under the operation's activity.
    std::vector<ReportRecorder::Report> told;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    for (const auto& report : reports.Reports())
        if (report.text.rfind(KelvorDiskAsync::StoreUnreachableText, 0) == 0) told.push_back(report);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].type, etWarning);
    EXPECT_EQ(told[0].httpStatus, 502);
    EXPECT_NE(told[0].activityId, 0);

    ASSERT_TRUE(RunUntilFinished(1));
    EXPECT_FALSE(Queue().StoreUnreachable());
    EXPECT_EQ(ReportXML().find("queueStatus"), std::string::npos);
    EXPECT_EQ(ReportStatus(), "");
    const std::vector<int> clears = reports.Clears();
    // The warning's own activity must be among those cleared, which ties the recovery to the
    // report made earlier.
    EXPECT_NE(std::find(clears.begin(), clears.end(), told[0].activityId), clears.end());
}

TEST_F(UnreachableStoreTest, AnswerOfTheStoreClearsTheState) {
    settings.retryCount.Set(1);
    // The single refusal is used up by the first try, and the standing 403 answers from the second
    // on.
    disk.FailNext(kRefused);
    disk.FailAlways(ScriptedFailure{xHTTPBadResult, 0, 403});
    Put("/a.txt", "data");
    Queue().Start();
    ASSERT_TRUE(RunUntilTries(1));
    EXPECT_TRUE(Queue().StoreUnreachable());
    // With one retry configured, the operation is still pending after this first 403, yet the
    // state is already cleared: an error answer is enough, no success is needed.
    ASSERT_TRUE(RunUntilTries(2));
    EXPECT_FALSE(Queue().StoreUnreachable());
    EXPECT_EQ(ReportStatus(), "");
}

}  // namespace

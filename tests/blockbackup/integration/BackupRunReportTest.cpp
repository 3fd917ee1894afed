// The backup report of a block backup run against the stand-in of the
// reporting service: one report per run with the run's totals, the login
// ticket only in the report (never a debug line, log or fault), and the
// status word of a failed run, and a stand-in that never answers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "network/BackupUtil.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/SecretWatch.h"

namespace {

constexpr const char* kTicket = "TICKET-block-run-secret";

// Sends the reports and events of the runs to one local peer, whose records the tests then read
// back. The endpoints are set before a vault is opened, and each test gets a peer of its own, so
// counts start at zero.
class BackupRunReportTest : public BackupRunFixture {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    BackupRunReportTest() {
        service.loginTicket.Set(kTicket);
        // The run's log, attached to the report, where the service keeps it.
        logger.SetLogDirectory((dir.Path() + "/cache/logs").c_str());
        peer = std::make_unique<KDTestPeer>("backupreports");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::BackupReports, peer->Host());
        LoopbackEndpoints::Set(KDEndpoint::ReportEvents, peer->Host());
    }
    // The endpoints are set through static calls and not kept in the fixture, so they are reset
    // here; otherwise later tests would still point at a peer that is gone.
    ~BackupRunReportTest() override { LoopbackEndpoints::ResetAll(); }
    std::unique_ptr<BackupJobConfig> ReportingJob() {
        auto job = Job();
        job->reportSummaries.Set(true);
        return job;
    }

    std::unique_ptr<KDTestPeer> peer;
};

TEST_F(BackupRunReportTest, EachRunSendsOneReportOfItsTotalsAndTheTicketGoesNowhereElse) {
    // Created before the files and the vault, so that the watch covers opening as well as both
    // runs.
    SecretWatch watch;
    Put("a", "alpha");
    Put("b", std::string(5000, 'b'));
    auto vault = OpenedVault();
    auto op = Run(*vault, ReportingJob());
    ASSERT_EQ(op->errorCount, 0);
    const KDTestJson reports = peer->Control("GET", "/reports");
    ASSERT_EQ(reports.Size(), 1u);
    const KDTestJson& query = reports[0]["query"];
    EXPECT_EQ(query["jobname"].AsString(), "Documents");
    EXPECT_EQ(query["totalfiles"].AsString(), "2");
    EXPECT_EQ(query["totalnewfiles"].AsString(), "2");
    // Counts what was uploaded, chunks plus the database version, and not the 5005 bytes of the
    // two source files.
    EXPECT_EQ(query["totalnewbytes"].AsString(),
              std::to_string(static_cast<int64_t>(vault->Chunks().GetUploadCounter()) + op->backupDbSize));
    EXPECT_EQ(query["loginticket"].AsString(), kTicket);

    Run(*vault, ReportingJob());
    // The peer keeps the first report, so 2 means that the second run added exactly one, although
    // no file had changed.
    EXPECT_EQ(peer->Control("GET", "/reports").Size(), 2u);
    watch.ExpectNone({kTicket});
}

TEST_F(BackupRunReportTest, ARunPostsStartedAndSuccessEventsOfOneOperation) {
    SecretWatch watch;
    Put("a", "alpha");
    auto vault = MakeVault();  // posts its events, unlike the recording vault
    vault->OpenBackup(&Disk(), kVaultGuid, obmCreate);
    ASSERT_EQ(OpenResult(*vault), 100);
    auto op = Run(*vault, ReportingJob());
    ASSERT_EQ(op->errorCount, 0);
    const KDTestJson events = peer->Control("GET", "/events");
    ASSERT_EQ(events.Size(), 2u);
    const KDTestJson& started = events[size_t(0)];
    const KDTestJson& success = events[size_t(1)];
    EXPECT_EQ(started["tag"].AsString(), "backup");
    EXPECT_EQ(started["message"].AsString(), "started");
    EXPECT_EQ(success["message"].AsString(), "success");
    ASSERT_EQ(success["json"].GetType(), KDTestJson::Type::Object);
    // The shared uuid is what ties the two events to one operation.
    EXPECT_EQ(started["json"]["uuid"].AsString(), success["json"]["uuid"].AsString());
    EXPECT_EQ(success["json"]["backup_job_name"].AsString(), "Documents");
    EXPECT_EQ(success["json"]["backup_result"].Size(), 8u);
    EXPECT_EQ(peer->Control("GET", "/reports").Size(), 1u);
    watch.ExpectNone({kTicket});
}

TEST_F(BackupRunReportTest, FailedRunReportsFailed) {
    Put("a", "alpha");
    auto vault = OpenedVault();
    auto job = ReportingJob();
    job->scriptsEnabled.Set(true);
    // The script's exit code 3 fails the run, and the report must still go out, once, with the
    // failed status.
    job->preBackupScript.Set("exit 3");
    Run(*vault, std::move(job));
    const KDTestJson reports = peer->Control("GET", "/reports");
    ASSERT_EQ(reports.Size(), 1u);
    EXPECT_EQ(reports[0]["query"]["result"].AsString(), "FAILED");
}

// The worker waits out the request's time-out; a cancel ends the pauses and
// the attempts that would follow.
TEST_F(BackupRunReportTest, CancelEndsTheWaitForAStandInThatNeverAnswers) {
    peer->Script(R"({"path": "/services/submitbackupreport.ashx", "responses": [{"delay": 600, "times": -1}]})");
    Put("a", "alpha");
    auto vault = OpenedVault();
    auto op = std::make_unique<BackupOperationRunBackup>(ReportingJob(), clock);
    const auto start = std::chrono::steady_clock::now();
    // ExecuteBackup returns only after the report step, so it needs a thread of its own. The
    // future is declared after the vault and the operation and its destructor waits for the
    // thread, so an early return from a failed assertion cannot destroy either while the run still
    // uses them.
    auto run = std::async(std::launch::async, [&] { vault->ExecuteBackup(*op); });
    // Filters by path, so other requests that the peer records are not taken for attempts at the
    // report.
    auto reportRequests = [&] {
        size_t count = 0;
        for (const KDTestRecordedRequest& request : peer->Requests(0, 0))
            if (request.path == "/services/submitbackupreport.ashx") ++count;
        return count;
    };
    // The cancel has to wait for the first report request. An earlier one could hit the backup
    // itself, and the run would not end with success.
    ASSERT_TRUE(Eventually([&] { return reportRequests() == 1; }, std::chrono::seconds(60)));
    op->CancelOperation();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(BackupUtil::kRequestTimeout + 20)), std::future_status::ready);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stricter than the wait above, since this time starts before the run and so includes the
    // backup too.
    EXPECT_LT(seconds, BackupUtil::kRequestTimeout + 20);
    // Still the one request from before the cancel: no further attempt was made.
    EXPECT_EQ(reportRequests(), 1u);
    // The backup was finished when the cancel came, so giving up on the report does not turn its
    // result into a failure.
    EXPECT_EQ(vault->Events().back(), "backup/success");
}

}  // namespace

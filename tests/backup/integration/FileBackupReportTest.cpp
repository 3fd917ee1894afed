// The report of a file-by-file backup run against the stand-in of the
// reporting service: what it carries, when none is sent, and a shut-down
// that waits for a submission in progress.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "backup/SimpleBackupJob.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/backup/support/BackupJobFixture.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
// A distinctive value, so a plain text search of the log lines finds it wherever it might turn up.
constexpr const char* kTicket = "TICKET-a1b2c3-secret";

class FileBackupReportTest : public BackupJobFixture {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    // The peer has to exist before its certificate file and host can be set as endpoints, and both
    // are set before Job() makes the first job.
    FileBackupReportTest() {
        local = dir.Path() + "/local";
        std::filesystem::create_directories(local);
        std::ofstream(local + "/a.txt") << "alpha";
        AddFolder(job, local, "/Backup/");
        service.loginTicket.Set(kTicket);
        service.computerName.Set("desk-1");
        logger.SetLogDirectory((dir.Path() + "/service-cache/logs").c_str());
        peer = std::make_unique<KDTestPeer>("backupreports");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::BackupReports, peer->Host());
        kelvorDebugLevel = 5;
    }
    // The job is shut down before the endpoints are reset, because a report may still be on its
    // way to the peer.
    ~FileBackupReportTest() override {
        if (made) made->Shutdown();
        LoopbackEndpoints::ResetAll();
    }
    // The job is made on first use, so a test can first script failures, hooks or answers. Later
    // calls return the same job.
    SimpleBackupJob& Job() {
        if (!made) made = std::make_unique<SimpleBackupJob>(&TheDisk(), job, Environment(&files));
        return *made;
    }
    // Runs one backup to its end and answers the reports the stand-in got.
    KDTestJson RunAndFetchReports() {
        EXPECT_TRUE(Job().StartThreadedBackup());
        // A run can be over while its report is still being sent. Waiting for the end of the run
        // alone could fetch the reports too early.
        EXPECT_TRUE(WaitUntil([&] { return !Job().IsActive() && !Job().HasPendingReports(); }));
        return peer->Control("GET", "/reports");
    }
    // Runs one backup; exactly one report came, with these query values.
    void ExpectOneReport(const std::map<std::string, std::string>& expected) {
        const KDTestJson reports = RunAndFetchReports();
        ASSERT_EQ(reports.Size(), 1u);
        const KDTestJson& query = reports[0]["query"];
        // Only the named values are compared; other query values in the report are ignored.
        for (const auto& [name, value] : expected) EXPECT_EQ(query[name].AsString(), value) << name;
    }
    // Asks every 5 ms and gives up with false after 30 s, so a stuck job fails the test instead of
    // hanging it.
    bool WaitUntil(const std::function<bool()>& done) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
        while (!done())
            if (SteadyClock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }

    std::string local;
    // Declared before made, so the job is destroyed before the disk it was given a pointer to.
    MemoryDisk files{clock};
    std::unique_ptr<KDTestPeer> peer;
    std::unique_ptr<SimpleBackupJob> made;
};

TEST_F(FileBackupReportTest, ARunReportsItsTotalsAndTheTicketReachesOnlyTheService) {
    // The local folder holds one file, a.txt with "alpha", hence 1 new file and 5 new bytes.
    ExpectOneReport({{"result", "COMPLETE"},
                     {"jobname", "Job Seven"},
                     {"totalnewfiles", "1"},
                     {"totalnewbytes", "5"},
                     {"loginticket", kTicket}});
    // The ticket was just seen in the report's query, so it was in use during the run, yet no
    // recorded line may contain it.
    for (const std::string& line : recorder->Lines()) EXPECT_EQ(line.find(kTicket), std::string::npos) << line;
}

TEST_F(FileBackupReportTest, ARemoteFolderThatCannotBeMadeIsReportedAsAnError) {
    // With the remote folder refused, a.txt cannot be stored: one error and no files or bytes, but
    // a report is still sent.
    files.FailCalls(DiskCall::CreateDirectory, xAccessDenied, -1, "/Backup");
    ExpectOneReport({{"result", "COMPLETE WITH ERRORS"},
                     {"totalerrors", "1"},
                     {"totalfiles", "0"},
                     {"totalnewfiles", "0"},
                     {"totalnewbytes", "0"}});
}

TEST_F(FileBackupReportTest, ACanceledRunSendsNoReport) {
    // The hook reads made when a file is written, which is after Job() has created the job, so the
    // pointer is set by then.
    files.SetHook([&](DiskCall call, const std::string&) {
        if (call == DiskCall::WriteFile) made->CancelCurrentOperation();
    });
    EXPECT_EQ(RunAndFetchReports().Size(), 0u);
}

TEST_F(FileBackupReportTest, ShutdownWaitsForASubmissionInProgress) {
    peer->Script(R"({"path": "/services/submitbackupreport.ashx", "responses": [{"pass": true, "delay": 2}]})");
    ASSERT_TRUE(Job().StartThreadedBackup());
    // The report has reached the stand-in, which holds its answer back.
    ASSERT_TRUE(WaitUntil([&] { return !peer->Requests(0, 0.0).empty(); }));
    // Confirms that the submission is still open; otherwise Shutdown would have nothing to wait
    // for and the timing below would prove nothing.
    ASSERT_TRUE(Job().HasPendingReports());
    const auto started = SteadyClock::now();
    Job().Shutdown();
    EXPECT_FALSE(Job().IsActive());
    EXPECT_FALSE(Job().HasPendingReports());
    // The answer is held back for 2 s, but part of that may have passed before started was taken.
    // The bound of 500 ms leaves room for this and still shows that Shutdown waited.
    EXPECT_GE(SteadyClock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(peer->Control("GET", "/reports").Size(), 1u);
}

}  // namespace

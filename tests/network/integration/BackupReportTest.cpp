// Backup reports and events against a stand-in of the reporting services.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "foundation/KDException.h"
#include "foundation/KelvorPortHost.h"
#include "network/BackupUtil.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

using Clock = std::chrono::steady_clock;

// Header plus two rows; the zip test compares the unpacked entry with this text byte for byte.
constexpr const char* kLog = "path,size,result\n/a.txt,5,uploaded\n/b.txt,7,failed\n";

// Each test gets its own data directory, peer, semaphore and abort flag. Report() submits
// synchronously to the peer over loopback, and the tests then read back what the peer recorded.
class BackupReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char dir[] = "/tmp/kd-reports-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // Paths are built by plain concatenation, so the trailing slash has to be part of the
        // value.
        data_ = std::string(dir) + "/";
        ASSERT_EQ(mkdir((data_ + "logs").c_str(), 0700), 0);
        // The temporary stream is flushed and closed at the end of this statement, so the log is
        // complete before a report reads it.
        std::ofstream(LogPath()) << kLog;
        peer_ = std::make_unique<KDTestPeer>("backupreports");
        // The peer's certificate comes from a test CA; without this entry the TLS connection to it
        // would be refused.
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::BackupReports, peer_->Host());
        LoopbackEndpoints::Set(KDEndpoint::ReportEvents, peer_->Host());
    }
    void TearDown() override {
        // The overrides are not held by the fixture, so they would carry over into later tests.
        LoopbackEndpoints::ResetAll();
        std::system(("rm -rf '" + data_ + "'").c_str());
    }

    // The 42 must match the backup ID that Report() passes, or the log would not be found.
    std::string LogPath() const { return data_ + "logs/backup-42.csv"; }
    std::string ArchivePath() const { return LogPath() + ".zip"; }
    bool ArchiveExists() const { return access(ArchivePath().c_str(), F_OK) == 0; }

    // A report of a run with the given totals.
    void Report(bool attachLog, int newFiles, int errors, const char* jobName = "Nightly",
                const char* computer = "desk-1") {
        // The total of 5,000,000,000 bytes does not fit in 32 bits, so a narrowed value would show
        // up in the query.
        BackupUtil::PrepareAndSubmitReport("my-bucket", jobName, data_.c_str(), "ticket/1 2", "", attachLog, 42,
                                           1700000000, 65, 10, 5'000'000'000LL, newFiles, 123, errors, "Success",
                                           semaphore_, abort_, computer);
    }
    KDTestJson Reports() { return peer_->Control("GET", "/reports"); }

    std::string data_;  // the job's data directory, with "logs/"
    std::unique_ptr<KDTestPeer> peer_;
    // Starts at zero, so a TryWait can succeed only after a Post.
    KSemaphore semaphore_{0};
    // Atomic because the cancel test writes it from another thread while a submission is running.
    std::atomic<AbortOperationReason> abort_{aorNone};
};

TEST_F(BackupReportTest, TheLogIsZippedOnlyWhenTheRunChangedOrFailedSomething) {
    const struct {
        bool attach;
        int newFiles, errors;
        bool zipped;
    } cases[] = {
        {true, 0, 0, false},
        {true, 3, 0, true},
        {true, 0, 2, true},
        {false, 3, 2, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        Report(cases[i].attach, cases[i].newFiles, cases[i].errors);
        // The peer keeps the reports of earlier rows, so the report of row i is at index i.
        const KDTestJson report = Reports()[i];
        if (cases[i].zipped) {
            ASSERT_EQ(report["entries"].Size(), 1u);
            // The entry has a fixed name without the ID, although the log on disk is
            // backup-42.csv.
            EXPECT_EQ(report["entries"][size_t(0)].AsString(), "backup.csv");
            EXPECT_EQ(report["csv"].AsString(), kLog);
        } else {
            EXPECT_EQ(report["body_size"].AsInt(), 0);
        }
        EXPECT_FALSE(ArchiveExists());
    }
    EXPECT_EQ(Reports().Size(), std::size(cases));
}

TEST_F(BackupReportTest, TheQueryCarriesTheTotalsWithTextsEncoded) {
    Report(false, 3, 1, "My Job/daily");
    const KDTestJson query = Reports()[size_t(0)]["query"];
    EXPECT_EQ(query["loginticket"].AsString(), "ticket/1 2");
    EXPECT_EQ(query["jobname"].AsString(), "My Job/daily");
    EXPECT_EQ(query["starttime"].AsString(), "1700000000");
    EXPECT_EQ(query["totalbytes"].AsString(), "5000000000");
    EXPECT_EQ(query["totalerrors"].AsString(), "1");
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Comparing the whole target also pins the parameter order and the encoding: a space becomes a
    // plus and a slash becomes a lower-case %2f, so "ticket/1 2" turns into ticket%2f1+2.
    EXPECT_EQ(requests[0].target,
              "/services/submitbackupreport.ashx?loginticket=ticket%2f1+2&bucketname=my-bucket&jobname=My+Job%2fdaily"
              "&computername=desk-1&starttime=1700000000&duration=65&totalfiles=10&totalbytes=5000000000"
              "&totalnewfiles=3&totalnewbytes=123&totalerrors=1&result=Success");

    // An empty computer name is replaced by the name of this machine.
    Report(false, 0, 0, "Nightly", "");
    EXPECT_EQ(Reports()[size_t(1)]["query"]["computername"].AsString(), std::string(GetComputerNameUTF8().GetString()));
}

// The peer answers 500 to every attempt, so four attempts with three pauses between them take
// about 15 seconds of real time.
TEST_F(BackupReportTest, FourFailedAttemptsFiveSecondsApartThenTheArchiveIsGone) {
    peer_->Script(R"({"responses": [{"status": 500, "times": -1}]})");
    Report(true, 1, 0);
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 1; i < requests.size(); ++i) {
        const double gap = requests[i].time - requests[i - 1].time;
        EXPECT_GT(gap, 4.5);
        EXPECT_LT(gap, 7.0);
        EXPECT_EQ(requests[i].bodyMd5, requests[0].bodyMd5) << "each attempt sends the whole archive";
    }
    // Equal digests would also hold for four empty bodies, so the size is checked separately.
    EXPECT_GT(requests[0].bodySize, 0);
    EXPECT_FALSE(ArchiveExists());
}

TEST_F(BackupReportTest, ACancelDuringThePauseEndsTheSubmissionAtOnce) {
    peer_->Script(R"({"responses": [{"status": 503, "times": -1}]})");
    // The first attempt fails quickly, so 800 ms falls inside the first five-second pause. The
    // reason is stored before the Post, so a waiter woken by it already sees the cancel.
    auto canceler = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        abort_ = aorCanceled;
        semaphore_.Post(1);
    });
    const auto start = Clock::now();
    Report(true, 1, 0);
    // Shorter than one full pause, so passing means the pause was cut short.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    canceler.get();
    EXPECT_EQ(peer_->Requests().size(), 1u);
    // The submission must leave the count available to the rest of the job, even though the Post
    // ended its pause.
    EXPECT_TRUE(semaphore_.TryWait()) << "the job's stop signal was swallowed";
    EXPECT_FALSE(ArchiveExists());

    // Canceled before the report: no request at all.
    Report(false, 0, 0);
    // Still the one request from before: abort_ keeps its canceled value.
    EXPECT_EQ(peer_->Requests().size(), 1u);
}

TEST_F(BackupReportTest, AServerThatIsDownDoesNotStopTheRun) {
    LoopbackEndpoints::Set(KDEndpoint::BackupReports, LoopbackEndpoints::ClosedPort);
    abort_ = aorConnectionLost;  // no pauses while an abort reason is set
    const auto start = Clock::now();
    Report(true, 2, 0);
    // Three full pauses alone would take 15 seconds, so this bound fails if they are not skipped.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(ArchiveExists());
}

TEST_F(BackupReportTest, AMissingLogSendsNoReportAndAMissingIdIsAnAssertion) {
    // The report below has one new file, so it needs the log that is removed here.
    ASSERT_EQ(unlink(LogPath().c_str()), 0);
    Report(true, 1, 0);
    EXPECT_EQ(peer_->Requests().size(), 0u);
    EXPECT_FALSE(ArchiveExists());
    try {
        // The 0 after the attach flag is the backup ID.
        BackupUtil::PrepareAndSubmitReport("b", "j", data_.c_str(), "t", "", true, 0, 0, 0, 0, 0, 1, 0, 0, "r",
                                           semaphore_, abort_, "c");
        ADD_FAILURE() << "no assertion";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        // The message is the text of the asserted expression, so renaming that parameter breaks
        // this check.
        EXPECT_STREQ(e.message.GetString(), "usedBackupID != 0");
    }
}

TEST_F(BackupReportTest, EventsArePostedAsJsonAndFailuresOnlyLogged) {
    BackupUtil::ReportBackupEvent("", "backup finished", "vault a/b: 3 files", R"({"files": 3})");
    const KDTestJson events = peer_->Control("GET", "/events");
    ASSERT_EQ(events.Size(), 1u);
    EXPECT_EQ(events[size_t(0)]["tag"].AsString(), "backup finished");
    EXPECT_EQ(events[size_t(0)]["message"].AsString(), "vault a/b: 3 files");
    EXPECT_EQ(events[size_t(0)]["content_type"].AsString(), "application/json");
    EXPECT_EQ(events[size_t(0)]["json"]["files"].AsInt(), 3);
    // The colon is encoded too, as %3a.
    EXPECT_EQ(peer_->Requests()[0].target, "/api/event?tag=backup+finished&message=vault+a%2fb%3a+3+files");

    // Neither an error status nor a refused connection may reach the caller as an exception.
    peer_->Script(R"({"responses": [{"status": 500}]})");
    EXPECT_NO_THROW(BackupUtil::ReportBackupEvent("", "t", "m", "{}"));
    LoopbackEndpoints::Set(KDEndpoint::ReportEvents, LoopbackEndpoints::ClosedPort);
    EXPECT_NO_THROW(BackupUtil::ReportBackupEvent("", "t", "m", "{}"));
}

}  // namespace

// The JSON event reports of vault operations: the members in their order,
// which operations name a job, one UUID per operation, names that cannot
// break the report, and the posts through the vault manager to the stand-in
// of the backup-event service (the login ticket never printed).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/RestoreFileList.h"
#include "blockbackup/BackupEventReport.h"
#include "blockbackup/BackupOperation.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KCharset.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/blockbackup/VaultTestSupport.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/SecretWatch.h"

namespace {

std::shared_ptr<KDClock> Clock() { return KDFakeClock::AdvancingFrom(1700000000); }

// Sets just the three job settings that the reports show; the others keep their defaults.
std::unique_ptr<BackupJobConfig> Job(const char* name, int days, BackupInterval interval) {
    auto job = std::make_unique<BackupJobConfig>();
    job->jobName.Set(name);
    job->archiveCleanupConfig.archiveDuration.Set(days);
    job->schedule.interval.Set(interval);
    return job;
}

// Each job gets its own name and retention: Jobs(3) holds "job 1" with 10 days, "job 2" with 11
// and "job 3" with 12, all hourly.
std::unique_ptr<BackupJobConfigList> Jobs(int count) {
    auto jobs = std::make_unique<BackupJobConfigList>("backupJobs");
    // release() gives up ownership here and hands the raw pointer to the list.
    for (int i = 0; i < count; ++i)
        jobs->PutRear(Job(("job " + std::to_string(i + 1)).c_str(), 10 + i, biHourly).release());
    return jobs;
}

// Every text value is a different letter, so two members swapped in a report would show up in the
// comparison.
BackupEventSource Source() {
    BackupEventSource source;
    source.loginTicket = "T";
    source.bucketName = "b";
    source.vaultGUID = "g";
    source.machineID = "m";
    source.computerName = "c";
    source.now = 1700000000;
    return source;
}

TEST(BackupEventReportTest, MembersComeInTheirOrderWithoutSpacesAndTheResultLast) {
    BackupOperationRunBackup run(Job("Daily", 30, biDaily), Clock());
    // A UUID set beforehand is kept by the builder, which makes the whole text predictable.
    run.eventUUID = "u-1";
    // Left without its closing brace, so the same text can be completed either with "}" alone or
    // with a result member first.
    const std::string head =
        R"({"loginticket":"T","uuid":"u-1","bucket_name":"b","backup_guid":"g","backup_job_name":"Daily",)"
        R"("retention_period":30,"backup_schedule":5,"backup_job_config_count":1,"machine_id":"m",)"
        R"("computer_name":"c","product_id":19,"product_version":110,"platform_id":4,"timestamp":1700000000)";
    EXPECT_EQ(BuildBackupEventReport(run, Source(), "backup", CStr()).GetString(), head + "}");
    // The result is passed as bare members without braces. The builder wraps them in an object
    // whose name is the event name plus "_result", here "backup_result".
    EXPECT_EQ(BuildBackupEventReport(run, Source(), "backup", CStr("\"files\":3,\"errors\":0")).GetString(),
              head + R"(,"backup_result":{"files":3,"errors":0}})");
}

// One operation and the job members its report must show. An empty name, retention 0 and schedule
// -1 together stand for a report that names no job; count is checked apart from them, since a
// cleanup of three jobs names none but still counts 3.
struct JobCase {
    const char* name;
    std::function<std::unique_ptr<BackupOperation>()> make;
    std::string jobName;
    int64_t retention;
    int64_t schedule;
    int64_t count;
};

// Both the class of the operation and its current type decide. A run names its job while backing
// up or cleaning up, but not while searching; a collection names one only when its list holds
// exactly one job, and counts its list only while its type is cleanup or optimisation. Everything
// else reports the blank values and a count of 1.
TEST(BackupEventReportTest, OnlyRunsAndCollectionsOfTheirOwnTypesNameAJob) {
    const std::vector<JobCase> cases = {
        {"a run", [] { return std::make_unique<BackupOperationRunBackup>(Job("Daily", 30, biDaily), Clock()); },
         "Daily", 30, biDaily, 1},
        {"a run still searching",
         [] {
             // Holds the same job as the case above, so the blank members can only come from the
             // changed type.
             auto run = std::make_unique<BackupOperationRunBackup>(Job("Daily", 30, biDaily), Clock());
             run->ChangeOpType(OperationType::BackupSearch);
             return run;
         },
         "", 0, -1, 1},
        {"a run in its cleanup phase",
         [] {
             auto run = std::make_unique<BackupOperationRunBackup>(Job("Daily", 30, biDaily), Clock());
             run->ChangeOpType(OperationType::BackupCleanup);
             return run;
         },
         "Daily", 30, biDaily, 1},
        {"a search-only run",
         [] {
             return std::make_unique<BackupOperationRunBackupSearch>(Job("Daily", 30, biDaily), nullptr, 0, Clock());
         },
         "", 0, -1, 1},
        {"a cleanup of three jobs",
         [] { return std::make_unique<BackupOperationGarbageCollection>(Jobs(3), false, Clock()); }, "", 0, -1, 3},
        {"a cleanup of one job",
         [] { return std::make_unique<BackupOperationGarbageCollection>(Jobs(1), false, Clock()); }, "job 1", 10,
         biHourly, 1},
        {"an optimisation of one job",
         [] {
             auto gc = std::make_unique<BackupOperationGarbageCollection>(Jobs(1), true, Clock());
             gc->ChangeOpType(OperationType::BackupOptimization);
             return gc;
         },
         "job 1", 10, biHourly, 1},
        {"a cleanup in another phase",
         [] {
             // Two jobs are listed so that the expected count of 1 cannot be mistaken for the
             // length of the list.
             auto gc = std::make_unique<BackupOperationGarbageCollection>(Jobs(2), false, Clock());
             gc->ChangeOpType(OperationType::CleanupChunkValidate);
             return gc;
         },
         "", 0, -1, 1},
        {"a restore",
         [] { return std::make_unique<BackupOperationRestore>(std::make_unique<RestoreFileList>(), Clock()); }, "", 0,
         -1, 1},
        {"a validation", [] { return std::make_unique<BackupOperationCleanupChunkValidation>("g", Clock()); }, "", 0,
         -1, 1},
    };
    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BackupOperation> operation = c.make();
        // All cases are built with the event name "cleanup" and no result, whatever the operation
        // is; the event name has no part in choosing the job members.
        const KDTestJson report =
            KDTestJson::Parse(BuildBackupEventReport(*operation, Source(), "cleanup", CStr()).GetString());
        EXPECT_EQ(report["backup_job_name"].AsString(), c.jobName);
        EXPECT_EQ(report["retention_period"].AsInt(), c.retention);
        EXPECT_EQ(report["backup_schedule"].AsInt(), c.schedule);
        EXPECT_EQ(report["backup_job_config_count"].AsInt(), c.count);
        // An empty result leaves the member out altogether instead of giving an empty object.
        EXPECT_FALSE(report.Has("cleanup_result"));
    }
}

TEST(BackupEventReportTest, AnOperationKeepsOneVersionFourUuidForAllItsReports) {
    // Two runs with equal jobs and clocks, so a difference between their UUIDs cannot come from
    // their settings.
    BackupOperationRunBackup first(Job("Daily", 30, biDaily), Clock());
    BackupOperationRunBackup second(Job("Daily", 30, biDaily), Clock());
    const std::string a =
        KDTestJson::Parse(BuildBackupEventReport(first, Source(), "backup", CStr()).GetString())["uuid"].AsString();
    // Built again with a result this time: the first report stored its UUID in the operation, and
    // later ones must reuse it.
    const std::string again =
        KDTestJson::Parse(BuildBackupEventReport(first, Source(), "backup", CStr("\"x\":1")).GetString())["uuid"]
            .AsString();
    const std::string b =
        KDTestJson::Parse(BuildBackupEventReport(second, Source(), "backup", CStr()).GetString())["uuid"].AsString();
    // Stops the test if the length is wrong, because the next checks index into the text. The 36
    // characters are 32 hex digits and 4 hyphens; the digit at 14 gives the version and the one at
    // 19 the variant, which is 8, 9, a or b.
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_EQ(a, again);
    EXPECT_EQ(a, first.eventUUID.GetString());
    EXPECT_NE(a, b);
}

TEST(BackupEventReportTest, NamesWithQuotesControlsAndInvalidUtf8StayInsideTheirStrings) {
    // Holds a quote, a backslash, three control characters, the byte ff that UTF-8 never uses, and
    // c3, which opens a two-byte sequence that never continues.
    const std::string hostile = "Da\"ily\\\n\t\x01\xff\xc3";
    BackupOperationRunBackup run(Job(hostile.c_str(), 30, biDaily), Clock());
    BackupEventSource source = Source();
    // Without escaping, this name would close its string and add a second loginticket member.
    source.bucketName = "bucket\",\"loginticket\":\"stolen";
    // The first two bytes of a three-byte sequence. Each of them is replaced separately, so two
    // replacement characters are expected below, not one.
    source.computerName = "host\xe2\x82";
    const CStr text = BuildBackupEventReport(run, source, "backup", CStr());
    // Checked on the raw text before parsing, so the result does not depend on how the test's JSON
    // reader treats bad bytes.
    EXPECT_TRUE(IsValidUTF8(text.GetString()));
    const KDTestJson report = KDTestJson::Parse(text.GetString());
    // The same 14 members as in a report with plain names, so none was added or lost.
    EXPECT_EQ(report.Size(), 14u);
    // JSON escapes are undone by parsing, so the quote, backslash and controls come back
    // unchanged; only ff and c3 have turned into ef bf bd, the replacement character.
    EXPECT_EQ(report["backup_job_name"].AsString(), "Da\"ily\\\n\t\x01\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(report["bucket_name"].AsString(), "bucket\",\"loginticket\":\"stolen");
    EXPECT_EQ(report["loginticket"].AsString(), "T");
    EXPECT_EQ(report["computer_name"].AsString(), "host\xef\xbf\xbd\xef\xbf\xbd");
}

// The vault manager's posts, against the stand-in of the event service.
class VaultEventTest : public VaultFixture {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }
    void SetUp() override {
        // The ticket and both endpoints are set before the vault is made and opened, so whatever
        // it sends goes to the local peer.
        service.loginTicket.Set(kTicket);
        peer = std::make_unique<KDTestPeer>("backupreports");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::ReportEvents, peer->Host());
        vault = MakeVault();
        vault->OpenBackup(&Disk(), kVaultGuid, obmCreate);
        // A fatal failure here keeps the test body from running on a vault that did not open.
        ASSERT_EQ(OpenResult(*vault), 100);
    }
    void TearDown() override {
        // The vault goes first, while the peer and the redirected endpoints still exist. The
        // endpoints are set through static calls and outlive the fixture object, so they must be
        // reset or the next test would inherit them.
        vault.reset();
        LoopbackEndpoints::ResetAll();
    }
    // Asks the peer what it has received, in order of arrival; each entry has the tag, message,
    // content type and parsed body of one post.
    KDTestJson Events() { return peer->Control("GET", "/events"); }

    // Distinctive enough that finding it in the printed output means the ticket itself was
    // printed.
    static constexpr const char* kTicket = "login-ticket-5f0c9a1e";
    std::unique_ptr<KDTestPeer> peer;
    std::unique_ptr<BlockBackupManager> vault;
};

TEST_F(VaultEventTest, ARunReportsStartedAndSuccessWithOneUuidAndItsCountersAsTheResult) {
    // Made before anything is sent, so the output of both posts is covered by the check at the
    // end.
    SecretWatch watch;
    BackupOperationRunBackup run(Job("Say \"cheese\"", 30, biDaily), clock);
    run.totalFileCount = 12;
    run.updatedFileCount = 3;
    // The first post has an empty result and so must lack backup_result; the second carries the
    // run's counters. Both use the same run object, which is what makes their UUIDs equal.
    vault->SendEventNotification(run, "backup", "started", CStr());
    vault->SendEventNotification(run, "backup", "success", run.GetReportString());
    const KDTestJson events = Events();
    ASSERT_EQ(events.Size(), 2u);
    // The size_t picks access by position; a string picks a member by name.
    const KDTestJson& started = events[size_t(0)];
    const KDTestJson& success = events[size_t(1)];
    EXPECT_EQ(started["tag"].AsString(), "backup");
    EXPECT_EQ(started["message"].AsString(), "started");
    EXPECT_EQ(success["message"].AsString(), "success");
    EXPECT_EQ(started["content_type"].AsString(), "application/json");
    // The body must have parsed as an object before its members are read; these assertions stop
    // the test otherwise.
    ASSERT_EQ(started["json"].GetType(), KDTestJson::Type::Object);
    ASSERT_EQ(success["json"].GetType(), KDTestJson::Type::Object);
    EXPECT_EQ(started["json"]["uuid"].AsString(), success["json"]["uuid"].AsString());
    EXPECT_EQ(started["json"]["loginticket"].AsString(), kTicket);
    EXPECT_EQ(started["json"]["bucket_name"].AsString(), "adv-bucket");
    EXPECT_EQ(started["json"]["backup_guid"].AsString(), kVaultGuid);
    EXPECT_EQ(started["json"]["computer_name"].AsString(), "test-host");
    EXPECT_EQ(started["json"]["backup_job_name"].AsString(), "Say \"cheese\"");
    EXPECT_EQ(started["json"]["retention_period"].AsInt(), 30);
    EXPECT_FALSE(started["json"].Has("backup_result"));
    const KDTestJson& result = success["json"]["backup_result"];
    ASSERT_EQ(result.GetType(), KDTestJson::Type::Object);
    EXPECT_EQ(result.Size(), 8u);
    watch.ExpectNone({kTicket});
}

TEST_F(VaultEventTest, AnUndeliverableReportIsOnlyPrintedAndNeverShowsTheTicket) {
    SecretWatch watch;
    // The clock comes from the fixture here, not from Clock().
    BackupOperationRestore restore(std::make_unique<RestoreFileList>(), clock);
    // Covers a service that answers with an error; the closed port set further down covers one
    // that cannot be reached at all. Neither may throw, since a lost report must not stop the
    // operation it describes.
    peer->Script(R"({"responses": [{"status": 500}]})");
    EXPECT_NO_THROW(vault->SendEventNotification(restore, "restore", "failed", CStr("\"error_code\":\"x\"")));
    LoopbackEndpoints::Set(KDEndpoint::ReportEvents, LoopbackEndpoints::ClosedPort);
    EXPECT_NO_THROW(vault->SendEventNotification(restore, "restore", "failed", CStr("\"error_code\":\"x\"")));
    EXPECT_NE(watch.Everything().find("Failed to send notification"), std::string::npos);
    // Failure messages are the likeliest place for the request to leak into the output, so the
    // ticket is searched for after both kinds.
    watch.ExpectNone({kTicket});
}

TEST_F(VaultEventTest, ARestoreNamesNoJobAndAnInvalidUtf8JobNameStillGivesJson) {
    BackupOperationRestore restore(std::make_unique<RestoreFileList>(), clock);
    vault->SendEventNotification(restore, "restore", "started", CStr());
    // The byte ff would make the body invalid UTF-8 if it were sent as it is; the report carries
    // ef bf bd in its place.
    BackupOperationRunBackup run(Job("bad \xff name", 30, biDaily), clock);
    vault->SendEventNotification(run, "backup", "started", CStr());
    const KDTestJson events = Events();
    ASSERT_EQ(events.Size(), 2u);
    const KDTestJson& first = events[size_t(0)]["json"];
    ASSERT_EQ(first.GetType(), KDTestJson::Type::Object);
    // The blank job members are sent with their blank values, not left out.
    EXPECT_EQ(first["backup_job_name"].AsString(), "");
    EXPECT_EQ(first["retention_period"].AsInt(), 0);
    EXPECT_EQ(first["backup_schedule"].AsInt(), -1);
    const KDTestJson& second = events[size_t(1)]["json"];
    ASSERT_EQ(second.GetType(), KDTestJson::Type::Object);  // the stand-in's JSON reader took it
    EXPECT_EQ(second["backup_job_name"].AsString(), "bad \xef\xbf\xbd name");
}

}  // namespace

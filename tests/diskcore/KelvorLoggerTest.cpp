/*
 * Runs a KelvorLogger against real files in a temporary folder, on a fake clock and a pinned time
 * zone, and checks both the exact CSV text on disk and the records read back from it. Log id 0
 * goes to a file per local day, and a run id goes to that run's own file. Finished runs add one
 * line each to backuplog.csv, which expiry later rewrites, also under injected file faults. The
 * last tests check the XML and struct forms of the records and call the logger through an XML-RPC
 * dispatcher.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/KelvorLogger.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/xmlrpc/XmlRpcTestSupport.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRStruct.h"

namespace {

// 2026-03-09 22:00 in the pinned zone (UTC-5, no daylight saving).
constexpr time_t kEvening = 1773111600;
// Plain seconds are enough for day arithmetic here because the pinned zone has no clock changes,
// so a local day is always 86400 seconds long.
constexpr int64_t kDay = 86400;

// A missing file reads as an empty string, the same as an empty one. Tests that need to tell the
// two apart use Exists. Binary mode keeps line ends as they are, which the exact comparisons rely
// on.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the file or replaces its whole content. The temporary stream closes at the end of the
// statement, so the text is on disk before the next call runs.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// True for a folder as well as a file, which the unmounted volume test relies on.
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Gives each test its own folder, clock and logger that keeps logs for 30 days. The time zone is
// process-wide state, so it is pinned in SetUp and put back in TearDown, or later tests in the
// same binary would see it.
struct LoggerFixture : testing::Test {
    void SetUp() override {
        // The value is copied into savedZone before setenv runs, because setenv may invalidate the
        // pointer that getenv returned. hadZone separates an unset TZ from one set to an empty
        // string.
        const char* zone = getenv("TZ");
        if (zone) savedZone = zone;
        hadZone = zone != nullptr;
        // Daily file names follow the local date, so the zone decides the expected names. At
        // kEvening it is already 03:00 on 10 March in UTC but still 9 March here.
        setenv("TZ", "EST5", 1);
        tzset();
        logger.SetLogDirectory(dir.Path().c_str());
    }
    void TearDown() override {
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library may keep using the zone it read earlier until tzset is called, so
        // restoring the variable alone is not enough.
        tzset();
    }
    std::string File(const std::string& name) const { return dir.File(name); }
    // Logs one write of 10 bytes stamped with the clock's current time. Id 0 selects the daily
    // file and any other id the log of that run.
    void Log(int logId, const char* path, const char* details = "") {
        logger.LogOperation(logId, Write, "disk", path, 10, 10, clock->WallTime(), 1, "OK", details);
    }

    // Members are built in this order and destroyed in reverse: the logger needs the clock when it
    // is built, and the folder outlives the logger that writes into it.
    KDTestTempDir dir;
    std::shared_ptr<KDFakeClock> clock = KDFakeClock::AdvancingFrom(kEvening);
    KelvorLogger logger{30, clock};
    std::string savedZone;
    bool hadZone = false;
};

// Expiry runs as a side effect of logging, once for each new local day. Names that do not carry a
// full eight-digit date, such as daily-2026.csv, are not daily logs and must survive whatever
// their age.
TEST_F(LoggerFixture, DailyFileFollowsTheLocalDateAndExpiresOncePerDay) {
    WriteText(File("daily-20260208.csv"), "");  // 29 days 22 hours old now, 30 days 1 hour after midnight
    WriteText(File("other.csv"), "");
    WriteText(File("daily-2026.csv"), "");

    Log(0, "/first");
    logger.FlushLogs();
    EXPECT_NE(ReadText(File("daily-20260309.csv")).find("/first"), std::string::npos);
    EXPECT_TRUE(Exists(File("daily-20260208.csv")));

    clock->AdvanceMs(int64_t{1000} * (3 * 3600));  // 01:00 the next local day
    Log(0, "/second");
    logger.FlushLogs();
    EXPECT_NE(ReadText(File("daily-20260310.csv")).find("/second"), std::string::npos);
    EXPECT_EQ(ReadText(File("daily-20260309.csv")).find("/second"), std::string::npos);
    EXPECT_FALSE(Exists(File("daily-20260208.csv"))) << "expired at the day change";
    EXPECT_TRUE(Exists(File("other.csv")));
    EXPECT_TRUE(Exists(File("daily-2026.csv")));

    // No further pass on the same day.
    WriteText(File("daily-20260101.csv"), "");
    // The file from 1 January is far past 30 days, so it can only survive because the pass for 10
    // March already ran with the "/second" line.
    Log(0, "/third");
    EXPECT_TRUE(Exists(File("daily-20260101.csv")));
}

// A run id is the start time in seconds, moved up when that second is taken: the two calls give
// 1773111600 and 1773111601. The ids name the run logs, so a repeated id would mix two runs in one
// file.
TEST_F(LoggerFixture, RunsInOneSecondGetConsecutiveIdsAndTheirOwnLogs) {
    int first = logger.StartBackupJob();
    int second = logger.StartBackupJob();
    EXPECT_EQ(first, static_cast<int>(kEvening));
    EXPECT_EQ(second, first + 1);
    Log(second, "/in-run");
    // An id that was never started is dropped without an error, and no backup-12345.csv appears
    // for it.
    Log(12345, "/no-such-run");
    auto log = logger.LoadBackupOperationLog(second);
    ASSERT_EQ(log->Count(), 1);
    EXPECT_STREQ(log->GetFirst()->remotePath, "/in-run");
    EXPECT_EQ(logger.LoadBackupOperationLog(first)->Count(), 0);
    EXPECT_FALSE(Exists(File("backup-12345.csv")));
}

// A duration of 0 turns logging off: starting a run gives -1 instead of an id, and the write calls
// leave no file behind. Contrast kNeverExpire, which logs but deletes nothing.
TEST_F(LoggerFixture, DurationZeroWritesNothing) {
    KelvorLogger reader(0, clock);
    reader.SetLogDirectory(dir.Path().c_str());
    EXPECT_EQ(reader.StartBackupJob(), -1);
    reader.LogOperation(0, Write, "disk", "/a", 1, 1, kEvening, 1, "OK", "");
    reader.FinishBackupJob(5, kEvening, 1, "disk", 1, 1, 1, 1, 0, "OK", "job");
    reader.FlushLogs();
    EXPECT_EQ(reader.EnumerateOperationLogFiles()->Count(), 0);
    EXPECT_FALSE(Exists(File("backuplog.csv")));
}

// A record is one line with comma-separated fields, so a comma or line break inside a text would
// damage it. Commas become "&comma;" and are turned back on reading. Each CR or LF becomes one
// space and stays a space, so "/a\r\nb" reads back with two spaces. Empty details are stored as a
// single space and read back as that space.
TEST_F(LoggerFixture, TextsStayOnOneLineAndReadBack) {
    struct Case {
        const char* bucket;
        const char* path;
        const char* details;
        const char* line;
        const char* pathBack;
        const char* detailsBack;
    } cases[] = {
        {"disk", "/a,b", "", "1,disk,/a&comma;b,10,10,1773111600,1,OK, ,\n", "/a,b", " "},
        {"disk", "/a\r\nb", "bad\nthing", "1,disk,/a  b,10,10,1773111600,1,OK,bad thing,\n", "/a  b", "bad thing"},
        {"my,disk", "/x", "a,b", "1,my&comma;disk,/x,10,10,1773111600,1,OK,a&comma;b,\n", "/x", "a,b"},
    };
    for (const Case& c : cases) {
        // Each case starts from no daily file, because lines are appended and the comparison
        // covers the whole file.
        std::remove(File("daily-20260309.csv").c_str());
        KelvorLogger fresh(30, clock);
        fresh.SetLogDirectory(dir.Path().c_str());
        fresh.LogOperation(0, Write, c.bucket, c.path, 10, 10, kEvening, 1, "OK", c.details);
        // FlushLogs is not called first, so loading through the logger must already see the line
        // just logged.
        auto log = fresh.LoadOperationLog("daily-20260309.csv");
        EXPECT_EQ(ReadText(File("daily-20260309.csv")), c.line) << c.path;
        ASSERT_EQ(log->Count(), 1) << c.path;
        EXPECT_STREQ(log->GetFirst()->remotePath, c.pathBack);
        EXPECT_STREQ(log->GetFirst()->details, c.detailsBack);
    }
}

// A full record has nine fields, and a line with fewer is skipped without failing the load. The
// long path makes its line too long to be read in one piece. Cut inside the path, it leaves a head
// with three fields and a tail with seven, so neither part counts as a record, and the line after
// it must still be read properly.
TEST_F(LoggerFixture, ReadingSkipsLinesWithTooFewFieldsAndSplitsLongOnes) {
    std::string longPath(1100, 'p');
    WriteText(File("daily-20260101.csv"),
              "5,disk,/ok,1,2,3,4,OK, ,\n"
              "5,disk,/short,1,2\n"
              "garbage\n"
              "5,disk,/" +
                  longPath +
                  ",1,2,3,4,OK, ,\n"
                  "6,disk,/big,5000000000,5000000000,5000000000,4,xFailed,msg,\n");
    auto log = logger.LoadOperationLog("daily-20260101.csv");
    ASSERT_EQ(log->Count(), 2);
    EXPECT_STREQ(log->GetFirst()->remotePath, "/ok");
    const _OperationInfo* big = log->GetLast();
    // 5000000000 does not fit in 32 bits, so these checks catch a field parsed through a narrower
    // type.
    EXPECT_EQ(big->fileSize, 5000000000);
    EXPECT_EQ(big->startTime, 5000000000);
    EXPECT_STREQ(big->result, "xFailed");
}

// Empty texts are written as "*" so that no field is blank. On reading, only the job name is
// turned back into an empty string; the bucket and the result keep the star. The list comes back
// in reverse file order, so run 8 is first and its next[0] is run 7.
TEST_F(LoggerFixture, SummariesReadBackLastFirstWithStarJobNameEmpty) {
    logger.FinishBackupJob(7, kEvening - 100, 100, "", 3, 5000000000, 2, 4000000000, 0, "OK", "");
    logger.FinishBackupJob(8, kEvening, 5, "disk", 1, 2, 1, 2, 1, "", "nightly");
    EXPECT_EQ(ReadText(File("backuplog.csv")),
              "7,1773111500,100,*,3,5000000000,2,4000000000,0,OK,*,\n"
              "8,1773111600,5,disk,1,2,1,2,1,*,nightly,\n");
    auto list = logger.LoadBackupLog();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Count(), 2);
    const _BackupLog* last = list->GetFirst();
    EXPECT_EQ(last->backupID, 8);
    EXPECT_STREQ(last->jobName, "nightly");
    EXPECT_STREQ(last->result, "*");
    const _BackupLog* earlier = last->next[0];
    EXPECT_STREQ(earlier->jobName, "");
    EXPECT_STREQ(earlier->bucket, "*");
    EXPECT_EQ(earlier->totalBackupSize, 5000000000);
}

// Ten fields are enough for a summary, and the job name is then empty. The line with five fields
// and the one with a single field are skipped.
TEST_F(LoggerFixture, SummaryLinesBadOrShortAreSkipped) {
    WriteText(File("backuplog.csv"),
              "1,2,3,b,4,5,6,7,8,OK\n"  // job name missing: kept
              "1,2,3,b,4\n"
              "x\n");
    auto list = logger.LoadBackupLog();
    ASSERT_EQ(list->Count(), 1);
    EXPECT_STREQ(list->GetFirst()->result, "OK");
    EXPECT_STREQ(list->GetFirst()->jobName, "");
}

// One summary 40 days old, one a day old, and a line that cannot be parsed. With a limit of 30
// days only the first is due to go.
std::string SummaryLines(time_t now) {
    return "1," + std::to_string(now - 40 * kDay) + ",1,old,1,1,1,1,0,OK,a,\n" +  //
           "2," + std::to_string(now - kDay) + ",1,new,1,1,1,1,0,OK,b,\n" +       //
           "unreadable line\n";
}
// What expiry must leave of SummaryLines. The unreadable line has no start time to judge it by, so
// it is kept rather than lost.
std::string KeptLines(time_t now) {
    return "2," + std::to_string(now - kDay) + ",1,new,1,1,1,1,0,OK,b,\nunreadable line\n";
}

// Both run logs are created moments apart, so their different fate must come from the id in the
// name, which is the run's start time: 31 days back goes, 29 days back stays.
TEST_F(LoggerFixture, ExpiryDropsOldSummariesAndOldRunLogs) {
    WriteText(File("backuplog.csv"), SummaryLines(kEvening));
    WriteText(File("backup-" + std::to_string(kEvening - 31 * kDay) + ".csv"), "");
    WriteText(File("backup-" + std::to_string(kEvening - 29 * kDay) + ".csv"), "");
    logger.CheckLogExpiration();
    EXPECT_EQ(ReadText(File("backuplog.csv")), KeptLines(kEvening));
    EXPECT_FALSE(Exists(File("backup-" + std::to_string(kEvening - 31 * kDay) + ".csv")));
    EXPECT_TRUE(Exists(File("backup-" + std::to_string(kEvening - 29 * kDay) + ".csv")));
}

// Starting a run and logging a line are both moments when expiry could run, so both are tried with
// logs far older than any usual limit.
TEST_F(LoggerFixture, NeverExpireLeavesEverythingUntouched) {
    KelvorLogger keeper(KelvorLogger::kNeverExpire, clock);
    keeper.SetLogDirectory(dir.Path().c_str());
    WriteText(File("backuplog.csv"), SummaryLines(kEvening));
    WriteText(File("daily-20000101.csv"), "");
    struct stat before;
    ASSERT_EQ(stat(File("backuplog.csv").c_str(), &before), 0);
    EXPECT_GT(keeper.StartBackupJob(), 0);
    keeper.LogOperation(0, Write, "disk", "/a", 1, 1, kEvening, 1, "OK", "");
    struct stat after;
    ASSERT_EQ(stat(File("backuplog.csv").c_str(), &after), 0);
    // Equal text would not show that the file was left alone, since a rewrite could give the same
    // content. Replacing it with a new file would change the inode.
    EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";
    EXPECT_EQ(ReadText(File("backuplog.csv")), SummaryLines(kEvening));
    EXPECT_TRUE(Exists(File("daily-20000101.csv")));
}

// The state after a rewrite was interrupted: only the .bak copy exists. The pass must first
// restore it and then expire from it, so the old summary is dropped and no copy remains.
TEST_F(LoggerFixture, LeftoverBackupCopyIsPutBackBeforeExpiry) {
    WriteText(File("backuplog.csv.bak"), SummaryLines(kEvening));
    logger.CheckLogExpiration();
    EXPECT_FALSE(Exists(File("backuplog.csv.bak")));
    EXPECT_EQ(ReadText(File("backuplog.csv")), KeptLines(kEvening));
}

TEST_F(LoggerFixture, SummariesSurviveWhenTheNewLogCannotBeCreated) {
    WriteText(File("backuplog.csv"), SummaryLines(kEvening));
    FaultInjectingFileSystem faults(dir.Path());
    faults.FailNth(FileCall::kCreate, 1, ENOSPC, FaultInjectingFileSystem::kAlways);
    {
        // The block limits how long the faults are in force. Once seam goes out of scope, the
        // later pass below works with real file calls again.
        ScopedFileSystemCalls seam(faults);
        logger.CheckLogExpiration();
    }
    // Without this the test would also pass if expiry never tried to create a file.
    EXPECT_TRUE(faults.Fired());
    EXPECT_EQ(ReadText(File("backuplog.csv")), SummaryLines(kEvening));
    logger.CheckLogExpiration();  // a later pass still works from the kept copy
    EXPECT_EQ(ReadText(File("backuplog.csv")), KeptLines(kEvening));
}

// Makes file calls fail during the rewrite, run after run. After a failure the log must be either
// the complete old text or the complete new one, never empty, missing or half written.
TEST_F(LoggerFixture, SummaryRewriteLeavesOldOrNewUnderEveryFault) {
    FileFaultSweep sweep;
    sweep.directory = dir.Path();
    // Each run needs the same start. A .bak left by a failed run would be restored over the fresh
    // log and change what the next run tests.
    sweep.prepare = [&] {
        std::remove(File("backuplog.csv.bak").c_str());
        WriteText(File("backuplog.csv"), SummaryLines(kEvening));
    };
    sweep.action = [&] { logger.CheckLogExpiration(); };
    sweep.check = [&](const FileFaultRun& run) {
        std::string text = ReadText(File("backuplog.csv"));
        if (run.failed)
            EXPECT_TRUE(text == SummaryLines(kEvening) || text == KeptLines(kEvening)) << run.Describe();
        else
            EXPECT_EQ(text, KeptLines(kEvening)) << run.Describe();
        // Whatever remains is picked up by the next pass.
        logger.CheckLogExpiration();
        EXPECT_EQ(ReadText(File("backuplog.csv")), KeptLines(kEvening)) << run.Describe();
    };
    // Guards against a sweep that hardly reaches any file calls and so proves nothing.
    EXPECT_GE(RunFileFaultSweep(sweep), 5u);
}

// When the folder's volume is absent the logger must not create the folder, or logs would land on
// the disk beneath the mount point. Runs cannot start, and loading the summaries gives null rather
// than an empty list.
TEST_F(LoggerFixture, FolderOnAnUnmountedVolumeGetsNothing) {
    KelvorLogger stray(30, clock);
    // The process id makes it very unlikely that the path exists or is shared with another test
    // run.
    std::string folder = "/mnt/kd-test-not-mounted-" + std::to_string(getpid()) + "/logs";
    stray.SetLogDirectory(folder.c_str());
    stray.LogOperation(0, Write, "disk", "/a", 1, 1, kEvening, 1, "OK", "");
    EXPECT_EQ(stray.StartBackupJob(), -1);
    stray.FlushLogs();
    EXPECT_FALSE(Exists(folder));
    EXPECT_EQ(stray.LoadBackupLog(), nullptr);
}

TEST_F(LoggerFixture, ThreadsWritingAtOnceLoseNoLine) {
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    // The loop changes t while earlier threads still run, so each thread takes its own copy;
    // everything else outlives the threads and is captured by reference.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                Log(0, path.c_str());
            }
        });
    for (auto& thread : threads) thread.join();
    // 4 threads with 2000 lines each must give 8000 records. Two lines run together would parse as
    // fewer records, so the count also catches interleaved writes.
    EXPECT_EQ(logger.LoadOperationLog("daily-20260309.csv")->Count(), kThreads * kLines);
}

// Attributes are written in single quotes, so an apostrophe in a text has to be escaped as well as
// the angle brackets and ampersands. An attribute missing on reading gives 0 or an empty text, not
// an error.
TEST(OperationLogXml, RoundTripsAndFillsMissingAttributes) {
    OperationLog log;
    log.AddOperation(14, "d<'>", "/a&b", 5000000000, 7, 5000000001, 3, "OK", "");
    CStr text;
    log.SaveToXML(text);
    EXPECT_EQ(std::string(text.GetString()),
              "<operationLog><info opType='14' bucket='d&lt;&apos;&gt;' remotePath='/a&amp;b' fileSize='5000000000' "
              "amountTransferred='7' startTime='5000000001' duration='3' result='OK' details='' /></operationLog>");
    ParsedXml xml(text.GetString());
    ASSERT_TRUE(xml.ok);
    OperationLog back;
    back.LoadFromXML(xml.Root());
    ASSERT_EQ(back.Count(), 1);
    EXPECT_STREQ(back.GetFirst()->bucket, "d<'>");
    EXPECT_EQ(back.GetFirst()->fileSize, 5000000000);

    ParsedXml sparse("<operationLog><info opType='2' /></operationLog>");
    OperationLog partial;
    partial.LoadFromXML(sparse.Root());
    ASSERT_EQ(partial.Count(), 1);
    EXPECT_EQ(partial.GetFirst()->fileSize, 0);
    EXPECT_STREQ(partial.GetFirst()->details, "");
}

// The struct form leaves out totalBackupSize, so that value does not survive the round trip, while
// the 64-bit backupFileSize does.
TEST(BackupLogStruct, RoundTripsAndChecksTypes) {
    _BackupLog log;
    log.backupID = 9;
    log.startTime = 1700000000;
    log.backupFileSize = 6000000000;
    log.totalBackupSize = 77;
    snprintf(log.bucket, sizeof log.bucket, "disk");
    snprintf(log.jobName, sizeof log.jobName, "job");
    auto value = BackupLogToKXRStruct(&log);
    EXPECT_EQ(value->Lookup("totalBackupSize"), nullptr);
    auto back = BackupLogFromKXRStruct(value.get());
    EXPECT_EQ(back->backupID, 9);
    EXPECT_EQ(back->startTime, 1700000000);
    EXPECT_EQ(back->backupFileSize, 6000000000);
    EXPECT_STREQ(back->jobName, "job");

    KXRStruct wrong;
    // The value 9 would fit in an int, but it is stored as a 64-bit integer. The check is on the
    // stored type, so reading fails with code 116.
    wrong.Insert("backupID", int64_t{9});
    auto failure = CaughtException([&] { BackupLogFromKXRStruct(&wrong); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 116);
}

// Sends method calls as XML text through a dispatcher, with the fixture's logger as the target
// unless the call carries an objectHandle.
struct LoggerMethods : LoggerFixture {
    std::string Call(const char* method, const std::string& params = "") {
        std::string text = std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method +
                           "</methodName><params>" + params + "</params></methodCall>";
        return dispatcher.HandleRequest(&logger, text.c_str()).GetString();
    }
    static std::string Name(const char* name) {
        return std::string("<param name=\"filename\"><value><string>") + name + "</string></value></param>";
    }
    KXRDispatcher dispatcher{clock};
};

// A name with a slash, or one that is "." or "..", gives an empty log instead of an exception. The
// log's XML travels as a string inside the response, which is why the expected tags are escaped.
TEST_F(LoggerMethods, NamesOutsideTheFolderGiveAnEmptyLog) {
    WriteText(dir.File("x"), "1,disk,/secret,1,1,1,1,OK, ,\n");
    WriteText(File("daily-20260309.csv"), "1,disk,/a,1,1,1,1,OK, ,\n");
    for (const char* name : {"../x", "a/b", ".", ".."}) {
        std::string answer = Call("logger.LoadOperationLog", Name(name));
        EXPECT_NE(answer.find("&lt;operationLog&gt;&lt;/operationLog&gt;"), std::string::npos) << name << answer;
    }
    EXPECT_NE(Call("logger.LoadOperationLog", Name("daily-20260309.csv")).find("remotePath=&apos;/a&apos;"),
              std::string::npos);
}

TEST_F(LoggerMethods, BackupLogWithoutSummaryIsJustTheTags) {
    EXPECT_NE(Call("logger.LoadBackupLog").find("&lt;backupLog&gt;&lt;/backupLog&gt;"), std::string::npos);
}

// The files are created in reverse date order so that sorted output cannot come from creation
// order alone. The summary log is not an operation log and must not be listed.
TEST_F(LoggerMethods, EnumerateListsDailyLogsSorted) {
    WriteText(File("daily-20260302.csv"), "");
    WriteText(File("daily-20260301.csv"), "");
    WriteText(File("backuplog.csv"), "");
    std::string answer = Call("logger.EnumerateOperationLogFiles");
    size_t first = answer.find("daily-20260301.csv");
    size_t second = answer.find("daily-20260302.csv");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(answer.find("backuplog.csv"), std::string::npos);
}

// The failure leaves HandleRequest as an exception; it is not turned into a fault response here.
TEST_F(LoggerMethods, OtherMethodsAreNotFound) {
    auto failure = CaughtException([&] { Call("logger.Frobnicate"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 114);
    EXPECT_STREQ(failure->message.GetString(), "Method logger.Frobnicate not recognized.");
}

TEST_F(LoggerMethods, DeleteLeavesADeadHandle) {
    auto* created = new KelvorLogger(0, clock);
    created->SetLogDirectory(dir.Path().c_str());
    // Owned hands the object to the dispatcher, so the test must not delete it, nor use the
    // pointer after the Delete call below.
    int handle = dispatcher.RegisterCallable(created, KXRDispatcher::Owned);
    std::string handleParam =
        "<param name=\"objectHandle\"><value><int>" + std::to_string(handle) + "</int></value></param>";
    EXPECT_NE(Call("logger.GetLastModifiedTime", handleParam).find("return"), std::string::npos);
    Call("logger.Delete", handleParam);
    EXPECT_EQ(dispatcher.GetCallableByHandle(handle), nullptr);
    // A call through the dead handle must fail with code 111 and not fall back to the logger
    // passed as default.
    auto failure = CaughtException([&] { Call("logger.GetLastModifiedTime", handleParam); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 111);
}

}  // namespace

// The write-behind queue: what is stored, what runs, retries, archives,
// cancels and restarts.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "diskcore/OperationReport.h"
#include "diskformats/LegacyQueueImport.h"
#include "foundation/FileSystemCalls.h"
#include "tests/diskformats/QueueFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

using namespace queuetest;

using QueueTest = QueueFixture;

// Reduces the recorded calls to their kinds, so that a test can compare a whole sequence in one
// expectation.
std::vector<OperationType> Types(const std::vector<FormatCall>& calls) {
    std::vector<OperationType> types;
    for (const auto& call : calls) types.push_back(call.type);
    return types;
}

// The queue is not started here, so the row stays as it was stored, and the read is answered from
// the queued data without a call to the disk. The row's srcpath is the 32-character key under
// which the cache holds that data.
TEST_F(QueueTest, WriteReturnsWithDataInCacheAndRowStored) {
    const CStr attrs = Attrs("mode", "644");
    Put("/a.txt", "hello", &attrs);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].type, Write);
    EXPECT_EQ(rows[0].path, "/a.txt");
    EXPECT_EQ(rows[0].srcpath.GetLength(), 32u);
    EXPECT_EQ(rows[0].filesize, 5);
    EXPECT_TRUE(rows[0].attrset);
    EXPECT_EQ(Text(rows[0].attributes), Text(attrs));
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 1u);
    EXPECT_EQ(CacheEntries(CacheEntryTypeIncoming), 0u);
    EXPECT_EQ(Read("/a.txt"), "hello");
    EXPECT_EQ(disk.CallCount(), 0u);
}

TEST_F(QueueTest, QueuedWriteUploadsAndBecomesCachedCopy) {
    Put("/a.txt", "hello");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    const auto calls = disk.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, "hello");
    EXPECT_FALSE(calls[0].hasAttributes);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
    // The lookup now uses the path itself, no longer the key the data had while it was queued.
    CacheEntryPtr row = OwnCacheEntry(disk.GetCacheDB(), disk.GetCacheDB()->GetCacheEntry("/a.txt"));
    ASSERT_TRUE(row);
    EXPECT_EQ(store.GetObject("a.txt").data, "hello");
}

// A write that a later one replaces counts as finished too: two operations end, but one upload
// reaches the disk. The first write's attributes must not be lost with it, so the second, which
// brought none, takes them over.
TEST_F(QueueTest, FileWrittenTwiceUploadsOnlySecondWithFirstsAttributes) {
    const CStr attrs = Attrs("mode", "600");
    Put("/a.txt", "first", &attrs);
    Put("/a.txt", "second");
    // At the upload the later row already holds the handed-over attributes.
    std::vector<QueuedOperation> rowsAtUpload;
    // The hook runs inside the disk's write, while the row being uploaded is still stored. That is
    // the one moment to see that the handover was saved in the database and not just held in
    // memory.
    disk.SetWriteHook([&](ActiveOperation&) { rowsAtUpload = Rows(); });
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(2));
    const auto calls = disk.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, "second");
    EXPECT_EQ(calls[0].attributes, Text(attrs));
    ASSERT_EQ(rowsAtUpload.size(), 1u);
    EXPECT_TRUE(rowsAtUpload[0].attrset);
    EXPECT_EQ(Text(rowsAtUpload[0].attributes), Text(attrs));
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
}

// Attributes are handed over when the later write brings none. Here it brings 640, so the first
// write's 600 is dropped along with its data.
TEST_F(QueueTest, SecondWriteKeepsItsOwnAttributes) {
    const CStr first = Attrs("mode", "600"), second = Attrs("mode", "640");
    Put("/a.txt", "first", &first);
    Put("/a.txt", "second", &second);
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(2));
    ASSERT_EQ(disk.CallCount(), 1u);
    EXPECT_EQ(disk.Calls()[0].attributes, Text(second));
}

TEST_F(QueueTest, EmptyFileFollowedWithinGraceByContentUploadsOnce) {
    Put("/a.txt", "");
    Queue().Start();
    // The thread holds the empty write for its grace period.
    ASSERT_TRUE(queueClock->WaitForSleepers(1));
    // Two seconds do not use up the grace period. The waits before and after make sure the queue's
    // thread is asleep on the fake clock: time moved on earlier would pass before the thread had
    // begun to wait.
    queueClock->AdvanceMs(2000);
    ASSERT_TRUE(queueClock->WaitForSleepers(1));
    Put("/a.txt", "content");
    // Two operations finish with one call, so the empty write was dropped in favour of the
    // content.
    ASSERT_TRUE(RunUntilFinished(2));
    ASSERT_EQ(disk.CallCount(), 1u);
    EXPECT_EQ(disk.Calls()[0].data, "content");
}

TEST_F(QueueTest, EmptyFileAloneUploadsAfterGrace) {
    Put("/a.txt", "");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    ASSERT_EQ(disk.CallCount(), 1u);
    EXPECT_EQ(disk.Calls()[0].data, "");
    // The fake clock is taken to start at 1,000,000 ms, so the difference is the time that passed
    // during the test. Uploading before the grace period was over would make it too small.
    EXPECT_GE(queueClock->NowMs() - 1'000'000, KelvorDiskAsync::EmptyWriteGraceMs);
}

// The write of "/b.txt" lies between the two operations on "/a.txt" and does not prevent the
// merge. No third row is added, and the attributes travel with the upload.
TEST_F(QueueTest, AttributesMergeIntoQueuedWrite) {
    Put("/a.txt", "data");
    Put("/b.txt", "other");
    CStr attrs = Attrs("mode", "700");
    Queue().SetFileAttributes("/a.txt", attrs, 0);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].attrset);
    EXPECT_EQ(Text(rows[0].attributes), Text(attrs));
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(2));
    EXPECT_EQ(Types(disk.Calls()), (std::vector<OperationType>{Write, Write}));
    EXPECT_EQ(disk.Calls()[0].attributes, Text(attrs));
}

// Unlike a write of another path, a CreateDirectory in between stops the merge. The attributes get
// a row of their own at the end, and the first row stays unchanged.
TEST_F(QueueTest, AttributesBehindOtherKindAreQueuedSeparately) {
    Put("/a.txt", "data");
    Queue().CreateDirectory("/d", 0);
    CStr attrs = Attrs("mode", "700");
    Queue().SetFileAttributes("/a.txt", attrs, 0);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].attrset);
    EXPECT_EQ(rows[2].type, SetAttr);
}

TEST_F(QueueTest, AttributesOfWriteBeingUploadedGoSeparately) {
    Put("/a.txt", "data");
    std::mutex m;
    std::condition_variable cv;
    bool inUpload = false, release = false;
    // Holds the upload inside the disk's write until the test releases it, so that
    // SetFileAttributes is sure to meet a write already under way. Its attributes were handed to
    // the disk by then, and a merge into its row would come too late.
    disk.SetWriteHook([&](ActiveOperation&) {
        std::unique_lock<std::mutex> lock(m);
        inUpload = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    Queue().Start();
    {
        std::unique_lock<std::mutex> lock(m);
        // The time limit turns a queue that does not begin the upload into a failed assertion
        // instead of an endless wait.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inUpload; }));
    }
    CStr attrs = Attrs("mode", "700");
    Queue().SetFileAttributes("/a.txt", attrs, 0);
    {
        // The flag changes under the mutex, so the hook cannot miss the notification between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(RunUntilFinished(2));
    const auto calls = disk.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].hasAttributes);
    EXPECT_EQ(calls[1].type, SetAttr);
    EXPECT_EQ(calls[1].attributes, Text(attrs));
}

// One variation of the absorb test: whether the later write brings attributes of its own decides
// whose are kept.
struct AbsorbCase {
    const char* name;
    bool writeBringsAttributes;
};

class SetAttrAbsorbed : public QueueFixture, public ::testing::WithParamInterface<AbsorbCase> {};

TEST_P(SetAttrAbsorbed, ByLaterWriteOfItsPath) {
    // The object has to exist first, since attributes of a missing path are refused, as
    // ChangesOfMissingPathsAreRefused shows.
    store.PutObject("a.txt", "old");
    CStr attrs = Attrs("mode", "711");
    const CStr own = Attrs("mode", "755");
    Queue().SetFileAttributes("/a.txt", attrs, 0);
    Put("/b.txt", "other");
    Put("/a.txt", "new", GetParam().writeBringsAttributes ? &own : nullptr);
    const auto rows = Rows();
    // Three operations leave two rows: the attribute change, though first in line, is gone, and
    // the write that took it in keeps its own place behind "/b.txt".
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "/b.txt");
    EXPECT_EQ(rows[1].path, "/a.txt");
    EXPECT_EQ(Text(rows[1].attributes), Text(GetParam().writeBringsAttributes ? own : attrs));
}

// GoogleTest makes the case's name part of the test's name, so it has to be unique within the
// suite and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, SetAttrAbsorbed,
                         ::testing::Values(AbsorbCase{"TakesSetAttrs", false}, AbsorbCase{"KeepsOwn", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueTest, WriteThenDeleteBothRunInOrder) {
    Put("/a.txt", "data");
    // The path exists just as a queued write, and that is enough for the delete to be accepted. It
    // does not cancel the write: both go to the disk.
    Queue().Delete("/a.txt", 0, nullptr);
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(2));
    EXPECT_EQ(Types(disk.Calls()), (std::vector<OperationType>{Write, DeleteFile}));
}

TEST_F(QueueTest, HoursOfflineUseNoRetries) {
    settings.retryCount.Set(1);
    Put("/a.txt", "data");
    GoOffline();
    Queue().Start();
    for (int i = 0; i < 3 * 60; ++i) {  // three hours in one-minute steps
        // Each step waits until the thread sleeps again, so it gets to look at the connection
        // after every minute instead of seeing three hours pass at once.
        ASSERT_TRUE(queueClock->WaitForSleepers(1));
        queueClock->AdvanceMs(60'000);
    }
    EXPECT_EQ(disk.CallCount(), 0u);
    GoOnline();
    // One failure before any byte: the one retry is still there.
    disk.FailNext({xFailed, 0});
    ASSERT_TRUE(RunUntilFinished(1));
    // Two calls are the scripted failure and its retry. With a retryCount of 1, an offline hour
    // that had used the retry would have made that failure final and put the file under
    // FailedUploads.
    EXPECT_EQ(disk.CallCount(), 2u);
    EXPECT_TRUE(FailedUploads().empty());
}

TEST_F(QueueTest, ConnectionFailureWhileOfflineKeepsRetries) {
    // With no retries at all, one counted failure would archive the file. An empty FailedUploads
    // at the end therefore shows that the timeout was not counted.
    settings.retryCount.Set(0);
    Put("/a.txt", "data");
    disk.FailNext({xSocketTimeout, 0});
    // The cached answer says online; the probe after the failure finds none.
    script->SetFallback([](const HostCall&) { return HostReply::Answer(503, "down"); });
    Queue().Start();
    ASSERT_TRUE(RunUntil([&] { return disk.CallCount() >= 1; }));
    // Ten seconds pass with the store down. The call count checked at the end is two, the timeout
    // and the final success, so no attempt was made in this time.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(queueClock->WaitForSleepers(1));
        queueClock->AdvanceMs(1000);
    }
    GoOnline();
    ASSERT_TRUE(RunUntilFinished(1));
    EXPECT_EQ(disk.CallCount(), 2u);
    EXPECT_TRUE(FailedUploads().empty());
}

// One run of the retry rules. The failure is described by code, sent and httpStatus; together they
// decide whether an attempt uses up a retry, uses none or is final at once.
struct RetryCase {
    const char* name;
    KDExceptionCode code;
    // Bytes reported as sent before the failure. With the same xFailed, 100 here costs no retry
    // while 0 costs one.
    int64_t sent;
    int retryCount;
    int failures;         // scripted failures before a success
    size_t expectCalls;   // calls that reached the disk
    bool expectArchived;  // the data ended under FailedUploads
    int httpStatus = 0;   // the store's answer, when the failure is one
};

class RetryRules : public QueueFixture, public ::testing::WithParamInterface<RetryCase> {};

// Where failures cost nothing, the calls are the failures plus the success: 8 + 1 = 9, even with
// fewer retries than that. Where they count or are final, 10 are scripted, more than can be used,
// so it is the rules that end the write and not a lack of failures.
TEST_P(RetryRules, Upload) {
    const RetryCase& c = GetParam();
    settings.retryCount.Set(c.retryCount);
    for (int i = 0; i < c.failures; ++i) disk.FailNext({c.code, c.sent, c.httpStatus});
    Put("/dir/a.txt", "data");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    EXPECT_EQ(disk.CallCount(), c.expectCalls);
    EXPECT_EQ(FailedUploads().size(), c.expectArchived ? 1u : 0u);
    // Success, archive and abort all end the same way for the queue: neither the row nor the
    // queued data may stay behind.
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryRules,
                         ::testing::Values(
                             // Attempts that sent bytes never use up the (single) retry.
                             RetryCase{"SentBytesUseNoRetries", xFailed, 100, 1, 8, 9, false},
                             // Each attempt before any byte uses one: 2 retries, so 3 calls, then the archive.
                             RetryCase{"NoBytesUseOneEach", xFailed, 0, 2, 10, 3, true},
                             RetryCase{"UnknownKeyIsFinal", xUnknownEncryptionKey, 0, 6, 10, 1, true},
                             RetryCase{"TooLargeIsFinal", xFileTooLarge, 0, 6, 10, 1, true},
                             // An abort ends at once and deletes the data without an archive copy.
                             RetryCase{"AbortedIsFinal", xOperationAborted, 0, 6, 10, 1, false},
                             // What the store answered uses one each, as any other failure.
                             RetryCase{"ForbiddenUsesOneEach", xHTTPBadResult, 0, 2, 10, 3, true, 403},
                             RetryCase{"NotFoundUsesOneEach", xHTTPBadResult, 0, 2, 10, 3, true, 404},
                             RetryCase{"ServerErrorUsesOneEach", xHTTPBadResult, 0, 2, 10, 3, true, 500},
                             // Tries the store never answered use none: more than the retries, then success.
                             RetryCase{"RefusedUsesNone", xConnectFailed, 0, 2, 8, 9, false},
                             RetryCase{"ResetUsesNone", xRecvDisconnected, 0, 2, 8, 9, false},
                             RetryCase{"TimeOutUsesNone", xSocketTimeout, 0, 2, 8, 9, false},
                             RetryCase{"TlsFailureUsesNone", xSSLConnectFailed, 0, 2, 8, 9, false},
                             RetryCase{"BadGatewayUsesNone", xHTTPBadResult, 0, 2, 8, 9, false, 502},
                             RetryCase{"UnavailableUsesNone", xHTTPBadResult, 0, 2, 8, 9, false, 503},
                             RetryCase{"GatewayTimeOutUsesNone", xHTTPBadResult, 0, 2, 8, 9, false, 504}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueTest, FinalFailureArchivesUnderFailedAndTimeAndName) {
    settings.retryCount.Set(0);
    disk.FailAlways(ScriptedFailure{xFailed, 0});
    Put("/dir/report.txt", "keep me");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    const auto names = FailedUploads();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("FAILED", 0), 0u);
    // "FAILED" is six characters long, so the time starts at index 6 and ends before the first
    // hyphen. From "FAILED1700000000-report.txt" this takes "1700000000".
    const std::string time = names[0].substr(6, names[0].find('-') - 6);
    EXPECT_FALSE(time.empty());
    EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos);
    // Just the last part of the path goes into the name; "/dir" is dropped.
    EXPECT_EQ(names[0].substr(names[0].find('-')), "-report.txt");
    struct stat st {};
    ASSERT_EQ(stat((serviceCache + "/FailedUploads").c_str(), &st), 0);
    // The folder holds copies of users' files, so group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
}

TEST_F(QueueTest, ArchiveNamesNeverOverwriteEachOther) {
    settings.retryCount.Set(0);
    disk.FailAlways(ScriptedFailure{xFailed, 0});
    // Same name, same second: the fake clock stands still between them.
    Put("/x/same.txt", "one");
    Put("/y/same.txt", "two");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(2));
    const auto names = FailedUploads();
    ASSERT_EQ(names.size(), 2u);
    // Comparing contents instead of names shows that both files survived, whatever was done to
    // tell their names apart.
    std::set<std::string> contents;
    for (const auto& name : names) {
        std::ifstream in(serviceCache + "/FailedUploads/" + name);
        contents.insert(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"one", "two"}));
}

TEST_F(QueueTest, DeletedDataFileFailsFinallyWithNothingToArchive) {
    settings.retryCount.Set(1);
    // Large enough to be kept in a file of its own.
    Put("/a.txt", std::string(size_t(KelvorDiskAsync::InlineDataLimit) + 1, 'd'));
    const auto rows = Rows();
    CStr local;
    // The row's srcpath leads to the file in the cache folder, which is then removed behind the
    // queue's back.
    ASSERT_TRUE(disk.GetFileCache()->GetPathForCachedFile(rows[0].srcpath.GetString(), false, local));
    ASSERT_EQ(unlink(local.GetString()), 0);
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    // The write fails before the disk is asked, and for good, although a retry was left: the data
    // would be just as missing the next time.
    EXPECT_EQ(disk.CallCount(), 0u);
    EXPECT_TRUE(FailedUploads().empty());
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
}

TEST_F(QueueTest, CancelEndsEveryQueuedOperationWithoutArchive) {
    for (int i = 0; i < 100; ++i) Put(CStr::FormatStatic("/f%d", i).GetString(), "data");
    // The cancel applies to what is queued at this moment. The queue has not started yet, so all
    // 100 writes are still waiting.
    Queue().CancelQueuedOperations();
    EXPECT_TRUE(Queue().CancelRequested());
    // Accepted after the cancel: still runs.
    Put("/after.txt", "late");
    Queue().Start();
    // Cancelled operations count as finished as well: 100 of them and the late one make 101.
    ASSERT_TRUE(RunUntilFinished(101));
    const auto calls = disk.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/after.txt");
    // The request is cleared once it has been carried out.
    EXPECT_FALSE(Queue().CancelRequested());
    EXPECT_TRUE(FailedUploads().empty());
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
}

// With nothing to cancel, the request must not stay pending, or it could take the next write with
// it.
TEST_F(QueueTest, CancelOfEmptyQueueDoesNothing) {
    Queue().CancelQueuedOperations();
    EXPECT_FALSE(Queue().CancelRequested());
    Put("/a.txt", "data");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    EXPECT_EQ(disk.CallCount(), 1u);
}

TEST_F(QueueTest, ShutdownDuringUploadKeepsRowForNextStart) {
    Put("/a.txt", "data");
    std::atomic<bool> inUpload{false};
    // The hook returns when its operation is cancelled and not before, so Shutdown has to cancel
    // the running upload to get its thread back. A shutdown is no failure of the write: row and
    // data stay, and nothing is archived.
    disk.SetWriteHook([&](ActiveOperation& operation) {
        inUpload = true;
        while (!operation.cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Queue().Start();
    ASSERT_TRUE(Eventually([&] { return inUpload.load(); }));
    async->Shutdown();
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 1u);
    EXPECT_TRUE(FailedUploads().empty());

    // Without this the second upload would wait in the hook as well.
    disk.SetWriteHook(nullptr);
    Restart().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    const auto calls = disk.Calls();
    // The interrupted attempt is among the recorded calls, so the completed upload is the second.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].data, "data");
    EXPECT_TRUE(Rows().empty());
}

// The counterpart to ShutdownDuringUploadKeepsRowForNextStart: the upload stops in the same way,
// but here the operation itself was cancelled, so the write is over. It is not tried again, and
// its data is deleted without an archive copy.
TEST_F(QueueTest, CancelOfUploadsActiveOperationAbortsWriteAndDeletesData) {
    Put("/a.txt", "data");
    // Set by the hook during the upload and read by the test's thread, hence atomic. Zero stands
    // for an upload that has not begun.
    std::atomic<uint32_t> id{0};
    disk.SetWriteHook([&](ActiveOperation& operation) {
        id = operation.id;
        while (!operation.cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Queue().Start();
    ASSERT_TRUE(Eventually([&] { return id.load() != 0; }));
    disk.CancelActiveOperation(int(id.load()));
    ASSERT_TRUE(RunUntilFinished(1));
    EXPECT_EQ(disk.CallCount(), 1u);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(FailedUploads().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
}

// An archive cleanup has no path, so its row carries the number of days in that column. The value
// -1 checks that the sign survives the way to text and back.
TEST_F(QueueTest, ArchiveCleanupStoresDaysAsText) {
    Queue().RunArchiveCleanup(-1);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].path, "-1");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    ASSERT_EQ(disk.CallCount(), 1u);
    EXPECT_EQ(disk.Calls()[0].days, -1);
}

TEST_F(QueueTest, ConsistencyCheckTellsTheWatcher) {
    struct Watcher : KelvorDiskAsyncWatcher {
        // Atomic because the count is raised while the queue runs and read by the test.
        std::atomic<int> told{0};
        void OnConsistencyCheckComplete() override { ++told; }
    } watcher;
    Queue().SetWatcher(&watcher);
    Queue().RunConsistencyCheck();
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    EXPECT_EQ(watcher.told.load(), 1);
    EXPECT_EQ(Types(disk.Calls()), (std::vector<OperationType>{ChkDsk}));
}

// Of 45 writes of 3 bytes each, 40 are listed one by one. The other 5 are summed up in one Extra
// entry with their number and total size, 5 * 3 = 15. The XML and the report object must agree on
// this split.
TEST_F(QueueTest, ReportsListFortyThenOneExtra) {
    for (int i = 0; i < 45; ++i) Put(CStr::FormatStatic("/f%d", i).GetString(), "abc");
    CStr xml;
    Queue().GetQueuedOperationXML(xml);
    const std::string text(xml.GetString());
    size_t writes = 0;
    for (size_t at = text.find("<Write>"); at != std::string::npos; at = text.find("<Write>", at + 1)) ++writes;
    EXPECT_EQ(writes, 40u);
    EXPECT_NE(text.find("<Extra><path>5</path><size>15</size></Extra>"), std::string::npos);
    const std::string full(Queue().GetOperationReportXML().GetString());
    // Position 0 means that the report starts with exactly this text, the XML declaration first.
    EXPECT_EQ(full.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>", 0), 0u);
    EXPECT_NE(full.find("</queuedOperations></operationReport>"), std::string::npos);
    std::unique_ptr<OperationReport> report(Queue().GetOperationReport(nullptr));
    EXPECT_EQ(report->Count(), 40);
    EXPECT_EQ(report->extraOperations, 5);
    EXPECT_EQ(report->extraSize, 15);
}

// The kinds differ in the middle, so a changed order would show. It matters because "/d/b.txt"
// belongs into the directory created before it.
TEST_F(QueueTest, RowsReloadInOrderAfterRestart) {
    Put("/a.txt", "one");
    Queue().CreateDirectory("/d", 0);
    Put("/d/b.txt", "two");
    Restart().Start();
    ASSERT_TRUE(RunUntilFinished(3));
    EXPECT_EQ(Types(disk.Calls()), (std::vector<OperationType>{Write, CreateDir, Write}));
}

// Both writes are loaded from the database, but one check is made, for the first. It is given the
// size and MD5 of the queued data, and it comes before the disk has seen a call. The second
// write's data is one byte longer, so the two cannot be confused.
TEST_F(QueueTest, FirstLoadedWriteHasItsLeftoversRemovedOnceBeforeItRuns) {
    Put("/a.txt", "one");
    Put("/b.txt", "two!");
    Restart().Start();
    ASSERT_TRUE(RunUntilFinished(2));
    const auto checks = disk.LeftoverChecks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].path, "/a.txt");
    EXPECT_EQ(checks[0].size, 3);
    EXPECT_EQ(checks[0].md5, KDTestCrypto::Md5Hex("one"));
    EXPECT_EQ(checks[0].callsBefore, 0u);
    EXPECT_EQ(disk.CallCount(), 2u);
}

TEST_F(QueueTest, NoLeftoverCheckWithoutARestartOrWhenTheFirstLoadedRowIsNoWrite) {
    Put("/a.txt", "one");
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    // Stopping the queue first keeps the next two operations stored, so that the restart loads
    // them with CreateDirectory in front.
    async->Shutdown();
    Queue().CreateDirectory("/d", 0);
    Put("/d/b.txt", "two");
    Restart().Start();
    ASSERT_TRUE(RunUntilFinished(2));
    EXPECT_EQ(Types(disk.Calls()), (std::vector<OperationType>{Write, CreateDir, Write}));
    EXPECT_TRUE(disk.LeftoverChecks().empty());
}

// In both cases the upload itself succeeds: a failed check does not keep the data from being
// written. The difference is whether the check is repeated: after xFailed it is given up, after
// xConnectFailed it is made once more.
TEST_F(QueueTest, FailedLeftoverCheckIsAskedAgainOnlyAfterANetworkFailure) {
    struct Case {
        KDExceptionCode code;
        size_t checks;  // asked again with the next attempt, or not
    };
    for (const Case c : {Case{xFailed, 1}, Case{xConnectFailed, 2}}) {
        SCOPED_TRACE(KDExceptionCodeName(c.code));
        Put("/a.txt", "one");
        disk.FailNextLeftoverCheck({c.code, 0});
        // The disk's records grow over both rounds, so each round compares with the counts from
        // before its restart.
        const size_t before = disk.LeftoverChecks().size();
        const size_t callsBefore = disk.CallCount();
        Restart().Start();
        ASSERT_TRUE(RunUntilFinished(1));
        EXPECT_EQ(disk.LeftoverChecks().size() - before, c.checks);
        ASSERT_EQ(disk.CallCount() - callsBefore, 1u);
        EXPECT_EQ(disk.Calls().back().data, "one");
        EXPECT_TRUE(Rows().empty());
        // The next round's write must wait for its own restart, so the queue may not go on running
        // here.
        async->Shutdown();
    }
}

TEST_F(QueueTest, LoadDropsQueuedDataNoRowNames) {
    Put("/a.txt", "kept");
    // Queued data without its row, as a cache written apart from the queue leaves it.
    FileCache* cache = disk.GetFileCache();
    CacheFileHandle file = cache->GetWriteHandle();
    fputs("orphan", file.File());
    // Kept as queued data under a key that no row refers to. Such data could not be uploaded and
    // would just take up cache space.
    file.Keep("0123456789abcdef0123456789abcdef", nullptr, CacheEntryTypeQueuedData);
    ASSERT_EQ(CacheEntries(CacheEntryTypeQueuedData), 2u);
    Restart();
    // The restart removes the orphan and leaves the data that a row still names.
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 1u);
    EXPECT_EQ(Read("/a.txt"), "kept");
}

// --- bad input

TEST_F(QueueTest, NegativeSizeIsRefused) {
    // The source is never the problem here: the size alone is refused, and the message is the text
    // of the failed condition.
    StringSource source{"", 0};
    const auto e = ThrownBy([&] {
        Queue().WriteFile("/a", -1, StringSource::Get, &source, false, false, nullptr, nullptr, nullptr, 0, nullptr);
    });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(e.message, "fileSize >= 0");
}

// A source that does not keep to the announced size. A positive chunk delivers that many bytes
// once and then reports the end; a negative one claims one byte more than it was asked for.
struct ShortSource {
    int calls = 0;
    int chunk;
    static bool Get(char* buffer, int* length, int maximum, void* user) {
        auto* s = static_cast<ShortSource*>(user);
        if (++s->calls > 1) return false;
        *length = s->chunk < 0 ? maximum + 1 : std::min(s->chunk, maximum);
        // Fills no more than maximum bytes even when a greater length is claimed, so the test
        // itself does not write past the buffer.
        memset(buffer, 'x', size_t(std::min(*length, maximum)));
        return true;
    }
};

TEST_F(QueueTest, SourceShortOrLongOfSizeLeavesNothing) {
    // Of the 10 bytes announced, 5 stands for a source that ends halfway and -1 for one that
    // claims too much.
    for (int chunk : {5, -1}) {
        ShortSource source{0, chunk};
        const auto e = ThrownBy([&] {
            Queue().WriteFile("/a", 10, ShortSource::Get, &source, false, false, nullptr, nullptr, nullptr, 0, nullptr);
        });
        EXPECT_EQ(e.code, xClientDisconnected) << chunk;
        EXPECT_TRUE(Rows().empty());
        EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
        EXPECT_EQ(CacheEntries(CacheEntryTypeIncoming), 0u);
    }
    // The path must look as if the write had never been asked for.
    EXPECT_EQ(ThrownBy([&] { Read("/a"); }).code, xFileNotFound);
}

TEST_F(QueueTest, FailedFsyncQueuesNothing) {
    // Brings up the queue before the faults are in place, so that they hit the write and not its
    // setup.
    Queue();
    for (unsigned nth : {1u, 2u}) {  // the data file, then the folder
        FaultInjectingFileSystem faults;
        faults.FailNth(FileCall::kSync, nth, EIO);
        ScopedFileSystemCalls scope(faults);
        // One byte over the limit puts the data into a file of its own. Data kept in its row would
        // not make these sync calls, and the fault would not fire.
        const auto e = ThrownBy([&] { Put("/a.txt", std::string(size_t(KelvorDiskAsync::InlineDataLimit) + 1, 'd')); });
        EXPECT_EQ(e.code, xFileWriteFailed) << nth;
    }
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
}

TEST_F(QueueTest, DatabaseFailureAtInsertRemovesCopiedData) {
    // The queue is brought up before the trigger exists, so the refusal meets the write alone.
    Queue();
    // The insert fails as on a read-only or full database.
    disk.GetCacheDB()->Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON queuedoperations BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const auto e = ThrownBy([&] { Put("/a.txt", "data"); });
    EXPECT_EQ(e.code, xDatabaseFailure);
    EXPECT_TRUE(Rows().empty());
    // The bind went back with the insert, and the copy is gone.
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
    EXPECT_EQ(CacheEntries(CacheEntryTypeIncoming), 0u);
    // Looks into the folder itself, since a file left without a cache entry would not show in the
    // counts above.
    size_t localFiles = 0;
    if (DIR* folder = opendir(cacheFolder.c_str())) {
        while (dirent* item = readdir(folder)) localFiles += strncmp(item->d_name, "cf-", 3) == 0;
        closedir(folder);
    }
    EXPECT_EQ(localFiles, 0u);
    disk.GetCacheDB()->Exec("DROP TRIGGER refuse");
    // The same write succeeds once the database accepts rows again, so the failed attempt left
    // nothing in its way.
    Put("/a.txt", "data");
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Read("/a.txt"), "data");
}

// Missing paths are refused at the call, before a row is stored, instead of failing later in the
// queue.
TEST_F(QueueTest, ChangesOfMissingPathsAreRefused) {
    CStr attrs = Attrs("a", "b");
    EXPECT_EQ(ThrownBy([&] { Queue().SetFileAttributes("/none", attrs, 0); }).code, xFileNotFound);
    EXPECT_EQ(ThrownBy([&] { Queue().Delete("/none", 0, nullptr); }).code, xFileNotFound);
    EXPECT_EQ(ThrownBy([&] { Queue().CopyMovePath("/none", "/x", true, false, false, 0); }).code, xFileNotFound);
    Put("/a", "1");
    Put("/b", "2");
    // Both files exist as queued writes alone, yet the target counts as taken.
    EXPECT_EQ(ThrownBy([&] { Queue().CopyMovePath("/a", "/b", false, false, false, 0); }).code, xFileExists);
    // The two rows are the two writes; none of the refused changes added one.
    EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(QueueTest, ReadOnlyBucketQueuesNothing) {
    settings.bucketAccess.Set(daRead);
    // The caller learns of the refusal at once, not from a failed upload later on.
    EXPECT_EQ(ThrownBy([&] { Put("/a", "1"); }).code, xAccessDenied);
    EXPECT_TRUE(Rows().empty());
}

}  // namespace

namespace {

// An older client's log in the cache folder: taken over behind the rows
// "cache.db" already holds, before the first operation runs.
TEST_F(QueueTest, OlderQueueLogRunsBehindStoredRows) {
    // Stored as a row before the queue takes over the older log, so it has to run first.
    Put("/first.txt", "one");
    {
        std::ofstream data(cacheFolder + "2._-tmp.3_-temp.file");
        data << "legacy";
        std::ofstream log(cacheFolder + kLegacyQueueLogName);
        // The log calls the data "/.tmp/3.temp", while the file in the folder has the longer name
        // written above. The content "legacy" at the upload shows that the two were matched.
        log << "0 1\n/old.txt\n/.tmp/3.temp\n0\n0\n6\n";
    }
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(2));
    const auto calls = disk.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "/first.txt");
    EXPECT_EQ(calls[1].path, "/old.txt");
    EXPECT_EQ(calls[1].data, "legacy");
    // The operation taken over is finished like any other and leaves no row to run again.
    EXPECT_TRUE(Rows().empty());
}

}  // namespace

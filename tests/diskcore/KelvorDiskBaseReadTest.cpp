// Reading files through the disk base: the file cache, downloads, the
// operation log, access checks and the list of running operations.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/OperationReport.h"
#include "tests/diskcore/DiskBaseFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

using ReadTest = DiskBaseFixture;

// Runs the same download with the format's tag withheld and then given. In both rounds the cached
// row must carry the MD5 of the body as its etag.
TEST_F(ReadTest, ADownloadKeepsItsCopyUnderTheResponsesEtagWhenTheFormatGivesNone) {
    const std::string body = SampleBytes(200000);
    store.PutObject("big", body);
    for (bool omit : {true, false}) {
        SCOPED_TRACE(omit);
        Disk().SetOmitReadTag(omit);
        // Drops the first round's copy; without this the second round would be served from the
        // cache and prove nothing.
        Disk().GetFileCache()->RemoveCachedFile("/big");
        EXPECT_EQ(Read("/big"), body);
        CacheEntryPtr row = Row("/big");
        ASSERT_TRUE(row);
        EXPECT_EQ(std::string(row->etag.GetString()), KDTestCrypto::Md5Hex(body));
        EXPECT_EQ(row->size, int64_t(body.size()));
    }
}

// The hook runs inside the read's own GET and tries to cancel it from there. A tracked read shows
// up as one listed operation and ends with xOperationAborted; an untracked one lists nothing,
// finishes and leaves its cached row.
TEST_F(ReadTest, TrackedReadsAreReportedAndCancellableUntrackedOnesAreNot) {
    store.PutObject("t", SampleBytes(1000));
    for (bool noTrack : {false, true}) {
        SCOPED_TRACE(noTrack);
        Disk().GetFileCache()->RemoveCachedFile("/t");
        // Starts at -1 so that a hook that never ran cannot pass for an empty report, which gives
        // 0.
        int listed = -1;
        store.SetHook([&](const MemoryStorageRequest::Call& call) {
            if (call.verb != "GET") return;
            std::unique_ptr<OperationReport> report(Disk().GetOperationReport(nullptr));
            listed = report->Count();
            if (listed == 1) {
                EXPECT_STREQ(report->GetFirst()->path, "/t");
                EXPECT_EQ(report->GetFirst()->opType, ::Read);
                Disk().CancelActiveOperation(report->GetFirst()->operationID + 1000);  // not listed: no effect
                EXPECT_TRUE(Disk().IsActive());
                Disk().CancelActiveOperation(report->GetFirst()->operationID);
            } else {
                // Even the cancel by -1, which names no single operation, cannot reach a read that
                // is not in the list.
                Disk().CancelActiveOperation(-1);
            }
        });
        const auto thrown = ThrownBy([&] { Read("/t", false, noTrack); });
        // The hook refers to locals of this round, so it is taken off before they go out of scope.
        store.SetHook(nullptr);
        EXPECT_EQ(listed, noTrack ? 0 : 1);
        EXPECT_EQ(thrown.code, noTrack ? 0 : int(xOperationAborted));
        EXPECT_EQ(bool(Row("/t")), noTrack) << "a cancelled download keeps no copy";
        EXPECT_FALSE(Disk().IsActive()) << "the operation leaves the list whatever the outcome";
    }
}

TEST_F(ReadTest, AnExpiredCopyIsRecheckedDroppedWhenChangedAndRenewedWhenNot) {
    store.PutObject("e", "version one");
    EXPECT_EQ(Read("/e"), "version one");
    const int64_t firstCheck = Row("/e")->lastcheck;

    // Moving the clock on by 121 seconds makes the copy due for a check. The check is a single
    // HEAD, and with the tag unchanged no body is fetched.
    clock->AdvanceMs(121 * 1000);
    store.ClearLog();
    EXPECT_EQ(Read("/e"), "version one");
    EXPECT_EQ(Requests("GET"), 0u) << "unchanged: served from the cache";
    EXPECT_EQ(Requests("HEAD"), 1u);
    EXPECT_GT(Row("/e")->lastcheck, firstCheck) << "its check time is renewed";

    // Changed behind the disk's back, so only the next check can notice it. The clock has to move
    // again because the previous check renewed the copy's time.
    store.PutObject("e", "version two");
    clock->AdvanceMs(121 * 1000);
    store.ClearLog();
    EXPECT_EQ(Read("/e"), "version two");
    EXPECT_EQ(Requests("GET"), 1u);
    EXPECT_EQ(std::string(Row("/e")->etag.GetString()), KDTestCrypto::Md5Hex("version two"));

    // The clock stands still from here on, so the fresh copy is served without even a HEAD.
    store.ClearLog();
    EXPECT_EQ(Read("/e"), "version two") << "a current copy is not checked again";
    EXPECT_EQ(Requests(), 0u);
}

// Four reads leave three lines: one for the download, none for the read from the cache, and one
// for each failure.
TEST_F(ReadTest, EachDownloadWritesOneReadLineAndFailuresTheirCodeNameAndMessage) {
    const std::string body = SampleBytes(70000);
    store.PutObject("dir/logged", body);
    Read("/dir/logged");
    Read("/dir/logged");  // from the cache: no line
    // Arms a single failure. The read after it reaches the store normally and gets a plain 404,
    // because no such object exists.
    store.FailRequest(1, false, 500);
    EXPECT_EQ(ThrownBy([&] { Read("/dir/missing-or-refused"); }).httpStatus, 500);
    EXPECT_EQ(ThrownBy([&] { Read("/dir/really-missing"); }).httpStatus, 404);

    const auto lines = Logged();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].type, int(::Read));
    EXPECT_EQ(lines[0].bucket, "readpath-bucket");
    EXPECT_EQ(lines[0].path, "/dir/logged");
    EXPECT_EQ(lines[0].size, int64_t(body.size()));
    EXPECT_EQ(lines[0].bytes, int64_t(body.size()));
    EXPECT_EQ(lines[0].result, "OK");
    // The details column may hold padding, so blanks alone count as no message.
    EXPECT_EQ(lines[0].details.find_first_not_of(' '), std::string::npos) << "no message";
    // Both failures carry the same code name since both were HTTP answers; the 500 and the 404
    // differ in status, not in code.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(lines[i].result, "xHTTPBadResult");
        EXPECT_FALSE(lines[i].details.empty());
    }
    EXPECT_EQ(Probes(), 1u) << "no probe for answers from the store (only the fixture's first)";
}

TEST_F(ReadTest, AConnectionFailureProbesOnceAndLogsWhatArrived) {
    settings.retryCount.Set(0);  // the failure outlasts the retries at once
    store.PutObject("cut", SampleBytes(300000));
    for (KDExceptionCode code : {xRecvDisconnected, xSocketTimeout}) {
        SCOPED_TRACE(code);
        // The counter runs on through both rounds, so each compares with its own starting value.
        const size_t probes = Probes();
        // The answer breaks off after 100000 of the 300000 bytes.
        store.CutBodyShort(1, 100000, code);
        std::string got;
        EXPECT_EQ(ThrownBy([&] { Disk().ReadFile("/cut", Collect, &got, false, false, 0); }).code, int(code));
        EXPECT_EQ(Probes(), probes + 1);
        EXPECT_FALSE(Row("/cut")) << "no partial cached copy";
        // A partial download could linger in three places: as a finished row, as an incoming row
        // and as a file in the cache folder. All three must be empty.
        EXPECT_EQ(RowsOfType(CacheEntryTypeIncoming), 0u);
        EXPECT_EQ(CacheFiles(), 0u);
        const auto lines = Logged();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().result, KDExceptionCodeName(code));
        // Compared with what the sink received and not with 100000, so the line has to tell how
        // much the caller really got.
        EXPECT_EQ(lines.back().bytes, int64_t(got.size()));
    }
}

TEST_F(ReadTest, AMissingKeyFailsBeforeAnyByte) {
    // The object's crypt header names a key the disk does not hold. The refusal has to come from
    // the headers alone, before the sink sees a block of ciphertext and before a cache file is
    // left behind.
    store.PutObject("secret", "ciphertext",
                    std::string(TestFormatDisk::MetaPrefix) + "crypt: aes_salted_" + std::string(40, 'b') + "\r\n");
    BlockHook hook;
    EXPECT_EQ(ThrownBy([&] { Disk().ReadFile("/secret", BlockHook::Call, &hook, false, false, 0); }).code,
              xUnknownEncryptionKey);
    EXPECT_EQ(hook.blocks, 0);
    EXPECT_FALSE(Row("/secret"));
    EXPECT_EQ(CacheFiles(), 0u);
}

// A read that returns nothing looks the same at the end of a file and after an error. Taking the
// error for an end would pass a truncated file off as complete.
TEST(ReadCacheFileTest, AReadErrorIsAFailureNotAnEnd) {
    KDTestTempDir dir;
    const std::string path = dir.File("w");
    FILE* file = fopen(path.c_str(), "w");  // reading a write-only stream fails
    ASSERT_TRUE(file);
    fputs("some bytes", file);
    fflush(file);
    std::string got;
    EXPECT_EQ(ThrownBy([&] { ReadCacheFile(file, DiskBaseFixture::Collect, &got, nullptr); }).code, xFileReadFailed);
    fclose(file);
}

TEST(ReadCacheFileTest, DeliversInMebibytePiecesWithTheSizeAndProgress) {
    KDTestTempDir dir;
    const std::string path = dir.File("r");
    // 2097157 bytes in all: two full pieces of 1048576 and a last one of 5, so both the full and
    // the short piece are covered.
    const std::string body = SampleBytes(2 * 1048576 + 5);
    FILE* out = fopen(path.c_str(), "w");
    fwrite(body.data(), 1, body.size(), out);
    fclose(out);
    FILE* file = fopen(path.c_str(), "r");
    struct Seen {
        std::vector<int> lengths;
        int64_t total = -1;
        std::string data;
    } seen;
    // The sink captures nothing and finds its state through the context's user data, the way the
    // disk's callers pass theirs.
    OnFileDataFunc sink = [](const char* data, int length, const HTTPDataReceivedContext& context) {
        auto* s = static_cast<Seen*>(context.userData);
        s->lengths.push_back(length);
        s->total = context.totalLength;
        s->data.append(data, size_t(length));
    };
    // Made with no list to join, the operation serves only as a progress counter, which must end
    // at the full 2097157.
    ActiveOperation operation(nullptr, ::Read, "/r");
    ReadCacheFile(file, sink, &seen, &operation);
    fclose(file);
    EXPECT_EQ(seen.lengths, (std::vector<int>{1048576, 1048576, 5}));
    EXPECT_EQ(seen.total, int64_t(body.size()));
    EXPECT_EQ(seen.data, body);
    EXPECT_EQ(operation.progress.load(), int64_t(body.size()));
}

TEST_F(ReadTest, OddPathsGetClearAnswers) {
    const std::vector<std::string> invalidUtf8 = {"/overlong-\xC0\xAF", "/surrogate-\xED\xA0\x80",
                                                  "/too-high-\xF4\x90\x80\x80"};
    // Before the objects exist, an invalid name must give the store's ordinary 404 and no error
    // about the name itself.
    EXPECT_EQ(ThrownBy([&] { Read("/missing-\xC0\xAF"); }).httpStatus, 404);
    // Keys in the store have no leading slash, so the first character of the path is cut off.
    for (const std::string& path : invalidUtf8) store.PutObject(path.substr(1), "odd " + path);
    for (const std::string& path : invalidUtf8) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Read(path.c_str()), "odd " + path) << "names are bytes to the store";
        std::unique_ptr<DirectoryEntry> entry(Disk().GetDirectoryEntry(path.c_str()));
        ASSERT_TRUE(entry);
        EXPECT_EQ(std::string(entry->path), path);
    }
    // The length counts the leading slash: a path of 1024 bytes is a key of 1023 letters, and both
    // the read and the cached row must cope with it.
    for (size_t length : {1023u, 1024u}) {
        SCOPED_TRACE(length);
        const std::string path = "/" + std::string(length - 1, 'p');
        store.PutObject(path.substr(1), "long");
        Disk().GetFileCache()->RemoveCachedFile(path.c_str());
        EXPECT_EQ(Read(path.c_str()), "long");
        EXPECT_TRUE(Row(path.c_str()));
    }
}

}  // namespace

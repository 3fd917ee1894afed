// The bulk disk: resumed downloads, server-side and slow copies, header
// rewrites of server copies, placeholder objects and the stop of the
// requests' retries.
#include <algorithm>
#include <future>
#include <thread>

#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "tests/diskcore/WritePathFixture.h"

namespace {

// What a download handed over.
struct Received {
    std::string data;
    // Counts header deliveries, since a download made of several answers must still announce its
    // headers once.
    int headers = 0;
};
void TakeData(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<Received*>(context.userData)->data.append(data, size_t(length));
}
void TakeHeader(int, int64_t, const CStr&, void* user) { ++static_cast<Received*>(user)->headers; }

// Builds the exception an HTTP refusal would give. Hooks throw it in place of the store's answer,
// and the status alone decides whether the disk tries again.
KDException Refusal(int status) {
    return KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Injected refusal", status, "", "");
}

class BulkTest : public WritePathFixture {
protected:
    BulkTest() {
        settings.archiveFlag.Set(0);
        clock->SetSleepMode(KDFakeClock::SleepMode::Advance);  // the pauses between attempts cost nothing
    }
    // The number logged with a GET is the offset it starts from: 0 for a fresh download, and the
    // count of bytes already received for a resumed one.
    std::vector<int64_t> GetOffsets() {
        std::vector<int64_t> offsets;
        for (const auto& call : store.Log())
            if (call.verb == "GET") offsets.push_back(call.number);
        return offsets;
    }
    // Counts only sleeps of exactly 3000 ms, the pause before a resume, so other waits on the same
    // clock do not disturb the result. The count grows until the clock's sleeps are cleared.
    size_t ResumePauses() {
        const auto sleeps = clock->Sleeps();
        return size_t(std::count(sleeps.begin(), sleeps.end(), 3000));
    }
    // Turns fast copy off the way the disk does: a failed server copy of an entry of unknown size.
    void FallBackToSlowCopies() {
        Put("/seed", "s");
        Disk().Server().FailCopies(1, xNotSupported);
        // The size of -1 means unknown, and that is what triggers the fallback: for an entry of
        // known size the failed server copy is simply thrown and fast copy stays on.
        DirectoryEntry unknown("/seed", false, -1, 0, 0);
        Disk().NetworkCopyMoveFile(&unknown, "/seed-copy", false, false, 0);
        ASSERT_FALSE(Disk().FastCopyOn());
        // The failed server copy is not lost: the same call goes on to deliver the object the slow
        // way.
        ASSERT_EQ(store.GetObject("seed-copy").data, "s");
    }
};

// Two breaks with a retry count of 1 would fail if each one counted. Both brought new bytes, so
// neither uses up a try.
TEST_F(BulkTest, ABrokenDownloadResumesWhereItBrokeWithoutCountingTheTry) {
    settings.retryCount.Set(1);
    const std::string body = SampleBytes(300000);
    store.PutObject("big", body);
    Disk();
    store.ClearLog();
    store.CutBodyShort(1, 100000);
    // Runs on the first GET and arms a cut for the next. The first answer brings 100000 bytes and
    // the second 50000 more, so the third GET starts at 150000.
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "GET" && call.number == 0) store.CutBodyShort(1, 50000);  // the resumed answer breaks too
    });
    Received got;
    EXPECT_EQ(Disk().NetworkReadObject("big", TakeData, TakeHeader, &got), 300000);
    store.ClearFaults();
    EXPECT_TRUE(got.data == body);
    // The headers of resumed answers are kept from the receiver, which sees one continuous
    // download.
    EXPECT_EQ(got.headers, 1);
    EXPECT_EQ(GetOffsets(), (std::vector<int64_t>{0, 100000, 150000}));
    EXPECT_EQ(ResumePauses(), 2u);
}

// A retry count of 2 allows one first try and two more, so three GETs with two pauses between
// them. A failed connect is not resumed on this path and ends after one GET without a pause.
TEST_F(BulkTest, BreaksWithoutProgressFailAfterTheRetryCount) {
    settings.retryCount.Set(2);
    store.PutObject("big", SampleBytes(1000));
    for (KDExceptionCode code : {xRecvDisconnected, xSocketTimeout, xConnectFailed}) {
        SCOPED_TRACE(code);
        Disk();
        store.ClearLog();
        // Sleeps add up over the rounds, so each round starts from an empty list.
        clock->ClearSleeps();
        // The second argument keeps the failure in force, so the resumed tries fail as well and no
        // byte ever arrives.
        store.FailRequest(1, true, 0, code);
        Received got;
        EXPECT_EQ(ThrownBy([&] { Disk().NetworkReadObject("big", TakeData, TakeHeader, &got); }).code, int(code));
        store.ClearFaults();
        const bool resumable = code != xConnectFailed;
        EXPECT_EQ(GetOffsets().size(), resumable ? 3u : 1u);
        EXPECT_EQ(ResumePauses(), resumable ? 2u : 0u);
    }
}

TEST_F(BulkTest, AnObjectChangedBetweenTwoAnswersFailsVerification) {
    store.PutObject("big", SampleBytes(5000));
    Disk();
    store.CutBodyShort(1, 1000);
    // Swaps the object just as the resumed GET comes in. The new body has the same 5000 bytes of
    // length, so a comparison of sizes could not tell the two apart.
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "GET" && call.number > 0) store.PutObject("big", SampleBytes(5000, 'k'));
    });
    Received got;
    EXPECT_EQ(ThrownBy([&] { Disk().NetworkReadObject("big", TakeData, TakeHeader, &got); }).code,
              xContentVerificationFailed);
    store.ClearFaults();
    // Only the 1000 bytes of the first answer were handed over; nothing of the replaced object was
    // appended to them.
    EXPECT_EQ(got.data.size(), 1000u);
}

// The second GET starts at 70000, which shows that an ordinary file read gets the same resuming as
// a direct NetworkReadObject call.
TEST_F(BulkTest, ReadFileDownloadsThroughTheResumingPath) {
    const std::string body = SampleBytes(200000);
    store.PutObject("f", body);
    store.CutBodyShort(1, 70000);
    EXPECT_TRUE(Read("/f") == body);
    EXPECT_EQ(GetOffsets(), (std::vector<int64_t>{0, 70000}));
}

// The case is caught before any request, with the flag set either way, so the object cannot be
// harmed by being both source and target.
TEST_F(BulkTest, CopyingAFileOntoItselfDoesNothingAndLogsNothing) {
    Put("/f", "x");
    store.ClearLog();
    DirectoryEntry self("/f", false, 1, 0, 0);
    Disk().NetworkCopyMoveFile(&self, "/f", false, false, 0);
    Disk().NetworkCopyMoveFile(&self, "/f", true, false, 0);
    EXPECT_EQ(Requests(), 0u);
    EXPECT_EQ(Logged().size(), 1u);  // the write's line only
    EXPECT_TRUE(store.HasObject("f"));
}

TEST_F(BulkTest, AFailedServerCopyOfAKnownSizeFailsAndFastCopyStaysOn) {
    Put("/a", "data");
    Disk().Server().FailCopies(1, xRemoteFileCopyFailed);
    EXPECT_EQ(ThrownBy([&] { Disk().CopyMovePath("/a", "/b", false, false, false, 0); }).code, xRemoteFileCopyFailed);
    EXPECT_TRUE(Disk().FastCopyOn());
    EXPECT_FALSE(store.HasObject("b"));
    // Only one failure was armed, so the same copy now succeeds on the server and is logged with
    // the 4 bytes of its source.
    Disk().CopyMovePath("/a", "/b", false, false, false, 0);
    EXPECT_EQ(store.GetObject("b").data, "data");
    auto lines = Logged();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().type, CopyFile);
    EXPECT_EQ(lines.back().size, 4);
}

TEST_F(BulkTest, SlowCopiesCarryEveryByteAndAnEmptyFileGivesAnEmptyObject) {
    FallBackToSlowCopies();
    const std::string body = SampleBytes(100000);
    store.PutObject("big", body, std::string(TestFormatDisk::AttributesHeader) + "mtime-+-5-+-\r\n");
    // An empty source never delivers a block of data, so the upload has to create the object
    // without waiting for one.
    Put("/empty", "");
    store.ClearLog();
    Disk().CopyMovePath("/big", "/big2", false, false, false, 0);
    // This one is a move: the source must be gone once the copy exists.
    Disk().CopyMovePath("/empty", "/empty2", false, true, false, 0);
    EXPECT_TRUE(store.GetObject("big2").data == body);
    EXPECT_TRUE(store.HasObject("empty2"));
    EXPECT_EQ(store.GetObject("empty2").data, "");
    EXPECT_FALSE(store.HasObject("empty"));
    // With no COPY in the log, the contents must have travelled through the disk by GET and PUT.
    for (const auto& call : store.Log()) EXPECT_NE(call.verb, "COPY");
    EXPECT_FALSE(Disk().IsActive());
}

// A slow copy reads and writes through the disk, and a cancel may come while either request is
// being served. Each round cancels from one side and expects the same code, no target object and
// an empty operation list.
TEST_F(BulkTest, ACancelOnEitherSideEndsTheSlowCopyWith37) {
    FallBackToSlowCopies();
    store.PutObject("big", SampleBytes(50000));
    for (const char* side : {"GET", "PUT"}) {
        SCOPED_TRACE(side);
        store.SetHook([&, side](const MemoryStorageRequest::Call& call) {
            // The hook does not know the copy's id; -1 reaches it all the same.
            if (call.verb == side) Disk().CancelActiveOperation(-1);
        });
        EXPECT_EQ(ThrownBy([&] { Disk().CopyMovePath("/big", "/big2", true, false, false, 0); }).code,
                  xOperationAborted);
        store.ClearFaults();
        EXPECT_FALSE(store.HasObject("big2"));
        EXPECT_FALSE(Disk().IsActive());
    }
}

TEST_F(BulkTest, SlowCopiesRetryServerFailuresAndNotOthers) {
    FallBackToSlowCopies();
    store.PutObject("src", "payload");
    struct Case {
        const char* name;
        std::function<void()> fail;
        // How many uploads fail, counted from the first. 99 is more than the copy ever tries and
        // so means always.
        int failures;
        int expectedPuts;
        int expectedCode;
    };
    // In the first case uploads 1 and 2 fail and the third succeeds, giving 3 PUTs and code 0.
    // Failures that may pass are given up after 5 PUTs, with the last failure's code, while a 404
    // ends the copy after 1.
    const std::vector<Case> cases = {
        {"500 twice", [] { throw Refusal(500); }, 2, 3, 0},
        {"500 always", [] { throw Refusal(500); }, 99, 5, xHTTPBadResult},
        {"61 always", [] { KD_THROW_MSG(xRemoteFileCopyFailed, "injected"); }, 99, 5, xRemoteFileCopyFailed},
        {"connection lost always", [] { KD_THROW_MSG(xSendDisconnected, "injected"); }, 99, 5, xSendDisconnected},
        {"404", [] { throw Refusal(404); }, 99, 1, xHTTPBadResult},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int puts = 0;
        store.SetHook([&](const MemoryStorageRequest::Call& call) {
            // The verb is tested first, so the source's GETs do not count. Every PUT does,
            // including those let through, which lets the total be compared afterwards.
            if (call.verb == "PUT" && ++puts <= c.failures) c.fail();
        });
        EXPECT_EQ(ThrownBy([&] { Disk().CopyMovePath("/src", "/dst", true, false, false, 0); }).code, c.expectedCode);
        store.ClearFaults();
        EXPECT_EQ(puts, c.expectedPuts);
        EXPECT_FALSE(Disk().IsActive());
    }
}

// When the read side fails, the upload cannot finish either. The caller must get the cause, the
// reader's 403, and no partial target may appear.
TEST_F(BulkTest, AFailingSourceReadGivesTheReadersFailure) {
    FallBackToSlowCopies();
    store.PutObject("src", SampleBytes(10000));
    store.SetHook([](const MemoryStorageRequest::Call& call) {
        if (call.verb == "GET") throw Refusal(403);
    });
    const auto caught = ThrownBy([&] { Disk().CopyMovePath("/src", "/dst", false, false, false, 0); });
    store.ClearFaults();
    EXPECT_EQ(caught.code, xHTTPBadResult);
    EXPECT_EQ(caught.httpStatus, 403);
    EXPECT_FALSE(store.HasObject("dst"));
}

// The answer depends on who asks: it is true when an operation of the calling thread was
// cancelled, or for everyone once the disk is shut down.
TEST_F(BulkTest, RequestWaitsStopForACancelledOperationOfTheCallingThreadAndOnShutdown) {
    TestFormatDisk& disk = Disk();
    EXPECT_FALSE(disk.RequestWaitsStopped());
    {
        // The operation is in the list for as long as this object lives, so the end of the block
        // takes it out again.
        ActiveOperation mine(&disk.Operations(), OperationType::Write, "/mine", clock.get());
        EXPECT_FALSE(disk.RequestWaitsStopped());
        // The two promises keep both threads in step. The first brings over the other thread's
        // answer, and the second keeps its cancelled operation alive until this thread has asked
        // too.
        std::promise<bool> seenThere;
        std::promise<void> checkedHere;
        std::thread other([&] {
            ActiveOperation theirs(&disk.Operations(), OperationType::Read, "/theirs", clock.get());
            // Cancelled by its id, so the operation of the test's own thread stays untouched.
            disk.CancelActiveOperation(int(theirs.id));
            seenThere.set_value(disk.RequestWaitsStopped());
            checkedHere.get_future().wait();
        });
        EXPECT_TRUE(seenThere.get_future().get());
        EXPECT_FALSE(disk.RequestWaitsStopped()) << "another thread's operation was cancelled";
        checkedHere.set_value();
        other.join();
        disk.CancelActiveOperation(int(mine.id));
        EXPECT_TRUE(disk.RequestWaitsStopped());
    }
    EXPECT_FALSE(disk.RequestWaitsStopped()) << "the cancelled operation ended";
    disk.Shutdown();
    EXPECT_TRUE(disk.RequestWaitsStopped());
}

TEST_F(BulkTest, ServerCopiesRewriteTheHeadersInEitherOrder) {
    TestFormatDisk& disk = Disk();
    const std::string meta = TestFormatDisk::MetaPrefix;
    const std::string crypt = meta + "crypt: rc4_salted_0123\r\n";
    const std::string salt = meta + "crypt-salt: oldsalt\r\n";
    // The first two objects differ only in whether the salt comes before or after the crypt line.
    // Either way the existing salt must be found and no second one added.
    store.PutObject("salt-first", "x", salt + crypt + "Content-Type: text/plain\r\n");
    store.PutObject("salt-last", "x", crypt + salt);
    store.PutObject("no-salt", "x", crypt + meta + "other: kept\r\n");
    store.PutObject("aes", "x", meta + "crypt: aes_salted_99\r\n");
    ActiveOperation operation(nullptr, CopyFile, "/copy", clock.get());
    int64_t size = 0;
    // Copies on the server and returns the headers sent with that copy. Each call writes the same
    // target key, so only the headers of the latest copy are looked at.
    auto copy = [&](const char* source, const char* path, const char* fileName) {
        disk.FastObjectCopy(path, source, "copy", fileName, &operation, size, nullptr);
        return disk.Server().Copies().back().headers;
    };
    const std::string first = copy("salt-first", "/a", nullptr);
    EXPECT_EQ(first, salt + crypt + "Content-Type: text/plain\r\n");
    // The copy reports the source's size through the reference: 1 byte for "x".
    EXPECT_EQ(size, 1);
    EXPECT_EQ(copy("salt-last", "/a", nullptr), crypt + salt);
    // An rc4_salted object without a salt line gets one made from the given path. Slash, space and
    // the two bytes of the accented letter are percent-encoded in lower case, while the
    // parentheses stay as they are.
    EXPECT_EQ(copy("no-salt", "/my dir/f\xC3\xA9(1).txt", nullptr),
              crypt + meta + "other: kept\r\n" + meta + "crypt-salt: %2fmy%20dir%2ff%c3%a9(1).txt\r\n");
    // An aes_salted object gets no salt line. The file name adds a Content-Disposition header, in
    // which the space becomes a plus sign.
    EXPECT_EQ(copy("aes", "/a", "my file.txt"),
              meta + "crypt: aes_salted_99\r\nContent-Disposition: file; filename=my+file.txt\r\n");
    EXPECT_EQ(store.GetObject("copy").data, "x");
}

// Each write stores 16 bytes that differ from the last, so the tag, 32 characters long, differs
// too. The second tag must match what the store now holds.
TEST_F(BulkTest, EveryPlaceholderWriteGivesANewTag) {
    CStr first, second;
    Disk().WritePlaceholderFile("marker", first);
    Disk().WritePlaceholderFile("marker", second);
    EXPECT_EQ(first.GetLength(), 32u);
    EXPECT_NE(std::string(first), std::string(second));
    EXPECT_EQ(store.GetObject("marker").data.size(), 16u);
    EXPECT_EQ(std::string(second), store.GetObject("marker").etag);
}

TEST_F(BulkTest, ATooLongChildDestinationFailsBeforeItIsWritten) {
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/s", 0);
    // The source path has 1003 characters and is accepted. Under the new folder of 41 characters
    // the child would need 41 + 1 + 1000 = 1042, which is refused.
    const std::string name = "/s/" + std::string(1000, 'n');
    Put(name.c_str(), "x");
    store.ClearLog();
    const std::string destination = "/" + std::string(40, 'd');
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/s", destination.c_str(), false, false, false, 0); }).code,
              xInvalidFilename);
    // The length is checked before the request goes out, so the child is never copied and its
    // source stays in place.
    for (const auto& call : store.Log()) EXPECT_NE(call.verb, "COPY");
    EXPECT_TRUE(disk.PathExists(name.c_str()));
}

}  // namespace

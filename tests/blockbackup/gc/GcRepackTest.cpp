// The client-side collector on the advanced disk over the in-memory store:
// runs copied byte for byte into new chunks, transfers that fail and are
// tried again, bad sort maps, sessions and chunks of a failed session.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "blockbackup/GarbageCollector.h"
#include "network/ServerSideSettings.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

constexpr const char* kVault = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The id is padded with zeros to ten digits, so chunk 7 gets a name that ends in
// CHUNKS/0000000007.
std::string ChunkName(int64_t id) {
    char name[96];
    std::snprintf(name, sizeof name, "BACKUPS/%s/CHUNKS/%010ld", kVault, id);
    return name;
}

// Fills the bytes by a fixed rule, so a run copied from the wrong offset shows up. Seed 1 starts
// 17, 148, 28; since 251 is prime, the sequence repeats only after 251 bytes.
std::string Pattern(size_t size, int seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 17) % 251);
    return out;
}

// Each test starts with one stored object, chunk 7 of 1000 bytes, and with a collector whose clock
// and held chunks the test can inspect.
class GcRepackTest : public AdvDiskFixture {
protected:
    GcRepackTest() {
        auto made = std::make_unique<GarbageCollector>(gcClock, &onlineCheck);
        // The bare pointer is taken before the move hands ownership to the disk; it stays valid
        // only while the disk keeps this collector.
        collector = made.get();
        Disk().SetGarbageCollector(std::move(made));
        // No plus server: the client side collects.
        auto options = std::make_shared<HostScript>(*onlineClock);
        options->SetFallback([](const HostCall&) {
            return HostReply::Answer(200, "<options><serversidegc>0</serversidegc></options>");
        });
        // The lambda holds the script by shared pointer, so the script lives as long as the
        // settings that ask it for hosts.
        settings_ = std::make_unique<ServerSideSettings>([options] { return options->MakeHost(options); }, onlineClock);
        Disk().SetServerSideSettings(settings_.get());
        old = Pattern(1000, 1);
        store.PutObject(ChunkName(7), old);
    }
    CStr Start() { return Disk().GCStart(kVault, 0); }
    // Each line of the map is offset in the source chunk, length and destination chunk, separated
    // by tabs.
    bool Repack(const CStr& session, int64_t id, const char* map) {
        CStr text(map);
        return Disk().GCDownloadAndRepackChunk(kVault, session, id, text, 0);
    }
    std::string Stored(int64_t id) { return store.GetObject(ChunkName(id)).data; }
    // Counts from the last ClearLog on, so tests clear the log just before the transfer they
    // measure.
    int Requests(const std::string& verb) {
        int count = 0;
        for (const auto& call : store.Log())
            if (call.verb == verb) ++count;
        return count;
    }

    // The collector's own: the disk's threads sleep on the fixture's clock.
    std::shared_ptr<KDFakeClock> gcClock = KDFakeClock::AdvancingFrom(1600000000);
    GarbageCollector* collector = nullptr;  // owned by the disk
    std::unique_ptr<ServerSideSettings> settings_;
    std::string old;
};

TEST_F(GcRepackTest, RunsGoByteForByteToTheEndsOfTheirNewChunks) {
    const CStr session = Start();
    EXPECT_STREQ(session.GetString(), "ONE_AND_ONLY_SESSION_ID");
    Disk().GCCreateChunk(kVault, 20, 0);
    Disk().GCCreateChunk(kVault, 21, 0);
    // Chunk 20 receives bytes 0 to 99 and then 600 to 649, in the order of the map, which makes
    // 100 + 50 = 150 bytes; the line for chunk 21 in between does not disturb it.
    EXPECT_TRUE(Repack(session, 7, "0\t100\t20\n300\t200\t21\n600\t50\t20\n"));
    EXPECT_EQ(collector->HeldChunkLength(20), 150);
    Disk().GCUploadChunk(kVault, session, 20, 0);
    Disk().GCUploadChunk(kVault, session, 21, 0);
    EXPECT_EQ(collector->HeldChunkCount(), 0u);  // dropped once stored
    Disk().GCComplete(session, 0);
    EXPECT_EQ(Stored(20), old.substr(0, 100) + old.substr(600, 50));
    EXPECT_EQ(Stored(21), old.substr(300, 200));
    EXPECT_EQ(Stored(7), old);  // deleting it is the cleanup's business
    EXPECT_FALSE(collector->IsActive());
}

TEST_F(GcRepackTest, DownloadCutHalfWayThenWholeGivesExactlyTheObjectsBytes) {
    const CStr session = Start();
    Disk().GCCreateChunk(kVault, 20, 0);
    store.ClearLog();
    store.CutBodyShort(1, 400);
    EXPECT_TRUE(Repack(session, 7, "0\t1000\t20\n"));
    EXPECT_EQ(Requests("GET"), 2);
    // 1000 and not 1400: the 400 bytes of the cut attempt must not stay in front of those of the
    // second one.
    EXPECT_EQ(collector->HeldChunkLength(20), 1000);
    Disk().GCUploadChunk(kVault, session, 20, 0);
    Disk().GCComplete(session, 0);
    EXPECT_EQ(Stored(20), old);
}

TEST_F(GcRepackTest, UploadCutAfterPartOfTheChunkSendsTheWholeBodyAgain) {
    const CStr session = Start();
    Disk().GCCreateChunk(kVault, 20, 0);
    ASSERT_TRUE(Repack(session, 7, "100\t800\t20\n"));
    store.ClearLog();
    store.CutBodyShort(1, 300);
    Disk().GCUploadChunk(kVault, session, 20, 0);
    Disk().GCComplete(session, 0);
    std::vector<int64_t> puts;
    for (const auto& call : store.Log())
        if (call.verb == "PUT") puts.push_back(call.number);
    // The log's number is the body length here. Two times 800 shows that the retry starts from the
    // first byte again; a resumed upload would have sent only the remaining 500.
    EXPECT_EQ(puts, (std::vector<int64_t>{800, 800}));
    EXPECT_EQ(Stored(20), old.substr(100, 800));
}

struct BadMap {
    const char* what;
    const char* map;
    int code;
};

// The limit is offset plus length against the 1000 bytes of chunk 7: 900 + 101 = 1001 is one byte
// too far, and so is 999 + 2.
TEST_F(GcRepackTest, BadSortMapsFailTheRepackAndFillNothing) {
    const BadMap cases[] = {
        {"two fields", "0\t100\n", xInvalidBlockData},
        {"four fields", "0\t100\t20\t1\n", xInvalidBlockData},
        {"negative offset", "-1\t100\t20\n", xInvalidBlockData},
        {"negative length", "0\t-100\t20\n", xInvalidBlockData},
        {"negative chunk", "0\t100\t-20\n", xInvalidBlockData},
        {"not a number", "0\tten\t20\n", xInvalidBlockData},
        {"empty length", "0\t0\t20\n", xInvalidBlockData},
        {"past the end", "900\t101\t20\n", xInvalidBlockData},
        {"good line then past the end", "0\t10\t20\n999\t2\t20\n", xInvalidBlockData},
        {"chunk never created", "0\t100\t99\n", xAssertFailed},
    };
    for (const BadMap& c : cases) {
        SCOPED_TRACE(c.what);
        const CStr session = Start();
        // Creating chunk 20 again in each round works only because GCComplete at the end of the
        // round before dropped it; a second create within one session asserts.
        Disk().GCCreateChunk(kVault, 20, 0);
        const auto thrown = ThrownBy([&] { Repack(session, 7, c.map); });
        EXPECT_EQ(thrown.code, c.code) << thrown.message;
        if (c.code == xAssertFailed) {
            EXPECT_NE(thrown.message.find("destinationChunk != NULL"), std::string::npos);
        }
        // Matters most for the map with a good first line: its 10 bytes must not be in chunk 20
        // either, so a bad later line has to leave the destination untouched.
        EXPECT_EQ(collector->HeldChunkLength(20), 0);
        Disk().GCComplete(session, 0);
    }
}

TEST_F(GcRepackTest, AnotherSessionIdFailsEveryStep) {
    const CStr session = Start();
    Disk().GCCreateChunk(kVault, 20, 0);
    auto repack = ThrownBy([&] { Repack("s-2", 7, "0\t10\t20\n"); });
    EXPECT_EQ(repack.code, xAssertFailed);
    EXPECT_NE(repack.message.find("session_check == gcSessionID"), std::string::npos) << repack.message;
    EXPECT_EQ(ThrownBy([&] { Disk().GCUploadChunk(kVault, "s-2", 20, 0); }).code, xAssertFailed);
    EXPECT_EQ(ThrownBy([&] { collector->GCComplete("s-2", 0); }).code, xAssertFailed);
    // The refused GCComplete above left the session open, so the right id can still end it.
    Disk().GCComplete(session, 0);
    EXPECT_FALSE(store.HasObject(ChunkName(20)));
}

TEST_F(GcRepackTest, ChunksOfAFailedSessionNeverReachTheNext) {
    CStr session = Start();
    Disk().GCCreateChunk(kVault, 20, 0);
    // An id can be created once per session; the refused second create leaves the first chunk
    // usable, as the repack that follows shows.
    EXPECT_EQ(ThrownBy([&] { Disk().GCCreateChunk(kVault, 20, 0); }).code, xAssertFailed);
    ASSERT_TRUE(Repack(session, 7, "0\t500\t20\n"));
    Disk().GCComplete(session, 0);  // the run failed before the upload
    EXPECT_EQ(collector->HeldChunkCount(), 0u);

    session = Start();
    Disk().GCCreateChunk(kVault, 20, 0);  // the same id again, empty
    ASSERT_TRUE(Repack(session, 7, "500\t100\t20\n"));
    Disk().GCUploadChunk(kVault, session, 20, 0);
    Disk().GCComplete(session, 0);
    // Just the 100 bytes from offset 500. Had the first session's 500 bytes survived, the object
    // would be 600 bytes long.
    EXPECT_EQ(Stored(20), old.substr(500, 100));
}

TEST_F(GcRepackTest, ASecondStartWhileASessionIsOpenFails) {
    const CStr session = Start();
    // Asks the collector itself. The open session is unharmed by the refusal and is then completed
    // as usual.
    EXPECT_EQ(ThrownBy([&] { collector->GCStart(0); }).code, xAssertFailed);
    Disk().GCComplete(session, 0);
}

TEST_F(GcRepackTest, TransfersTryFiftyOneTimesWithPausesOfASecond) {
    const CStr session = Start();
    Disk().GCCreateChunk(kVault, 20, 0);
    store.ClearLog();
    gcClock->ClearSleeps();
    // The fault persists until ClearFaults, so no attempt can succeed and the last failure reaches
    // the caller.
    store.FailRequest(1, true, 503);
    EXPECT_EQ(ThrownBy([&] { Repack(session, 7, "0\t10\t20\n"); }).code, xHTTPBadResult);
    EXPECT_EQ(Requests("GET"), GarbageCollector::kTransferAttempts);
    int64_t slept = 0;
    for (const int64_t ms : gcClock->Sleeps()) slept += ms;
    // No pause follows the last attempt: 51 attempts have 50 pauses, 50000 ms in all. Only the sum
    // is compared, so a pause may be slept in several slices.
    EXPECT_EQ(slept, (GarbageCollector::kTransferAttempts - 1) * 1000);
    store.ClearFaults();
    Disk().GCComplete(session, 0);
}

TEST_F(GcRepackTest, AStopEndsTheRetriesWithACancel) {
    const CStr session = Start();
    Disk().GCCreateChunk(kVault, 20, 0);
    ASSERT_TRUE(Repack(session, 7, "0\t10\t20\n"));
    int asks = 0;
    // Set after the repack, so the count starts with the upload. The check answers false three
    // times and true from the fourth time on.
    collector->SetStopCheck([&] { return ++asks > 3; });
    store.ClearLog();
    store.FailRequest(1, true, 503);
    EXPECT_EQ(ThrownBy([&] { Disk().GCUploadChunk(kVault, session, 20, 0); }).code, xOperationAborted);
    EXPECT_LT(Requests("PUT"), 4);
    store.ClearFaults();
    // The check refers to the local counter, while the collector outlives the test body, so it has
    // to be removed before the test returns.
    collector->SetStopCheck(nullptr);
    Disk().GCComplete(session, 0);
    EXPECT_FALSE(store.HasObject(ChunkName(20)));
}

}  // namespace

// Plus-server requests end to end: the plus-server stand-in replays the
// storage requests the bodies carry against the local object store, so a
// delta update, a resumed upload, a chunk repack or a copy really changes
// what the store holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "network/OVKelvorServerRequest.h"
#include "network/OVRequest.h"
#include "network/S3KelvorServerRequest.h"
#include "network/ServerResumeData.h"
#include "network/UpdateHashData.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/DeltaTestSupport.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

using namespace delta_test;

class PlusServerSwiftTest : public SwiftTest {
protected:
    void SetUp() override {
        // The base class comes first: request_ and its bucket must be ready before plus_ is
        // pointed at them.
        SwiftTest::SetUp();
        const KDTestSwift& swift = KDTestSwift::Get();
        KDTestPeerOptions options;
        options.stateJson = "{\"storage_host\": " + KDTestJson::Quote(swift.S3Host()) +
                            ", \"ca_file\": " + KDTestJson::Quote(swift.CaFile()) + ", \"block_size\": 4096}";
        peer_ = std::make_unique<KDTestPeer>("plusserver", options);
        ASSERT_EQ(peer_->CaFile(), swift.CaFile()) << "stand-in and store share the test CA";
        // The same number as in HoldResume; a partial upload is held under bucket id and key
        // together.
        request_.SetBucketID(17);
        // plus_ is given a pointer; request_ belongs to the base class and so outlives it.
        plus_.SetStorageRequest(&request_);
        plus_.SetLoginTicket(CStr("ticket"));
        plus_.SetPlusServer(CStr(peer_->Host().c_str()));
        plus_.SetClock(KDFakeClock::WithRealDates());
    }

    std::string Md5(const std::string& data) const { return KDTestCrypto::Md5Hex(data); }

    // StartUpdate and UpdateFile of local as name; the stand-in's log entry
    // of the update comes back in log.
    void DeltaUpdate(const std::string& name, const std::string& local, CStr& etag, bool& changed,
                     int64_t* sent = nullptr, bool compress = false) {
        UpdateHashData table;
        // A failed assertion leaves only this helper, not the test, and etag and changed then keep
        // the values the caller gave them. StartUpdate fills the table that UpdateFile compares
        // the local data with, so the order is fixed.
        ASSERT_TRUE(plus_.StartUpdate("mk", name.c_str(), &table, nullptr, nullptr));
        StringFile file{local};
        plus_.UpdateFile("mk", name.c_str(), &table, int64_t(local.size()), ReadStringFile, &file, nullptr, nullptr,
                         "Content-Type: application/x-test\r\n", etag, compress, sent, changed);
    }

    // Walks backwards, so that the newest entry wins when a test ran the operation more than once.
    // The index is tested before it is lowered, which lets an unsigned counter stop at 0. A
    // missing entry throws and so fails the test.
    KDTestJson LastLog(const std::string& op) {
        const KDTestJson log = peer_->Control("GET", "/log")["log"];
        for (size_t i = log.Size(); i-- > 0;)
            if (log[i]["op"].AsString() == op) return log[i];
        throw std::runtime_error("no " + op + " in the stand-in's log");
    }

    // Plants a partial upload as if an earlier run had broken off: data is the part already
    // received, size the length of the whole file. The key must be in the client's encoded form,
    // or StartResume won't find it. Base64 carries the random bytes through JSON.
    void HoldResume(const std::string& key, int64_t size, const std::string& data) {
        peer_->Control("POST", "/resume",
                       "{\"bucketid\": \"17\", \"key\": " + KDTestJson::Quote(key) +
                           ", \"size\": " + std::to_string(size) +
                           ", \"data_base64\": " + KDTestJson::Quote(KDTestCrypto::Base64(data)) + "}");
    }

    std::unique_ptr<KDTestPeer> peer_;  // the plus-server stand-in
    S3KelvorServerRequest plus_;        // the client under test, on request_'s bucket
};

// An overwrite, an insertion and a removal in one file. The last two shift all that follows, so
// unchanged blocks must be found at offsets that are no multiple of 4096.
TEST_F(PlusServerSwiftTest, DeltaUpdateReplacesTheObject) {
    const std::string stored = RandomBytes(1000000, 71);
    Write(request_, "dir/big file.bin", stored);
    std::string local = stored;
    local.replace(5000, 10, "0123456789");
    local.insert(500000, "inserted");
    local.erase(800000, 3000);

    CStr etag;
    bool changed = false;
    int64_t sent = 0;
    DeltaUpdate("dir/big file.bin", local, etag, changed, &sent);
    EXPECT_TRUE(changed);
    // The ETag is the MD5 of the complete new file, although only parts of it were sent.
    EXPECT_EQ(etag.GetString(), Md5(local));
    EXPECT_EQ(Read(request_, "dir/big file.bin"), local);
    EXPECT_LT(sent, 40000) << "only the changed blocks travel";
    const KDTestJson log = LastLog("updatefile");
    EXPECT_EQ(log["size"].AsInt(), int64_t(local.size()));
    // The overwrite lies in block 1, the insertion in block 122, and the removal spans blocks 195
    // and 196. That makes at most four blocks of literal data and the 8 inserted bytes, 16392 in
    // all, for a file of 997008 bytes.
    EXPECT_LE(log["literal"].AsInt(), 4 * 4096 + 8);
    EXPECT_TRUE(request_.GetFileHeaders("dir/big file.bin").ContainsNoCase("content-type: application/x-test"))
        << "the extra headers were signed and sent with the new object";
}

TEST_F(PlusServerSwiftTest, UnchangedFileIsNotModified) {
    const std::string stored = RandomBytes(100000, 72);
    Write(request_, "same", stored);
    CStr etag;
    // Starts as true, so that the false below must have been written by the call.
    bool changed = true;
    DeltaUpdate("same", stored, etag, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(etag.GetString(), Md5(stored));
}

// The first 48 blocks of the stored object are all the same, so the matching also has to cope with
// duplicate blocks. Bytes 100 to 5099 change, which touches blocks 0 and 1.
TEST_F(PlusServerSwiftTest, CompressedDeltaUpdate) {
    const std::string stored = std::string(200000, 'a') + RandomBytes(50000, 73);
    Write(request_, "zipped", stored);
    std::string local = stored;
    local.replace(100, 5000, std::string(5000, 'b'));
    CStr etag;
    bool changed = false;
    DeltaUpdate("zipped", local, etag, changed, nullptr, true);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Read(request_, "zipped"), local);
    const auto seen = peer_->Requests();
    ASSERT_FALSE(seen.empty());
    // The update is the last request sent, and only its body is expected to be compressed here.
    EXPECT_EQ(seen.back().Header("Content-Encoding"), "deflate");
}

// A missing object is reported by the return value and not by an exception, so a caller can choose
// a plain upload instead.
TEST_F(PlusServerSwiftTest, MissingObjectFallsBack) {
    UpdateHashData table;
    EXPECT_FALSE(plus_.StartUpdate("mk", "not-there", &table, nullptr, nullptr));
}

// The size of 600000 is promised up front, but the reader runs dry at 300000. The update has to
// fail as a whole, leaving the old object in place and not a mix of both.
TEST_F(PlusServerSwiftTest, FileShrinkingDuringTheUploadStoresNothing) {
    const std::string stored = RandomBytes(600000, 74);
    Write(request_, "shrinks", stored);
    std::string local = stored;
    local[0] = char(local[0] ^ 1);  // the first pass stops after one block of literal
    UpdateHashData table;
    ASSERT_TRUE(plus_.StartUpdate("mk", "shrinks", &table, nullptr, nullptr));
    StringFile file{local};
    file.endsAt = 300000;
    CStr etag;
    bool changed = false;
    try {
        plus_.UpdateFile("mk", "shrinks", &table, int64_t(local.size()), ReadStringFile, &file, nullptr, nullptr,
                         nullptr, etag, false, nullptr, changed);
        FAIL() << "a short file was uploaded";
    } catch (const KDException& e) {
        // The code matters: it tells a short source from a server or network error.
        EXPECT_EQ(e.code, xInsufficientData);
    }
    EXPECT_EQ(Read(request_, "shrinks"), stored);
}

// The server holds the first 400000 bytes of a file of 1000000. StartResume reports that offset
// and the hash of the held part, and ResumeUpload sends the other 600000. The finished object gets
// the second name passed, which differs from the one the upload was held under.
TEST_F(PlusServerSwiftTest, ResumeSendsOnlyTheRest) {
    const std::string file = RandomBytes(1000000, 75);
    // The key as the client encodes it: the slash within the name becomes %2f in small letters and
    // the space a plus sign.
    const std::string key = "/" + bucket_ + "/docs%2fresumed+file.bin";
    HoldResume(key, 1000000, file.substr(0, 400000));

    ServerResumeData resume;
    plus_.StartResume("mk", "docs/resumed file.bin", 1000000, &resume);
    ASSERT_EQ(resume.resumeOffset, 400000);
    EXPECT_EQ(resume.currentHash.GetString(), Md5(file.substr(0, 400000)));

    StringFile reader{file};
    CStr etag;
    int64_t uploaded = 0;
    plus_.ResumeUpload("mk", "docs/resumed file.bin", "docs/resumed.bin", &resume, 1000000, ReadStringFile, &reader,
                       nullptr, nullptr, nullptr, etag, false, &uploaded);
    EXPECT_EQ(uploaded, 600000);
    EXPECT_EQ(etag.GetString(), Md5(file));
    EXPECT_EQ(Read(request_, "docs/resumed.bin"), file);
    const auto seen = peer_->Requests();
    ASSERT_EQ(seen.back().path, "/kelvortools/resumeupload2");
    const uint32_t prefix = ReadBigEndian32(seen.back().body, 0);
    // The body opens with a 4-byte big-endian number, then text, then the file data. The number
    // counts its own four bytes too, so it is the offset at which the file data starts, and adding
    // 600000 gives the whole body.
    EXPECT_EQ(seen.back().bodySize, int64_t(prefix) + 600000);
    // The text begins with the resume offset and the full size, 7 and 8 characters with their line
    // ends.
    EXPECT_EQ(seen.back().body.substr(4, 15), "400000\n1000000\n");
    EXPECT_EQ(peer_->Control("GET", "/resume")["resumes"].Size(), 0u) << "the server let go of the partial upload";
}

// The reader ends at 700000, beyond the resume offset, so the held part can still be read in full
// and the shortage shows only while the rest is being sent.
TEST_F(PlusServerSwiftTest, ResumeOfAFileShrinkingDuringTheUploadStoresNothing) {
    const std::string file = RandomBytes(1000000, 79);
    HoldResume("/" + bucket_ + "/shrinking", 1000000, file.substr(0, 400000));
    ServerResumeData resume;
    plus_.StartResume("mk", "shrinking", 1000000, &resume);
    ASSERT_EQ(resume.resumeOffset, 400000);
    StringFile reader{file};
    reader.endsAt = 700000;
    CStr etag;
    try {
        plus_.ResumeUpload("mk", "shrinking", "shrinking", &resume, 1000000, ReadStringFile, &reader, nullptr, nullptr,
                           nullptr, etag, false, nullptr);
        FAIL() << "a short file was uploaded";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xInsufficientData);
    }
    EXPECT_FALSE(request_.CheckObjectExists("shrinking"));
}

// The held bytes come from another seed than the file, so the local first 400000 bytes don't have
// the hash the server reported. Joining the two would store a corrupt object; the client fails and
// has the server drop its part, so that a later try starts afresh.
TEST_F(PlusServerSwiftTest, ResumeMismatchClearsAndFails) {
    const std::string file = RandomBytes(1000000, 76);
    const std::string key = "/" + bucket_ + "/other.bin";
    HoldResume(key, 1000000, RandomBytes(400000, 77));
    ServerResumeData resume;
    plus_.StartResume("mk", "other.bin", 1000000, &resume);
    ASSERT_EQ(resume.resumeOffset, 400000);
    StringFile reader{file};
    CStr etag;
    try {
        plus_.ResumeUpload("mk", "other.bin", "other.bin", &resume, 1000000, ReadStringFile, &reader, nullptr, nullptr,
                           nullptr, etag, false, nullptr);
        FAIL() << "no mismatch";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xResumeDataMismatch);
    }
    const auto seen = peer_->Requests();
    ASSERT_FALSE(seen.empty());
    // The clearing is the last request, so no upload follows it.
    EXPECT_EQ(seen.back().path, "/kelvortools/clearresumeupload");
    EXPECT_EQ(peer_->Control("GET", "/resume")["resumes"].Size(), 0u);
    EXPECT_FALSE(request_.CheckObjectExists("other.bin"));
}

// Each instruction line holds an offset in the old chunk, a length and the number of a new chunk.
// The server gathers the runs in the session, GCUploadChunk stores one gathered chunk under a
// name, and GCComplete ends the session. A refused step returns false and doesn't throw.
TEST_F(PlusServerSwiftTest, ChunkRepackOnTheServer) {
    const std::string chunk = RandomBytes(30000, 78);
    Write(request_, "vault/chunk 1", chunk);
    const CStr session = plus_.GCStart("mk", "5e1f-guid");
    // The sort map's runs go to the ends of their new chunks.
    CStr instructions("0\t100\t12\n200\t300\t13\n29000\t1000\t12\n");
    EXPECT_TRUE(plus_.GCDownloadAndRepackChunk("mk", session, instructions, "vault/chunk 1"));
    EXPECT_EQ(LastLog("gcdownload")["instructions"].AsString(), "0\t100\t12\n200\t300\t13\n29000\t1000\t12\n");
    EXPECT_TRUE(plus_.GCUploadChunk("mk", session, 12, "vault/chunk 2"));
    EXPECT_TRUE(plus_.GCUploadChunk("mk", session, 13, "vault/chunk 3"));
    EXPECT_FALSE(plus_.GCUploadChunk("mk", session, 14, "vault/chunk 4")) << "never filled";
    // The chunk has 30000 bytes: 29000 and 1000 above ended exactly there, while 1001 goes one
    // byte too far.
    CStr pastTheEnd("29000\t1001\t15\n");
    EXPECT_FALSE(plus_.GCDownloadAndRepackChunk("mk", session, pastTheEnd, "vault/chunk 1"));
    // Without a third field there is no new chunk for the run to go to.
    CStr twoFields("0\t100\n");
    EXPECT_FALSE(plus_.GCDownloadAndRepackChunk("mk", session, twoFields, "vault/chunk 1"));
    plus_.GCComplete("mk", session);
    // Runs for the same chunk are joined in the order of their lines: bytes 0 to 99, then 29000 to
    // 29999.
    EXPECT_EQ(Read(request_, "vault/chunk 2"), chunk.substr(0, 100) + chunk.substr(29000, 1000));
    EXPECT_EQ(Read(request_, "vault/chunk 3"), chunk.substr(200, 300));
    EXPECT_FALSE(request_.CheckObjectExists("vault/chunk 4"));
    EXPECT_FALSE(plus_.GCDownloadAndRepackChunk("mk", session, instructions, "vault/chunk 1"))
        << "the session is closed";
    CStr missing("x");
    // A new session is needed for this, since in the closed one any request would be refused and
    // prove nothing.
    const CStr second = plus_.GCStart("mk", "5e1f-guid");
    EXPECT_FALSE(plus_.GCDownloadAndRepackChunk("mk", second, missing, "vault/none"));
}

// With this storage the client asks the store itself to copy the object, so the plus server isn't
// involved. The progress callback, if called, gets -1 and not a count.
TEST_F(PlusServerSwiftTest, CopyIsTheStoragesOwn) {
    Write(request_, "from", "copied bytes");
    int calls = 0;
    plus_.CopyFile(
        "from", "to", "x-amz-meta-a: 1\r\n",
        [](int p, void* c) {
            EXPECT_EQ(p, -1);
            ++*static_cast<int*>(c);
        },
        &calls, nullptr);
    EXPECT_EQ(Read(request_, "to"), "copied bytes");
    EXPECT_TRUE(peer_->Requests().empty()) << "no plus-server request";
}

// --- Orvane: the Swift API of the store, with a tempauth token --------------

class OrvanePlusServerTest : public ::testing::Test {
protected:
    // The HTTP layer is set up once, before the first test sends anything.
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    void SetUp() override {
        const KDTestSwift& swift = KDTestSwift::Get();
        // Comes before the first request, because creating the container already needs the store's
        // certificate to be accepted.
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, swift.CaFile());
        storageUrl_ = swift.StorageUrl().substr(std::string("https://").size());
        token_ = swift.AuthToken();
        // Process id and test name keep runs that share the store out of each other's containers.
        container_ = "ovkd2-us-plus-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
        Configure(ov_);
        ov_.CreateAndSetBucket(container_.c_str(), nullptr);
        ov_.SetBucketID(23);
        KDTestPeerOptions options;
        options.stateJson = "{\"ca_file\": " + KDTestJson::Quote(swift.CaFile()) + ", \"block_size\": 4096}";
        peer_ = std::make_unique<KDTestPeer>("plusserver", options);
        plus_.SetStorageRequest(&ov_);
        plus_.SetLoginTicket(CStr(token_.c_str()));
        plus_.SetPlusServer(CStr(peer_->Host().c_str()));
        plus_.SetClock(KDFakeClock::WithRealDates());
    }

    // Runs after a failed test as well. An error from the store is reported as a failure instead
    // of leaving the method, so that the endpoints are reset in any case.
    void TearDown() override {
        try {
            for (const std::string& c : {container_, otherContainer_}) {
                // Few tests make a second container, and an empty name must not reach the
                // deletion.
                if (c.empty()) continue;
                OVRequest cleanup;
                Configure(cleanup);
                cleanup.DeleteBucketAndContents(c.c_str());
            }
        } catch (const KDException& e) {
            ADD_FAILURE() << "cleanup: " << e.message.GetString();
        }
        LoopbackEndpoints::ResetAll();
    }

    // Shared by the disk's request, a test's second one and the cleanup, so that all of them work
    // on the same account.
    void Configure(OVRequest& r) const {
        r.SetLoginInfo(storageUrl_.c_str(), token_.c_str(), false);
        r.SetClock(KDFakeClock::WithRealDates());
    }

    // The source points into body and doesn't own it, so body has to last until WriteFile returns.
    static void Write(OVRequest& r, const std::string& name, const std::string& body) {
        StringBodySource source(body.data(), int64_t(body.size()));
        r.WriteFile(name.c_str(), int64_t(body.size()), ReadStringBody, &source, false, nullptr, nullptr);
    }

    // SinkData and SinkHeaders both receive the sink as their context, and the content is complete
    // once ReadFile returns.
    static std::string Read(OVRequest& r, const std::string& name) {
        ReadSink sink;
        r.ReadFile(name.c_str(), SinkData, SinkHeaders, &sink, 0);
        return sink.data;
    }

    std::string storageUrl_;            // the store's storage URL without scheme
    std::string token_;                 // a tempauth token, the disk's storage token
    std::string container_;             // the disk's container, made by SetUp
    std::string otherContainer_;        // another container a test made
    OVRequest ov_;                      // the disk's storage request
    std::unique_ptr<KDTestPeer> peer_;  // the plus-server stand-in
    OVKelvorServerRequest plus_;        // the client under test
};

// Unlike the S3 client, this one sends its copies through the plus server, and the progress
// callback gets real counts.
TEST_F(OrvanePlusServerTest, CopyThroughThePlusServer) {
    Write(ov_, "from here", "orvane bytes");
    std::vector<int> counts;
    plus_.CopyFile(
        "from here", "to there", "X-Object-Meta-Copied: yes\r\n",
        [](int count, void* c) { static_cast<std::vector<int>*>(c)->push_back(count); }, &counts, nullptr);
    EXPECT_EQ(Read(ov_, "to there"), "orvane bytes");
    EXPECT_TRUE(ov_.GetFileHeaders("to there").ContainsNoCase("X-Object-Meta-Copied: yes"));
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 2);

    // Stored before the container is made, so that TearDown removes it even if a later step fails.
    otherContainer_ = container_ + "-b";
    OVRequest other;
    Configure(other);
    other.CreateAndSetBucket(otherContainer_.c_str(), nullptr);
    Write(other, "elsewhere", "from another container");
    // The last argument is the request to copy from. The target is still the disk's own container,
    // which is why the result is read through ov_.
    plus_.CopyFile("elsewhere", "arrived", nullptr, nullptr, nullptr, &other);
    EXPECT_EQ(Read(ov_, "arrived"), "from another container");
}

// A missing source isn't treated as final: the client asks five times before it gives up, and the
// target never comes into being.
TEST_F(OrvanePlusServerTest, FailedCopyIsTriedFiveTimes) {
    try {
        plus_.CopyFile("missing", "to", nullptr, nullptr, nullptr, nullptr);
        FAIL() << "a copy of a missing object succeeded";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xRemoteFileCopyFailed);
    }
    EXPECT_EQ(peer_->Requests().size(), 5u);
    EXPECT_FALSE(ov_.CheckObjectExists("to"));
}

// Both ways of sending part of a file, with this client's addressing and token. The 100 changed
// bytes lie within one block, number 36.
TEST_F(OrvanePlusServerTest, DeltaUpdateAndResume) {
    const std::string stored = RandomBytes(300000, 81);
    Write(ov_, "doc.bin", stored);
    std::string local = stored;
    local.replace(150000, 100, std::string(100, 'z'));
    UpdateHashData table;
    ASSERT_TRUE(plus_.StartUpdate("mk", "doc.bin", &table, nullptr, nullptr));
    StringFile file{local};
    CStr etag;
    bool changed = false;
    plus_.UpdateFile("mk", "doc.bin", &table, int64_t(local.size()), ReadStringFile, &file, nullptr, nullptr, nullptr,
                     etag, false, nullptr, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(etag.GetString(), KDTestCrypto::Md5Hex(local));
    EXPECT_EQ(Read(ov_, "doc.bin"), local);

    const std::string whole = RandomBytes(100000, 82);
    // The key comes from the client's own ObjectURL, so it has the form that StartResume will ask
    // for.
    peer_->Control("POST", "/resume",
                   "{\"bucketid\": \"23\", \"key\": " + KDTestJson::Quote(plus_.ObjectURL("up/r.bin").GetString()) +
                       ", \"size\": 100000, \"data_base64\": " +
                       KDTestJson::Quote(KDTestCrypto::Base64(whole.substr(0, 30000))) + "}");
    ServerResumeData resume;
    plus_.StartResume("mk", "up/r.bin", 100000, &resume);
    ASSERT_EQ(resume.resumeOffset, 30000);
    StringFile reader{whole};
    int64_t uploaded = 0;
    plus_.ResumeUpload("mk", "up/r.bin", "up/r.bin", &resume, 100000, ReadStringFile, &reader, nullptr, nullptr,
                       nullptr, etag, false, &uploaded);
    // 100000 bytes less the 30000 the server already held.
    EXPECT_EQ(uploaded, 70000);
    EXPECT_EQ(Read(ov_, "up/r.bin"), whole);
}

// A single run covers all 10 bytes of the chunk, so the new object has to equal the old one. What
// is tested is that the server can read and write the store with the token headers it is given.
TEST_F(OrvanePlusServerTest, ChunkRepackWithTokenHeaders) {
    Write(ov_, "vault/c1", "chunk data");
    const CStr session = plus_.GCStart("mk", "guid");
    CStr instructions("0\t10\t3\n");
    EXPECT_TRUE(plus_.GCDownloadAndRepackChunk("mk", session, instructions, "vault/c1"));
    EXPECT_TRUE(plus_.GCUploadChunk("mk", session, 3, "vault/c2"));
    plus_.GCComplete("mk", session);
    EXPECT_EQ(Read(ov_, "vault/c2"), "chunk data");
}

}  // namespace

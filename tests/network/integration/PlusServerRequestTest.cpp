// Plus-server requests against the plus-server stand-in with scripted
// answers: request paths, retries, status handling, malformed answers and
// the failures that must reach the caller. Nothing here needs the object
// store: scripted answers stand in for the server's work.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"
#include "network/OVKelvorServerRequest.h"
#include "network/OVRequest.h"
#include "network/S3KelvorServerRequest.h"
#include "network/S3Request.h"
#include "network/ServerResumeData.h"
#include "network/UpdateHashData.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestScript.h"
#include "tests/support/shared/DeltaTestSupport.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

using namespace delta_test;
using KDTestScript::Rule;

std::string Status(int status, const std::string& body = {}, const std::string& extra = {}) {
    return KDTestScript::Answer(status, body, {}, extra);
}

std::string Upper(std::string s) {
    // The cast matters: std::toupper is undefined for a negative char other than EOF.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class PlusServerRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    void SetUp() override {
        peer_ = std::make_unique<KDTestPeer>("plusserver");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        // Bodies name this host; the stand-in never reaches it with scripted answers.
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, "s3.stand-in.test");
        s3_.SetAccessKeys("AKID", "secret");
        s3_.SetBucket("bucket/prefix", true);
        s3_.SetBucketID(17);
        // The client is given a pointer, so s3_ has to outlive it; it is declared before plus_ and
        // therefore destroyed after it.
        plus_.SetStorageRequest(&s3_);
        // Space, slash, plus and equals sign all need encoding in a query, so a ticket sent raw
        // would show up in the tests.
        plus_.SetLoginTicket(CStr("tick et/+="));
        plus_.SetPlusServer(CStr(peer_->Host().c_str()));
        plus_.SetClock(clock_);
    }
    void TearDown() override { LoopbackEndpoints::ResetAll(); }

    // Matches the path without its query; the raw form with the query is in each request's target.
    std::vector<KDTestRecordedRequest> Requests(const std::string& path) {
        std::vector<KDTestRecordedRequest> out;
        for (auto& r : peer_->Requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    std::unique_ptr<KDTestPeer> peer_;  // the plus-server stand-in
    S3Request s3_;                      // the disk's storage request (never contacted)
    S3KelvorServerRequest plus_;        // the client under test
    // Its sleeps (the pauses the client asks for) move it.
    const std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
};

// --- request paths ---------------------------------------------------------

TEST_F(PlusServerRequestTest, QueryCarriesEncodedTicketBucketIdAndMachineKey) {
    const CStr session = plus_.GCStart("0a1b2c", "guid-1");
    EXPECT_EQ(session.GetLength(), 32u);
    const auto seen = Requests("/kelvortools/gcstart");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The target is compared as sent, which fixes the order of the parameters and the lower-case
    // hex digits; the next check decodes the ticket and gets the original back.
    EXPECT_EQ(seen[0].target,
              "/kelvortools/gcstart?loginticket=tick%20et%2f%2b%3d&bucketid=17&machinekey=0a1b2c&backupguid=guid-1");
    EXPECT_EQ(seen[0].Query("loginticket"), "tick et/+=");
}

TEST_F(PlusServerRequestTest, RenewedTicketIsUsedByTheNextRequest) {
    plus_.GCStart("k", "g");
    plus_.SetLoginTicket(CStr("second"));
    plus_.GCStart("k", "g");
    const auto seen = Requests("/kelvortools/gcstart");
    ASSERT_EQ(seen.size(), 2u);
    // The ticket is read anew for each request, so a renewal needs no new client.
    EXPECT_EQ(seen[1].Query("loginticket"), "second");
}

TEST_F(PlusServerRequestTest, ThreadsShareOneClientWhileTheTicketIsRenewed) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // An exception that left the thread's function would end the process, so it is
                // turned into a count here.
                if (ThrownCode([&] { plus_.GCStart("mk", "g"); }) != 0) ++failures;
            }
        });
    }
    for (int i = 0; i < 50; ++i) plus_.SetLoginTicket(CStr(i % 2 ? "odd" : "even"));
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const auto seen = Requests("/kelvortools/gcstart");
    EXPECT_EQ(seen.size(), 20u);
    for (const auto& r : seen) {
        const std::string ticket = r.Query("loginticket");
        // 4 threads with 5 requests make the 20 above. A ticket must be one of the whole values,
        // not a mix of two; the one from SetUp is allowed because a request may start before the
        // first renewal.
        EXPECT_TRUE(ticket == "odd" || ticket == "even" || ticket == "tick et/+=") << ticket;
    }
}

// --- start update ----------------------------------------------------------

class StartUpdateTest : public PlusServerRequestTest {
protected:
    void SetUp() override {
        PlusServerRequestTest::SetUp();
        stored_.blockSize = 64;
        // 645 bytes in blocks of 64: ten full blocks and a last one of 5 bytes, so the table has
        // 11 entries and the short last block is covered too.
        stored_.content = RandomBytes(64 * 10 + 5, 51);
        answer_ = Answer(stored_);
    }

    bool Start(UpdateHashData& table) { return plus_.StartUpdate("mk", "dir/a b", &table, nullptr, nullptr); }

    Stored stored_;       // what the scripted server describes
    std::string answer_;  // its start-update answer
};

TEST_F(StartUpdateTest, ScriptedAnswerFillsTheTableAndReportsProgress) {
    peer_->Script(Rule("POST", "/kelvortools/startupdate", {KDTestScript::BinaryAnswer(200, answer_)}));
    UpdateHashData table;
    std::vector<int> percents;
    // The lambda captures nothing; the vector reaches it through the context pointer given as the
    // last argument.
    ASSERT_TRUE(plus_.StartUpdate(
        "mk", "dir/a b", &table, [](int p, void* c) { static_cast<std::vector<int>*>(c)->push_back(p); }, &percents));
    EXPECT_EQ(table.GetNumBlocks(), 11);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    const auto seen = Requests("/kelvortools/startupdate");
    ASSERT_EQ(seen.size(), 1u);
    // rfind with position 0 asks whether the body starts with this text; the date after it varies.
    // The path keeps its slashes and encodes the space as %20.
    EXPECT_EQ(seen[0].body.rfind("/bucket/prefix/dir/a%20b\r\nDate: ", 0), 0u) << seen[0].body;
}

TEST_F(StartUpdateTest, StatusHandling) {
    struct Case {
        const char* what;
        std::vector<std::string> responses;
        int expectedCode;  // 0: no exception
        bool result;
        size_t attempts;
    };
    // Three outcomes are told apart. A 403 or a table that contradicts itself returns false, so no
    // exception is seen. A 500 is tried up to five times in all: four failures and a table
    // succeed, a fifth failure throws. Other bad statuses, and an answer too short for its 4-byte
    // length field, throw at once. The last case cuts 20 bytes, one block's record, from the
    // records, so that their number no longer fits the XML.
    const std::vector<Case> cases = {
        {"refused", {Status(403, "<html>no</html>")}, 0, false, 1},
        {"500 four times, then the table",
         {Status(500, "", "\"times\": 4"), KDTestScript::BinaryAnswer(200, answer_)},
         0,
         true,
         5},
        {"500 five times", {Status(500, "busy", "\"times\": 5")}, xHTTPBadResult, false, 5},
        {"not found", {Status(404, "<Error><Code>NoSuchKey</Code></Error>")}, xHTTPBadResult, false, 1},
        {"answer of 3 bytes", {KDTestScript::BinaryAnswer(200, answer_.substr(0, 3))}, xHTTPBadResult, false, 1},
        {"length beyond the answer",
         {KDTestScript::BinaryAnswer(200, answer_.substr(0, answer_.size() / 2))},
         0,
         false,
         1},
        {"length field 2", {KDTestScript::BinaryAnswer(200, BigEndian32(2) + answer_.substr(4))}, 0, false, 1},
        {"XML that does not parse", {KDTestScript::BinaryAnswer(200, Answer("<updateinfo>", ""))}, 0, false, 1},
        {"block count off by one",
         {KDTestScript::BinaryAnswer(200, Answer(stored_.Xml(), stored_.Records().substr(20)))},
         0,
         false,
         1},
    };
    for (const Case& c : cases) {
        peer_->Reset();
        peer_->Script(Rule("POST", "/kelvortools/startupdate", c.responses));
        UpdateHashData table;
        // Stays false when StartUpdate throws, so in those cases the error code is what counts.
        bool result = false;
        EXPECT_EQ(ThrownCode([&] { result = Start(table); }), c.expectedCode) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(Requests("/kelvortools/startupdate").size(), c.attempts) << c.what;
    }
    // The sleeps are not cleared between the cases, so this one check covers them all.
    EXPECT_TRUE(clock_->Sleeps().empty()) << "500 answers are tried again at once";
}

TEST_F(StartUpdateTest, RefusedAnswerKeepsStatusAndBodyInTheException) {
    // Three bytes cannot hold the length field, so the answer is refused although its status is
    // 200. Status and body must still reach the caller for its error report.
    peer_->Script(Rule("POST", "/kelvortools/startupdate", {Status(200, "abc")}));
    UpdateHashData table;
    try {
        Start(table);
        FAIL() << "no exception";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xHTTPBadResult);
        EXPECT_EQ(e.httpStatus, 200);
        EXPECT_STREQ(e.httpBody.GetString(), "abc");
    }
}

// --- update file: answers --------------------------------------------------

class UpdateFileAnswerTest : public StartUpdateTest {
protected:
    // A delta upload of local against the scripted table with the given answer.
    int Upload(const std::string& local, const std::string& response, CStr& etag, bool& changed,
               int64_t* sent = nullptr) {
        // Clears the requests of an earlier call, so a test that uploads several times can count
        // the attempts of each.
        peer_->Reset();
        peer_->Script(Rule("PUT", "/kelvortools/updatefile", {response}));
        UpdateHashData table;
        // The table is read straight from the prepared answer, without a start-update request. The
        // throw is outside ThrownCode on purpose of the test's logic: a broken table ends the test
        // instead of passing for an upload error.
        if (!table.FromStartUpdateAnswer(answer_.data(), int64_t(answer_.size()))) throw std::runtime_error("table");
        StringFile file{local};
        return ThrownCode([&] {
            plus_.UpdateFile("mk", "dir/a b", &table, int64_t(local.size()), ReadStringFile, &file, nullptr, nullptr,
                             "Content-Type: text/plain\r\n", etag, false, sent, changed);
        });
    }
};

TEST_F(UpdateFileAnswerTest, NotModifiedGivesTheLocalDigest) {
    CStr etag;
    bool changed = true;
    int64_t sent = -1;
    EXPECT_EQ(Upload(stored_.content, Status(304), etag, changed, &sent), 0);
    EXPECT_FALSE(changed);
    // The 304 carries no ETag, so the digest has to come from the content the client read itself.
    // changed starts as true and sent as -1 to show that the call sets both.
    EXPECT_EQ(etag.GetString(), KDTestCrypto::Md5Hex(stored_.content));
    const auto seen = Requests("/kelvortools/updatefile");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(sent, seen[0].bodySize);
    const auto records = Decode(seen[0].body);
    ASSERT_EQ(records.size(), 2u);
    // Nothing differs, so a single match covers blocks 0 to 10, all eleven. The first record holds
    // the request's head, with the local size of 645 and the caller's extra header, so the body
    // sent contains no file content.
    EXPECT_EQ(records[1], Match(0, 10));
    EXPECT_EQ(records[0].bytes.rfind("uk-42\n645\n/bucket/prefix/dir/a%20b\nDate: ", 0), 0u) << records[0].bytes;
    EXPECT_NE(records[0].bytes.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
}

TEST_F(UpdateFileAnswerTest, StatusHandling) {
    std::string local = stored_.content;
    // Flips one bit in the second block (100 / 64 = 1), so the content really differs from the
    // table.
    local[100] = char(local[100] ^ 1);
    const std::string md5 = KDTestCrypto::Md5Hex(local);
    std::string wrong = md5;
    // Changes one digit but keeps a well-formed digest, so the failure comes from the comparison
    // and not from the format.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string response;
        int expectedCode;
        std::string etag;  // as the server wrote it
    };
    // Quotes around the ETag are dropped, and its digits are compared without regard to case but
    // handed back as the server wrote them. Just 200 and 201 among these count as stored; a 202
    // throws. Unlike in a start-update request, a 500 is not tried again here.
    const std::vector<Case> cases = {
        {"stored", Status(200, "", "\"headers\": {\"ETag\": \"\\\"" + md5 + "\\\"\"}"), 0, md5},
        {"created, capital digits", Status(201, "", "\"headers\": {\"ETag\": \"" + Upper(md5) + "\"}"), 0, Upper(md5)},
        {"ETag of other content", Status(200, "", "\"headers\": {\"ETag\": \"" + wrong + "\"}"),
         xContentVerificationFailed, ""},
        {"refused", Status(403, "<Error><Code>AccessDenied</Code></Error>"), xHTTPBadResult, ""},
        {"server error after the body", Status(500, "oops"), xHTTPBadResult, ""},
        {"accepted is not done", Status(202), xHTTPBadResult, ""},
    };
    for (const Case& c : cases) {
        CStr etag;
        bool changed = false;
        EXPECT_EQ(Upload(local, c.response, etag, changed), c.expectedCode) << c.what;
        if (c.expectedCode == 0) {
            EXPECT_TRUE(changed) << c.what;
            EXPECT_EQ(etag.GetString(), c.etag) << c.what;
        }
        EXPECT_EQ(Requests("/kelvortools/updatefile").size(), 1u) << c.what << ": a sent body is not sent again";
    }
}

// --- resumed uploads -------------------------------------------------------

class ResumeTest : public PlusServerRequestTest {
protected:
    // fileSize is passed apart from the content so that a test can let the two disagree. An empty
    // data.currentHash means there is nothing to compare the local file's beginning with.
    int Resume(ServerResumeData& data, const std::string& file, int64_t fileSize, CStr& etag) {
        StringFile f{file};
        return ThrownCode([&] {
            plus_.ResumeUpload("mk", "docs/r.bin", "docs/r.bin", &data, fileSize, ReadStringFile, &f, nullptr, nullptr,
                               nullptr, etag, false, nullptr);
        });
    }
};

TEST_F(ResumeTest, StartResumeAnswers) {
    struct Case {
        const char* what;
        std::vector<std::string> responses;
        int expectedCode;
        int64_t offset;
        const char* hash;
        std::vector<int64_t> pauses;
    };
    const std::string full =
        "<resumeinfo><crypttype>aes</crypttype><cryptsalt>s</cryptsalt><resumeoffset>400000"
        "</resumeoffset><currenthash>0123456789abcdef0123456789abcdef</currenthash><other>x"
        "</other></resumeinfo>";
    // A 403 means busy here: the client pauses 3750 ms and asks again, and after the fifth one it
    // gives up with offset 0 instead of throwing. Five attempts have four pauses between them,
    // 15000 ms together. A 500 is repeated without a pause and throws at the fifth. An empty
    // answer, or one without an offset, means offset 0; a wrong root or a negative offset is an
    // error.
    const std::vector<Case> cases = {
        {"held", {Status(200, full)}, 0, 400000, "0123456789abcdef0123456789abcdef", {}},
        {"nothing held", {Status(200, "<resumeinfo><resumeoffset>0</resumeoffset></resumeinfo>")}, 0, 0, "", {}},
        {"empty answer", {Status(200)}, 0, 0, "", {}},
        {"no offset", {Status(200, "<resumeinfo><currenthash>ab</currenthash></resumeinfo>")}, 0, 0, "ab", {}},
        {"not XML", {Status(200, "resume: 12")}, xXMLParseFailed, 0, "", {}},
        {"another root", {Status(200, "<gcstart/>")}, xMissingResumeOffset, 0, "", {}},
        {"negative offset",
         {Status(200, "<resumeinfo><resumeoffset>-5</resumeoffset></resumeinfo>")},
         xMissingResumeOffset,
         0,
         "",
         {}},
        {"busy twice",
         {Status(403, "", "\"times\": 2"), Status(200, full)},
         0,
         400000,
         "0123456789abcdef0123456789abcdef",
         {3750, 3750}},
        {"busy five times", {Status(403, "", "\"times\": 5")}, 0, 0, "", {3750, 3750, 3750, 3750}},
        {"500 then held",
         {Status(500, "", "\"times\": 4"), Status(200, full)},
         0,
         400000,
         "0123456789abcdef0123456789abcdef",
         {}},
        {"500 five times", {Status(500, "", "\"times\": 5")}, xHTTPBadResult, 0, "", {}},
        {"not found", {Status(404)}, xHTTPBadResult, 0, "", {}},
    };
    for (const Case& c : cases) {
        peer_->Reset();
        clock_->ClearSleeps();
        peer_->Script(Rule("POST", "/kelvortools/startresume", c.responses));
        ServerResumeData data;
        // A value no case expects, so a success with offset 0 proves that the call overwrote it.
        data.resumeOffset = 77;
        EXPECT_EQ(ThrownCode([&] { plus_.StartResume("mk", "docs/a b.txt", 1000000, &data); }), c.expectedCode)
            << c.what;
        if (c.expectedCode == 0) {
            EXPECT_EQ(data.resumeOffset, c.offset) << c.what;
            EXPECT_STREQ(data.currentHash.GetString(), c.hash) << c.what;
        }
        EXPECT_EQ(clock_->Sleeps(), c.pauses) << c.what;
    }
    const auto seen = Requests("/kelvortools/startresume");
    ASSERT_FALSE(seen.empty());
    // Just the last case's requests are left after the resets. This body encodes the slash as %2f
    // and the space as +, unlike the start-update body, and the file size follows on its own line.
    EXPECT_EQ(seen.back().body, "/bucket/prefix/docs%2fa+b.txt\n1000000");
}

TEST_F(ResumeTest, LocalFileShorterThanTheOffsetFailsBeforeAnyUpload) {
    struct Case {
        const char* what;
        size_t bytes;      // what the file really holds
        int64_t fileSize;  // its size as the caller gives it
    };
    // In the first case the content ends at 300000 while the client reads up to the offset of
    // 400000; in the second the stated size is already below the offset. Both fail although no
    // hash is given, so the length matters even when there is nothing to compare.
    const Case cases[] = {{"file shrank", 300000, 1000000}, {"offset beyond the size", 1000000, 300000}};
    for (const Case& c : cases) {
        ServerResumeData data;
        data.resumeOffset = 400000;
        CStr etag;
        EXPECT_EQ(Resume(data, RandomBytes(c.bytes, 61), c.fileSize, etag), xInsufficientData) << c.what;
    }
    // Not even the request that clears the server's state goes out.
    EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(ResumeTest, MismatchClearsTheServerStateFirst) {
    const std::string file = RandomBytes(1000, 62);
    ServerResumeData data;
    data.resumeOffset = 400;
    // The digest of 400 other bytes, so it cannot match the first 400 bytes of the file.
    data.currentHash = KDTestCrypto::Md5Hex(RandomBytes(400, 63)).c_str();
    CStr etag;
    EXPECT_EQ(Resume(data, file, 1000, etag), xResumeDataMismatch);
    const auto seen = peer_->Requests();
    // The one request is the clearing; no upload follows it. Without the clearing, the next
    // attempt would be offered the same unusable part again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/kelvortools/clearresumeupload");
    EXPECT_EQ(seen[0].body, "/bucket/prefix/docs%2fr.bin");
}

TEST_F(ResumeTest, RefusedClearingReplacesTheMismatch) {
    peer_->Script(Rule("POST", "/kelvortools/clearresumeupload", {Status(500, "", "\"times\": -1")}));
    ServerResumeData data;
    data.resumeOffset = 10;
    data.currentHash = "00000000000000000000000000000000";
    CStr etag;
    // The caller sees the failed clearing, not the mismatch that led to it, since the exception of
    // the clearing request comes first.
    EXPECT_EQ(Resume(data, RandomBytes(100, 64), 100, etag), xHTTPBadResult);
    EXPECT_EQ(Requests("/kelvortools/clearresumeupload").size(), 1u) << "a request whose body went out is not repeated";
    EXPECT_TRUE(Requests("/kelvortools/resumeupload2").empty());
}

TEST_F(ResumeTest, EmptyHashSkipsTheComparison) {
    const std::string file = RandomBytes(5000, 65);
    // The ETag is the digest of all 5000 bytes, not of the 2000 sent, because the client checks it
    // against the whole file.
    peer_->Script(Rule("PUT", "/kelvortools/resumeupload2",
                       {Status(200, "", "\"headers\": {\"ETag\": \"" + KDTestCrypto::Md5Hex(file) + "\"}")}));
    ServerResumeData data;
    data.resumeOffset = 3000;
    CStr etag;
    EXPECT_EQ(Resume(data, file, 5000, etag), 0);
    EXPECT_EQ(etag.GetString(), KDTestCrypto::Md5Hex(file));
    const auto seen = Requests("/kelvortools/resumeupload2");
    ASSERT_EQ(seen.size(), 1u);
    // The first four bytes give the length of everything before the file data, themselves
    // included. The body is therefore that length plus 5000 - 3000 = 2000 bytes, and the tail
    // starts right at the prefix.
    const uint32_t prefix = ReadBigEndian32(seen[0].body, 0);
    EXPECT_EQ(seen[0].bodySize, int64_t(prefix) + 2000);
    EXPECT_EQ(seen[0].body.substr(prefix), file.substr(3000));
}

// --- garbage collection ----------------------------------------------------

TEST_F(PlusServerRequestTest, GCStartAnswers) {
    struct Case {
        const char* what;
        std::string response;
        int expectedCode;
    };
    // The body decides, not the status: an HTML page parses but holds no session, while plain text
    // does not parse at all. An empty session id counts as missing.
    const std::vector<Case> cases = {
        {"HTML refusal", Status(403, "<html><body><h1>Forbidden</h1></body></html>"), xBadXML},
        {"text refusal", Status(403, "Forbidden"), xXMLParseFailed},
        {"no session id", Status(200, "<gcstart><other>1</other></gcstart>"), xBadXML},
        {"empty session id", Status(200, "<gcstart><sessionid></sessionid></gcstart>"), xBadXML},
        {"another root", Status(200, "<resumeinfo><sessionid>s</sessionid></resumeinfo>"), xBadXML},
    };
    for (const Case& c : cases) {
        peer_->Reset();
        peer_->Script(Rule("GET", "/kelvortools/gcstart", {c.response}));
        EXPECT_EQ(ThrownCode([&] { plus_.GCStart("mk", "guid"); }), c.expectedCode) << c.what;
    }
}

TEST_F(PlusServerRequestTest, GCChunkRequestsReportTheStatus) {
    struct Case {
        int status;
        bool result;
    };
    // The cases sit on both sides of the limit: 299 is still a success, 300 is not. A refusal
    // comes back as false, without an exception.
    for (const Case& c : {Case{200, true}, Case{299, true}, Case{300, false}, Case{404, false}, Case{409, false}}) {
        peer_->Reset();
        peer_->Script(Rule("POST", "/kelvortools/gcdownload", {Status(c.status)}));
        // Added to the first rule, so that both requests of this case find their answers.
        peer_->AppendScript(Rule("POST", "/kelvortools/gcupload", {Status(c.status)}));
        CStr instructions("keep 1");
        // Both start as the opposite of what is expected, so a call that threw before setting them
        // would show.
        bool down = !c.result;
        bool up = !c.result;
        EXPECT_EQ(ThrownCode([&] { down = plus_.GCDownloadAndRepackChunk("mk", "s 1", instructions, "c/1"); }), 0);
        EXPECT_EQ(ThrownCode([&] { up = plus_.GCUploadChunk("mk", "s 1", 9, "c/1"); }), 0);
        EXPECT_EQ(down, c.result) << c.status;
        EXPECT_EQ(up, c.result) << c.status;
    }
    const auto seen = Requests("/kelvortools/gcupload");
    // The resets leave the 409 case alone here, so the count also shows that a 409 is not tried
    // again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Query("sessionid"), "s 1");
    EXPECT_NE(seen[0].target.find("&sessionid=s%201"), std::string::npos) << seen[0].target;
}

TEST_F(PlusServerRequestTest, GCCompleteIgnoresTheAnswer) {
    peer_->Script(Rule("GET", "/kelvortools/gccomplete", {Status(500, "", "\"times\": -1")}));
    EXPECT_EQ(ThrownCode([&] { plus_.GCComplete("mk", "s1"); }), 0);
    // The 500 is still tried five times, but the last failure is swallowed, so the caller cannot
    // learn from this call whether the server finished.
    EXPECT_EQ(Requests("/kelvortools/gccomplete").size(), 5u);
}

// --- Orvane copies through the plus server ----------------------------------

class OrvaneCopyTest : public PlusServerRequestTest {
protected:
    void SetUp() override {
        PlusServerRequestTest::SetUp();
        ov_.SetLoginInfo("store.stand-in.test/v1/AUTH_a", "token-a", false);
        ov_.SetBucket("ovkd2-us-c", false);
        ov_.SetBucketID(5);
        // Both storage requests take their dates from the fixed clock, which makes the Date lines
        // in the body predictable.
        ov_.SetClock(clock_);  // dates from 1700000000 on
        other_.SetClock(clock_);
        other_.SetLoginInfo("other.stand-in.test/v1/AUTH_b", "token-b", false);
        other_.SetBucket("ovkd2-eu-d", false);
        ovPlus_.SetStorageRequest(&ov_);
        ovPlus_.SetLoginTicket(CStr("t"));
        ovPlus_.SetPlusServer(CStr(peer_->Host().c_str()));
    }

    // Copies "a b" to "c" and returns the code thrown, 0 for none. The counts are dropped when
    // progress is null.
    int Copy(std::vector<int>* progress = nullptr, BaseStorageRequest* source = nullptr) {
        return ThrownCode([&] {
            ovPlus_.CopyFile(
                "a b", "c", "X-Object-Meta-A: 1\r\n",
                [](int count, void* p) {
                    if (p) static_cast<std::vector<int>*>(p)->push_back(count);
                },
                progress, source);
        });
    }

    OVRequest ov_;                  // the disk's container (never contacted)
    OVRequest other_;               // a container of another account
    OVKelvorServerRequest ovPlus_;  // the client under test
};

TEST_F(OrvaneCopyTest, BodyNamesBothObjectsWithTheirTokens) {
    peer_->Script(Rule("POST", "/kelvortools/copy", {Status(200, "...")}));
    std::vector<int> progress;
    EXPECT_EQ(Copy(&progress, &other_), 0);
    ASSERT_FALSE(progress.empty());
    // The count follows the dots of the answer: three dots, so the last call reports 3.
    EXPECT_EQ(progress.back(), 3);
    const auto seen = Requests("/kelvortools/copy");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/kelvortools/copy?loginticket=t&bucketid=5&machinekey=");
    // The source comes first, then the target, each with the token of its own account. The extra
    // header belongs to the new object, so it appears in the second part alone. The date is
    // 1700000000 s written out.
    EXPECT_EQ(seen[0].body,
              "https://other.stand-in.test/v1/AUTH_b/ovkd2-eu-d/a%20b\r\n"
              "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\nX-Storage-Token: token-b\r\n"
              "Content-Type: application/octet-stream\r\n\r\n"
              "https://store.stand-in.test/v1/AUTH_a/ovkd2-us-c/c\r\n"
              "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\nX-Storage-Token: token-a\r\nX-Object-Meta-A: 1\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
}

TEST_F(OrvaneCopyTest, Answers) {
    struct Case {
        const char* what;
        std::vector<std::string> responses;
        int expectedCode;
        size_t attempts;
    };
    // A 200 is not yet a success: an X in its body marks a failed copy, which is tried up to five
    // times in all, as a 500 is. Two failures and then dots make three attempts. The X in a 403
    // has no such effect, since the status is judged first.
    const std::vector<Case> cases = {
        {"done", {Status(200, "..")}, 0, 1},
        {"created", {Status(201)}, 0, 1},
        {"failed copy every time", {Status(200, "..X", "\"times\": 5")}, xRemoteFileCopyFailed, 5},
        {"failed copy twice", {Status(200, "X", "\"times\": 2"), Status(200, "...")}, 0, 3},
        {"accepted", {Status(202)}, xHTTPBadResult, 1},
        {"busy four times", {Status(500, "", "\"times\": 4"), Status(200, ".")}, 0, 5},
        {"busy five times", {Status(500, "", "\"times\": 5")}, xHTTPBadResult, 5},
        {"refused", {Status(403, "X")}, xHTTPBadResult, 1},
    };
    for (const Case& c : cases) {
        peer_->Reset();
        peer_->Script(Rule("POST", "/kelvortools/copy", c.responses));
        EXPECT_EQ(Copy(), c.expectedCode) << c.what;
        EXPECT_EQ(Requests("/kelvortools/copy").size(), c.attempts) << c.what;
    }
    EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(OrvaneCopyTest, ProgressThatThrowsCancels) {
    peer_->Script(Rule("POST", "/kelvortools/copy", {Status(200, "....")}));
    const int code = ThrownCode([&] {
        ovPlus_.CopyFile(
            "a", "b", nullptr,
            [](int count, void*) {
                // A call with a count of 0 may pass; the first one that reports a dot cancels the
                // copy.
                if (count > 0) KD_THROW_MSG(xOperationAborted, "stop");
            },
            nullptr, nullptr);
    });
    // The callback's own exception reaches the caller unchanged and is not taken for a failed
    // copy, which would be retried.
    EXPECT_EQ(code, xOperationAborted);
    EXPECT_EQ(Requests("/kelvortools/copy").size(), 1u) << "a cancelled copy is not tried again";
}

}  // namespace

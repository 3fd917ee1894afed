// Object-store requests against a scripted stand-in: clock-skew retries,
// content verification, malformed answers and exactly what goes on the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/KServiceHooks.h"
#include "foundation/KSysLog.h"
#include "foundation/KTimeText.h"
#include "network/GS3Request.h"
#include "network/S3Request.h"
#include "network/StringBodySource.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestScript.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

const char* const kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// The MD5 of zero bytes, which is the ETag a store gives an empty object. Tests of empty uploads
// and reads answer with it so that content verification passes.
const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Needed where a rule is written as raw JSON text: the quotes inside an ETag or the line breaks of
// a raw answer would otherwise end or break the JSON string.
std::string Q(const std::string& s) { return KDTestJson::Quote(s); }

// An empty serverTime leaves the ServerTime element out altogether, so the request has to take the
// server's clock from elsewhere or give up on the correction.
std::string SkewDocument(const std::string& serverTime) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>RequestTimeTooSkewed</Code>"
        "<Message>The difference between the request time and the current time is too large.</Message>";
    if (!serverTime.empty()) doc += "<ServerTime>" + serverTime + "</ServerTime>";
    return doc + "</Error>";
}

using KDTestScript::Answer;
using KDTestScript::Rule;

// The quotes belong to the header value, so the MD5 must be wrapped before it is compared with or
// sent as an ETag.
std::string Etag(const std::string& md5) { return "\"" + md5 + "\""; }

// A listing page in the given namespace.
std::string ListingPage(const std::string& contents, bool truncated, const std::string& ns = kS3Namespace) {
    // The contents go in as they are, so they must already be well-formed XML. The namespace
    // becomes the default one of the document and so covers the inserted elements too.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"" + ns +
           "\"><Name>b</Name><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" + contents +
           "</ListBucketResult>";
}

// The key is not escaped, so it must hold no XML markup. The default ETag carries its quotes
// inside the element text. Without a size the entry is one that the listing test expects to be
// skipped.
std::string Contents(const std::string& key, const std::string& etag = "\"0123456789abcdef0123456789abcdef\"",
                     bool withSize = true) {
    return "<Contents><Key>" + key + "</Key><LastModified>2020-01-02T03:04:05.000Z</LastModified>" + "<ETag>" + etag +
           "</ETag>" + (withSize ? "<Size>12</Size>" : "") + "</Contents>";
}

struct Listed {
    FoundObjectType type;
    std::string name;
    int64_t size;
    int64_t time;
    std::string etag;
};

// Collects what a listing reports. With stopAfter at -1 the listing runs to its end; otherwise the
// value is a zero-based index, so 0 refuses the very first item.
struct ListSink {
    std::vector<Listed> items;
    int stopAfter = -1;  // return false on this item
};

bool Collect(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag, void* p) {
    auto* sink = static_cast<ListSink*>(p);
    // Stored before the decision to stop, so a refused item is still in the list. With stopAfter 0
    // the first call leaves one item, 1 <= 0 is false, and the callback returns false.
    sink->items.push_back({type, name, size, time, etag});
    return sink->stopAfter < 0 || int(sink->items.size()) <= sink->stopAfter;
}

struct ReadSink {
    std::string data;
    int calls = 0;
};

void CollectData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* sink = static_cast<ReadSink*>(context.userData);
    // Appended by length, not as a C string, so zero bytes in the body are kept.
    sink->data.append(data, size_t(length));
    ++sink->calls;
}

// Sums bytes by operation, ignoring the first argument. Totals are not reset between calls, so a
// test that makes two reads sees their sum.
struct BandwidthLog : BandwidthReporter {
    void ReportBandwidth(int, BandwidthOperationType op, int64_t bytes) override { totals[op] += bytes; }
    int64_t totals[kBandwidthOperationTypeCount] = {};
};

class S3StandInTest : public HttpPeerTest {
protected:
    void SetUp() override {
        HttpPeerTest::SetUp();
        // The endpoint is redirected before a test sends its first request. Tests that need
        // another host form or another store set the endpoint again themselves.
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, Host());
        Configure(request_);
    }

    // Shared with the tests that build a second request object, so that it signs, waits and counts
    // like request_. With true for the second SetBucket argument the bucket is part of the path,
    // which is why the rules name targets such as "/b/x".
    void Configure(S3Request& request) {
        request.SetAccessKeys("AKID", "secret");
        request.SetBucket("b", true);
        request.SetClock(clock_);
        request.SetBandwidthReporter(&bandwidth_);
    }

    // Joins the rules, each already a JSON object, into one array: two rules a and b give "[a,
    // b]", and no rules give "[]". The rules are not checked here.
    void Script(const std::vector<std::string>& rules) {
        std::string json = "[";
        for (size_t i = 0; i < rules.size(); ++i) json += (i ? ", " : "") + rules[i];
        Peer().Script(json + "]");
    }

    // The code of the KDException f throws (0: none); the exception itself in *caught.
    static int Code(const std::function<void()>& f, KDException* caught = nullptr) {
        try {
            f();
        } catch (const KDException& e) {
            // Copied because the caught object ends with this handler. If nothing is thrown,
            // *caught keeps its earlier value, so check the returned code before reading it.
            // Exceptions of other types pass through and fail the test.
            if (caught) *caught = e;
            return e.code;
        }
        return 0;
    }

    int64_t Upload(const std::string& name, const std::string& body, CStr* etag = nullptr) {
        // Lives on this stack frame and points into body, which is enough because WriteFile is
        // done with it when it returns. The false argument asks for no modification time, so no
        // HEAD follows the PUT.
        StringBodySource source(body.data(), int64_t(body.size()));
        return request_.WriteFile(name.c_str(), int64_t(body.size()), ReadStringBody, &source, false, nullptr, etag);
    }

    S3Request request_;
    // Its sleeps (the pauses the requests ask for) move it; dates start at the real time.
    const std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(Now());
    BandwidthLog bandwidth_;
};

// Skew -----------------------------------------------------------------

TEST_F(S3StandInTest, UploadRefusedForSkewRetriesWithTheServersClock) {
    const time_t serverNow = Now() + 600;
    // The first answer refuses without reading the body and closes the connection, so the retry
    // has to open a new one. The second answer carries the body's real MD5, so verification passes
    // as well.
    for (int size : {0, 2 * 1024 * 1024}) {  // empty, and large enough to wait for 100-continue
        const std::string body = KDTestCrypto::PatternBytes(0, size_t(size));
        Script({Rule("PUT", "/b/x",
                     {Answer(403, SkewDocument(TimeToISOTimeStr(serverNow).GetString()),
                             {{"Content-Type", "application/xml"}}, "\"read_body\": false, \"close\": true"),
                      Answer(200, "", {{"ETag", Etag(KDTestCrypto::Md5Hex(body))}})})});
        // The first round leaves a skew of about 600 on the shared request. Without the reset the
        // second round would start with the right date and prove nothing.
        request_.SetClockSkew(0);
        // Marks where this round's requests begin, so that those of the earlier round are not
        // counted.
        const int64_t seq = Peer().NextSeq();
        Upload("x", body);
        // Real time passes between computing serverNow and handling the refusal, hence the few
        // seconds of tolerance here and in the Date checks.
        EXPECT_NEAR(request_.GetClockSkew(), 600, 5) << size;
        const auto seen = Peer().Requests(seq);
        ASSERT_EQ(seen.size(), 2u) << size;
        EXPECT_NEAR(double(HTTPTimeToTime(seen[0].Header("Date").c_str())), double(Now()), 5);
        EXPECT_NEAR(double(HTTPTimeToTime(seen[1].Header("Date").c_str())), double(serverNow), 5);
        // The retry must deliver the whole body from its first byte, not what was left over from
        // the refused attempt. The MD5 below would show a gap or a repeated part.
        EXPECT_EQ(seen[1].bodySize, size);
        EXPECT_EQ(seen[1].bodyMd5, KDTestCrypto::Md5Hex(body));
    }
}

TEST_F(S3StandInTest, SkewRefusalWithoutServerTimeUsesTheDateHeader) {
    // A server clock behind the local one: 900 seconds in the past must give a negative
    // correction, not its absolute value.
    const std::string date = TimeToHTTPTimeStr(Now() - 900).GetString();
    Script({Rule("PUT", "/b/x",
                 {Answer(403, SkewDocument(""), {{"Date", date}}), Answer(200, "", {{"ETag", Etag(kEmptyMd5)}})})});
    request_.UploadEmptyFile("x", false);
    EXPECT_NEAR(request_.GetClockSkew(), -900, 5);
    EXPECT_EQ(Peer().Requests().size(), 2u);
}

TEST_F(S3StandInTest, SkewRefusalWithNeitherServerTimeNorDateIsNotRetried) {
    const std::string doc = SkewDocument("");
    // Written byte by byte so that the answer has exactly these headers and no Date. The length is
    // taken from the document, so the client can read the error code in full.
    const std::string raw =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(doc.size()) +
        "\r\nConnection: close\r\n\r\n" + doc;
    Script({Rule("PUT", "/b/x", {"{\"raw\": " + Q(raw) + "}"})});
    KDException e;
    EXPECT_EQ(Code([&] { request_.UploadEmptyFile("x", false); }, &e), xHTTPBadResult);
    EXPECT_EQ(e.httpStatus, 403);
    EXPECT_STREQ(e.serverCode.GetString(), "RequestTimeTooSkewed");
    EXPECT_EQ(request_.GetClockSkew(), 0) << "the clock is not set back to 1970";
    EXPECT_EQ(Peer().Requests().size(), 1u);
}

// The refusal names a usable server time, 600 seconds ahead, so what holds the retry back is the
// body already sent. The skew stays 0 as well: a refusal that is not retried does not change the
// clock.
TEST_F(S3StandInTest, RefusalAfterPartOfTheBodyIsNeverASkewRetry) {
    const std::string body = KDTestCrypto::PatternBytes(0, 65536);
    Script({Rule("PUT", "/b/x", {Answer(403, SkewDocument(TimeToISOTimeStr(Now() + 600).GetString()))})});
    EXPECT_EQ(Code([&] { Upload("x", body); }), xHTTPBadResult);
    EXPECT_EQ(request_.GetClockSkew(), 0);
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bodySize, 65536);
}

// An answer to HEAD has no body and so no error code. The request must judge by status 403 and the
// Date header: 120 seconds off still counts as a plain refusal, 121 as clock skew.
TEST_F(S3StandInTest, HeadRefusalDateThresholds) {
    const time_t now = Now();
    // Fixes the clock to the same second the offsets are computed from. With a running clock a
    // difference of 120 could turn into 119 or 121 and the boundary could not be tested exactly.
    clock_->SetWallTime(now);
    for (int offset : {120, 121}) {
        request_.SetClockSkew(0);
        Script({Rule("HEAD", "/b/x",
                     {Answer(403, "", {{"Date", TimeToHTTPTimeStr(now + offset).GetString()}}), Answer(200)})});
        const int64_t seq = Peer().NextSeq();
        if (offset == 120) {
            EXPECT_EQ(Code([&] { request_.CheckObjectExists("x"); }), xHTTPBadResult);
            EXPECT_EQ(request_.GetClockSkew(), 0);
            EXPECT_EQ(Peer().Requests(seq).size(), 1u);
        } else {
            EXPECT_TRUE(request_.CheckObjectExists("x"));
            EXPECT_EQ(request_.GetClockSkew(), 121);
            const auto seen = Peer().Requests(seq);
            ASSERT_EQ(seen.size(), 2u);
            // Dated after the pause before the retry, with the correction.
            EXPECT_EQ(HTTPTimeToTime(seen[1].Header("Date").c_str()), clock_->WallTime() + 121);
        }
    }
}

// Content verification ---------------------------------------------------

TEST_F(S3StandInTest, ReadOfAFlippedByteFailsVerification) {
    const std::string body = KDTestCrypto::PatternBytes(0, 1000);
    // Left without its closing brace so that the two answers can share it: one adds flip_byte and
    // closes it, the other closes it at once. Both announce the MD5 of the unchanged pattern, so
    // the flipped byte no longer fits the ETag.
    const std::string generated =
        "{\"body_size\": 1000, \"headers\": [[\"ETag\", " + Q(Etag(KDTestCrypto::Md5Hex(body))) + "]]";
    Script({Rule("GET", "/b/obj", {generated + ", \"flip_byte\": 10}", generated + "}"})});
    ReadSink sink;
    EXPECT_EQ(Code([&] { request_.ReadFile("obj", CollectData, nullptr, &sink, 0); }), xContentVerificationFailed);
    // A fresh sink, so that bytes from the failed read cannot mix with the good copy.
    ReadSink good;
    request_.ReadFile("obj", CollectData, nullptr, &good, 0);
    EXPECT_EQ(good.data, body);
    EXPECT_EQ(bandwidth_.totals[bwRead], 2000) << "bytes moved count, verified or not";
}

TEST_F(S3StandInTest, WriteAnsweredWithAnotherEtagFailsVerification) {
    // Thirty-two zeros have the form of an MD5, so the ETag is compared with the hash of what was
    // sent, and "abc" does not hash to it.
    Script({Rule("PUT", "/b/x", {Answer(200, "", {{"ETag", Etag(std::string(32, '0'))}})})});
    EXPECT_EQ(Code([&] { Upload("x", "abc"); }), xContentVerificationFailed);
}

// The PUT answer has no ETag to compare and no time to return. Passing true to WriteFile makes it
// ask for the time with a HEAD, whose Last-Modified is 784111777 in Unix seconds. The caller's
// etag string is left as it was.
TEST_F(S3StandInTest, MissingEtagPassesAndReturnsTheTime) {
    Script({Rule("PUT", "/b/x", {Answer(200)}),
            Rule("HEAD", "/b/x", {Answer(200, "", {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}})})});
    StringBodySource source("abc", 3);
    CStr etag = "unchanged";
    EXPECT_EQ(request_.WriteFile("x", 3, ReadStringBody, &source, true, "x-amz-meta-a: 1\r\n", &etag), 784111777);
    EXPECT_STREQ(etag.GetString(), "unchanged");
    EXPECT_EQ(bandwidth_.totals[bwWrite], 3);
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("x-amz-meta-a"), "1");
    // rfind with position 0 tests for a prefix: it gives 0 if the header starts with this text and
    // npos otherwise. The signature after it depends on the date and is not compared.
    EXPECT_EQ(seen[0].Header("Authorization").rfind("AWS AKID:", 0), 0u);
}

// Ranges -------------------------------------------------------------------

TEST_F(S3StandInTest, ReadFromAnOffset) {
    Script({Rule("GET", "/b/ten",
                 {Answer(206, "56789", {{"Content-Range", "bytes 5-9/10"}, {"ETag", Etag(std::string(32, 'f'))}})})});
    ReadSink sink;
    request_.ReadFile("ten", CollectData, nullptr, &sink, 5);  // no ETag check from an offset
    EXPECT_EQ(sink.data, "56789");
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 1u);
    // A read asks for 100 MiB at a time. From offset 5 the last byte is 5 + 104857600 - 1 =
    // 104857604, since both ends of an HTTP range are inclusive.
    EXPECT_EQ(seen[0].Header("Range"), "bytes=5-104857604");
}

// The four answers are used in order over two reads. The first read gets bytes 0-4 and learns the
// total of 10, then asks for 5-9. The second read gets 0-4 again and then an answer with no bytes,
// repeated without limit, so a client that kept asking would hang.
TEST_F(S3StandInTest, ShortRangeAnswersAreContinuedAndAnEmptyOneEndsTheRead) {
    // The hash of the joined object, not of a part. It has to match what both answers together
    // delivered.
    const std::string md5 = KDTestCrypto::Md5Hex("0123456789");
    Script({Rule("GET", "/b/ten",
                 {Answer(206, "01234", {{"Content-Range", "bytes 0-4/10"}}),
                  Answer(206, "56789", {{"Content-Range", "bytes 5-9/10"}, {"ETag", Etag(md5)}}),
                  Answer(206, "01234", {{"Content-Range", "bytes 0-4/10"}}),
                  Answer(206, "", {{"Content-Range", "bytes 5-9/10"}}, "\"times\": -1")})});
    ReadSink sink;
    request_.ReadFile("ten", CollectData, nullptr, &sink, 0);
    EXPECT_EQ(sink.data, "0123456789");
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Header("Range"), "bytes=5-9");
    // A store whose answer holds nothing of the rest must not be asked forever.
    ReadSink stuck;
    EXPECT_EQ(Code([&] { request_.ReadFile("ten", CollectData, nullptr, &stuck, 0); }), xInvalidHTTPRange);
    EXPECT_EQ(stuck.data, "01234");
    // Two requests for each of the two reads: the empty answer ended the second read at once,
    // without another attempt.
    EXPECT_EQ(Peer().Requests().size(), 4u);
}

// Both answers start at byte 0 although byte 5 was asked for: the first ignores the range with a
// 200, the second states another range in its 206. The start must be checked before data is passed
// on, or the caller would append bytes 0-9 at position 5.
TEST_F(S3StandInTest, ReadFromAnOffsetRefusesAnAnswerFromElsewhere) {
    Script({Rule("GET", "/b/ten",
                 {Answer(200, "0123456789"), Answer(206, "0123456789", {{"Content-Range", "bytes 0-9/10"}})})});
    ReadSink sink;
    EXPECT_EQ(Code([&] { request_.ReadFile("ten", CollectData, nullptr, &sink, 5); }), xInvalidHTTPRange);
    EXPECT_EQ(Code([&] { request_.ReadFile("ten", CollectData, nullptr, &sink, 5); }), xInvalidHTTPRange);
    EXPECT_TRUE(sink.data.empty()) << "no byte from the wrong place reaches the caller";
}

// A 416 can mean that the reader already has everything. The HEAD settles it: offset 10 equals the
// length 10, so the read succeeds with no data and returns the modification time, while offset 11
// lies past the end and fails.
TEST_F(S3StandInTest, ReadFromTheVeryEndIsComplete) {
    const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    Script({Rule("GET", "/b/ten", {Answer(416, "", {}, "\"times\": 2")}),
            Rule("HEAD", "/b/ten",
                 {Answer(200, "", {{"Content-Length", "10"}, {"Last-Modified", modified}}, "\"times\": 2")})});
    ReadSink sink;
    EXPECT_EQ(request_.ReadFile("ten", CollectData, nullptr, &sink, 10), 784111777);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(Code([&] { request_.ReadFile("ten", CollectData, nullptr, &sink, 11); }), xHTTPBadResult);
}

// Even bytes=0- cannot be satisfied by an object of length 0, so the 416 is expected here. The
// second request drops the range and gets a normal 200, whose ETag can be verified.
TEST_F(S3StandInTest, EmptyObjectIsReadWithoutRangeAfter416) {
    Script({Rule("GET", "/b/empty", {Answer(416), Answer(200, "", {{"ETag", Etag(kEmptyMd5)}})})});
    ReadSink sink;
    request_.ReadFile("empty", CollectData, nullptr, &sink, 0);
    EXPECT_EQ(sink.calls, 0);
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("Range"), "bytes=0-104857599");
    EXPECT_FALSE(seen[1].HasHeader("Range"));
    EXPECT_TRUE(clock_->Sleeps().empty()) << "asked again at once, not after a failed request's pause";
}

// Listings -----------------------------------------------------------------

TEST_F(S3StandInTest, ListingQueriesPagesAndNames) {
    // The part after the slash is a prefix for keys: it is added to what goes on the wire and
    // taken off the names handed to the callback, so "docs/" is sent as "p/docs/" and comes back
    // as "docs/".
    request_.SetBucket("b/p", true);
    // Rules match the path without its query. The first page is truncated, so a second request
    // must follow; its entry without a size must not reach the callback, which leaves three items
    // from both pages.
    Script({Rule("GET", "/b",
                 {Answer(200, ListingPage(Contents("p/docs/a b.txt", "\"" + std::string(32, 'a') + "\"") +
                                              Contents("p/docs/nosize", "\"x\"", false) +
                                              "<CommonPrefixes><Prefix>p/docs/sub/</Prefix></CommonPrefixes>",
                                          true)),
                  Answer(200, ListingPage(Contents("p/docs/c", std::string(32, 'c')), false))})});
    ListSink sink;
    CStr marker = "";
    // A count of 0 sets no limit, so paging goes on until a page is not truncated.
    request_.GetObjectListCB("docs/", Collect, &sink, &marker, 0, "/");
    ASSERT_EQ(sink.items.size(), 3u);
    EXPECT_EQ(sink.items[0].type, fotObject);
    EXPECT_EQ(sink.items[0].name, "docs/a b.txt");
    EXPECT_EQ(sink.items[0].size, 12);
    EXPECT_EQ(sink.items[0].time, 1577934245);
    EXPECT_EQ(sink.items[0].etag, std::string(32, 'a')) << "quotes of a 34-character ETag dropped";
    EXPECT_EQ(sink.items[1].type, fotCommonPrefix);
    EXPECT_EQ(sink.items[1].name, "docs/sub/");
    EXPECT_EQ(sink.items[1].size, 0);
    // A common prefix has no time of its own in the listing, so the current time is reported for
    // it.
    EXPECT_NEAR(double(sink.items[1].time), double(Now()), 5);
    EXPECT_EQ(sink.items[2].etag, std::string(32, 'c'));
    EXPECT_TRUE(marker.IsEmpty()) << "the last page was complete";
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/b?delimiter=%2F&prefix=p%2Fdocs%2F");
    // The page names no next marker, so its last name is used, here the common prefix rather than
    // an object. It goes out with the bucket's prefix put back and its slashes encoded.
    EXPECT_EQ(seen[1].target, "/b?delimiter=%2F&marker=p%2Fdocs%2Fsub%2F&prefix=p%2Fdocs%2F");
    EXPECT_GT(bandwidth_.totals[bwRead], 0);
}

// The page claims to be truncated however often it is fetched, so only the limit or the callback
// can end these listings. Each of the two ends within its first page, which is why two requests
// are seen in total.
TEST_F(S3StandInTest, ListingStopsAtTheCountOrTheCallbackAndHandsBackTheMarker) {
    const std::string page = ListingPage(Contents("k1") + Contents("k2"), true);
    Script({Rule("GET", "/b", {Answer(200, page, {}, "\"times\": -1")})});
    CStr marker;
    auto list = request_.GetObjectList("", &marker, 2, nullptr);
    EXPECT_EQ(list->Count(), 2);
    EXPECT_STREQ(marker.GetString(), "k2");
    ListSink sink;
    sink.stopAfter = 0;
    CStr again;
    request_.GetObjectListCB("", Collect, &sink, &again, 0, nullptr);
    EXPECT_EQ(sink.items.size(), 1u);
    // The refused item itself becomes the marker, so a listing resumed from it goes on after k1
    // and does not report k1 again.
    EXPECT_STREQ(again.GetString(), "k1");
    EXPECT_EQ(Peer().Requests().size(), 2u);
}

// The cases separate text that does not parse from XML that parses but is no valid listing. In the
// last one the page promises more but has no name to continue after, so going on would fetch the
// same page again.
TEST_F(S3StandInTest, MalformedListings) {
    struct Case {
        const char* what;
        std::string body;
        int code;
    } cases[] = {
        {"not XML", "<ListBucketResult><Contents>", xXMLParseFailed},
        {"no ListBucketResult", "<?xml version=\"1.0\"?><Error><Code>Odd</Code></Error>", xBadXML},
        {"no namespace", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", xBadXML},
        {"truncated without keys", ListingPage("", true), xBadXML},
    };
    for (const Case& c : cases) {
        Script({Rule("GET", "/b", {Answer(200, c.body)})});
        ListSink sink;
        EXPECT_EQ(Code([&] { request_.GetObjectListCB("", Collect, &sink, nullptr, 0, nullptr); }), c.code) << c.what;
    }
}

TEST_F(S3StandInTest, GoogleStorageReadsOnlyItsOwnNamespace) {
    LoopbackEndpoints::Set(KDEndpoint::GSBaseHost, Host());
    GS3Request gs;
    Configure(gs);
    const std::string googleNs = KDEndpoints::Get(KDEndpoint::GSNamespace).GetString();
    // The two pages differ in nothing but the namespace, so the refusal of the second can have no
    // other cause.
    Script({Rule("GET", "/b",
                 {Answer(200, ListingPage(Contents("a"), false, googleNs)),
                  Answer(200, ListingPage(Contents("a"), false, kS3Namespace))})});
    ListSink sink;
    gs.GetObjectListCB("", Collect, &sink, nullptr, 0, nullptr);
    ASSERT_EQ(sink.items.size(), 1u);
    EXPECT_EQ(Code([&] { gs.GetObjectListCB("", Collect, &sink, nullptr, 0, nullptr); }), xBadXML);
}

// Buckets and copies ----------------------------------------------------------

TEST_F(S3StandInTest, BucketLocation) {
    // Left open so that each answer can put its own location inside. An empty element and "US"
    // both mean the US, "EU" does not, and another root element is an error rather than a no.
    const std::string head =
        "<?xml version=\"1.0\"?>\n<LocationConstraint xmlns=\"" + std::string(kS3Namespace) + "\">";
    Script({Rule("GET", "/b",
                 {Answer(200, head + "</LocationConstraint>"), Answer(200, head + "US</LocationConstraint>"),
                  Answer(200, head + "EU</LocationConstraint>"),
                  Answer(200, "<?xml version=\"1.0\"?><Other xmlns=\"" + std::string(kS3Namespace) + "\"/>")})});
    EXPECT_TRUE(request_.IsBucketUS("b/prefix"));
    EXPECT_TRUE(request_.IsBucketUS("b"));
    EXPECT_FALSE(request_.IsBucketUS("b"));
    EXPECT_EQ(Code([&] { request_.IsBucketUS("b"); }), xBadXML);
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 4u);
    // The query goes to the bucket itself: "b/prefix" is cut down to its bucket name.
    EXPECT_EQ(seen[0].target, "/b?location");
}

// Without a location the bucket is in the path and the PUT has no body. In the later calls the
// bucket name moves into the Host header, so the target is just "/", which the second rule
// answers.
TEST_F(S3StandInTest, CreateBucketStyleAndBody) {
    Script({Rule("PUT", "/b", {Answer(200)}), Rule("PUT", "/",
                                                   {Answer(409, "<Error><Code>BucketAlreadyOwnedByYou</Code></Error>"),
                                                    Answer(409, "<Error><Code>BucketAlreadyExists</Code></Error>")})});
    request_.CreateAndSetBucket("b", nullptr);
    EXPECT_TRUE(request_.IsPathStyle());
    LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, "s3." + Host());
    // The answer is a 409, but its code says the bucket already belongs to this account, so the
    // call succeeds. The status alone cannot decide this, as the next call gets the same 409 with
    // another code and must fail.
    request_.CreateAndSetBucket("b", "EU");
    EXPECT_FALSE(request_.IsPathStyle());
    // Another account's bucket is refused; the location text is escaped.
    EXPECT_EQ(Code([&] { request_.CreateAndSetBucket("b", "E<U&"); }), xHTTPBadResult);
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].bodySize, 0);
    EXPECT_EQ(seen[1].Header("Host"), "b.s3." + Host());
    EXPECT_EQ(seen[1].body,
              "<CreateBucketConfiguration><LocationConstraint>EU</LocationConstraint></CreateBucketConfiguration>");
    EXPECT_EQ(seen[2].body,
              "<CreateBucketConfiguration><LocationConstraint>E&lt;U&amp;</LocationConstraint>"
              "</CreateBucketConfiguration>");
}

// The order of the rules follows the calls: list the buckets, ask for the location, list the
// objects, delete them, delete the bucket. The first rule for GET "/b" is used up by the location
// query, so the second serves the listing.
TEST_F(S3StandInTest, BucketDeletionRetriesEachObject) {
    const std::string list = "<?xml version=\"1.0\"?>\n<ListAllMyBucketsResult xmlns=\"" + std::string(kS3Namespace) +
                             "\"><Buckets><Bucket><Name>b</Name></Bucket><Bucket><Name></Name></Bucket></Buckets>"
                             "</ListAllMyBucketsResult>";
    const std::string location = "<LocationConstraint xmlns=\"" + std::string(kS3Namespace) + "\"/>";
    const std::string denied = "<Error><Code>AccessDenied</Code></Error>";
    Script({Rule("GET", "/", {Answer(200, list, {}, "\"times\": 2")}), Rule("GET", "/b", {Answer(200, location)}),
            Rule("GET", "/b", {Answer(200, ListingPage(Contents("obj"), false))}),
            Rule("DELETE", "/b/obj", {Answer(403, denied, {}, "\"times\": 2"), Answer(204)}),
            Rule("DELETE", "/b", {Answer(204)})});
    request_.DeleteBucketAndContents("b");
    // The object is denied twice before the 204, and the pause grows from 1000 to 2000
    // milliseconds. The fake clock records the pauses, so the test does not wait for them.
    EXPECT_EQ(clock_->Sleeps(), (std::vector<int64_t>{1000, 2000}));
    const auto seen = Peer().Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "DELETE");
    EXPECT_EQ(seen.back().target, "/b");
    const int64_t seq = Peer().NextSeq();
    request_.DeleteBucketAndContents("other");  // not in the account: nothing happens
    // The one request is the list of buckets; finding no match there, the call must not go on to
    // send a DELETE.
    EXPECT_EQ(Peer().Requests(seq).size(), 1u);
}

// A copy can report failure in the body of a 200, so the document has to be read before the copy
// counts as done. An error document keeps its server code in the exception, while text that is not
// XML fails as a parse error.
TEST_F(S3StandInTest, CopyHeadersAndAnErrorInsideA200) {
    const std::string ok = "<?xml version=\"1.0\"?>\n<CopyObjectResult xmlns=\"" + std::string(kS3Namespace) +
                           "\"><ETag>\"x\"</ETag></CopyObjectResult>";
    Script({Rule("PUT", "/b/dst",
                 {Answer(200, ok), Answer(200, "<Error><Code>InternalError</Code></Error>"), Answer(200, "not xml")})});
    S3Request source;
    Configure(source);
    source.SetBucket("src/p", false);
    // The source object supplies bucket and prefix for the copy source, giving "/src/p/a%20b".
    // With null in its place the request's own bucket is used, as in the later calls, giving
    // "/b/a".
    request_.CopyFile("a b", "dst", "x-amz-meta-mode: 644\r\n", nullptr, nullptr, &source);
    KDException e;
    EXPECT_EQ(Code([&] { request_.CopyFile("a", "dst", nullptr, nullptr, nullptr, nullptr); }, &e), xHTTPBadResult);
    EXPECT_STREQ(e.serverCode.GetString(), "InternalError");
    EXPECT_EQ(Code([&] { request_.CopyFile("a", "dst", nullptr, nullptr, nullptr, nullptr); }), xXMLParseFailed);
    const auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Header("x-amz-copy-source"), "/src/p/a%20b");
    // Without this directive S3 keeps the metadata of the source object and ignores the headers
    // sent with the copy, so it must go along when new ones are given.
    EXPECT_EQ(seen[0].Header("x-amz-metadata-directive"), "REPLACE");
    EXPECT_EQ(seen[0].Header("x-amz-meta-mode"), "644");
    EXPECT_EQ(seen[0].bodySize, 0);
    EXPECT_EQ(seen[1].Header("x-amz-copy-source"), "/b/a");
}

// One 404 for each of the four calls, which report it differently: -1 with the size set to 0, an
// empty ETag, false, and for the headers an exception.
TEST_F(S3StandInTest, HeadQueriesOfAMissingObject) {
    Script({Rule("HEAD", "/b/gone", {Answer(404, "", {}, "\"times\": 4")})});
    int64_t size = 99;
    EXPECT_EQ(request_.GetLastModifiedTime("gone", &size, nullptr), -1);
    EXPECT_EQ(size, 0);
    int64_t time = 5;
    EXPECT_TRUE(request_.GetObjectEtag("gone", &time).IsEmpty());
    EXPECT_FALSE(request_.CheckObjectExists("gone"));
    EXPECT_EQ(Code([&] { request_.GetFileHeaders("gone"); }), xHTTPBadResult);
}

}  // namespace

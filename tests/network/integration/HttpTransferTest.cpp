// Requests that succeed: bodies both ways with their digests, compression,
// lengths, callbacks, keep-alive; and the failures a caller's side causes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "network/StringBodySource.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Sends bodies both ways between the client and the peer and checks lengths, digests and callbacks
// against what the peer recorded. Hex turns the raw digests of the result into text for comparison
// with KDTestCrypto and the peer. The callbacks below get their state through the untyped user
// pointer: a Sink gathers received data, while DryingSource and SlowSource wrap a StringBodySource
// to make an upload end early or take time. The pointer passed must match the type its callback
// casts to.
std::string Hex(const unsigned char* digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < KelvorHTTPResult::DigestLength; ++i) {
        // The high half comes first: byte 0x3c gives digits[3] and digits[12], hence "3c".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// What a data/headers callback pair saw.
struct Sink {
    std::string data;
    // -2 marks a length no callback has set yet, distinct from a real 0 and from the -1 that Put
    // takes as unknown.
    int64_t contentLength = -2;
    int64_t totalLength = -2;
    int headersStatus = 0;
    int64_t headersTotal = -2;
    int headersCalls = 0;
    // Negative switches the throwing off. The limit is compared with the total gathered so far,
    // not with one block.
    int throwAfter = -1;  // bytes after which the data callback throws
};

void CollectData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* sink = static_cast<Sink*>(context.userData);
    // Blocks come with a length and may contain zero bytes, so the length decides, not a
    // terminator. The block is stored before the limit is checked, so the one that crosses the
    // limit is kept as well.
    sink->data.append(data, size_t(length));
    sink->contentLength = context.contentLength;
    sink->totalLength = context.totalLength;
    // The comparison is strict: with throwAfter at 1000, exactly 1000 bytes pass and 1001 throw.
    if (sink->throwAfter >= 0 && int64_t(sink->data.size()) > sink->throwAfter)
        KD_THROW_MSG(xFileWriteFailed, "sink full");
}

void CollectHeaders(int status, int64_t totalLength, CStr, void* userData) {
    auto* sink = static_cast<Sink*>(userData);
    sink->headersStatus = status;
    sink->headersTotal = totalLength;
    // Counted so that a test can tell one call from several; the other fields just hold the last
    // call's values.
    ++sink->headersCalls;
}

// A body source that runs dry after `limit` bytes of `body`.
struct DryingSource {
    // Its total and remaining fields are the sole record of progress; ReadUntilDry keeps no
    // counter of its own.
    StringBodySource source;
    int64_t limit;
};

bool ReadUntilDry(char* buffer, int* got, int max, void* p) {
    auto* s = static_cast<DryingSource*>(p);
    // total - remaining is what has been handed out. With a limit of 100000, a total of 500000 and
    // 420000 remaining, 80000 are gone and 20000 may still follow.
    const int64_t left = s->limit - (s->source.total - s->source.remaining);
    // Returning false reports a failed read, unlike true with 0 bytes, which is an orderly end.
    if (left <= 0) return false;
    // Never past the limit, whatever block size the transfer asks for.
    return ReadStringBody(buffer, got, int(std::min<int64_t>(max, left)), &s->source);
}

// A body source whose every read takes readMs of the client's clock.
struct SlowSource {
    StringBodySource source;
    // Held by reference, so the clock has to outlive the source.
    KDFakeClock& clock;
    int64_t readMs;
};

bool ReadSlowly(char* buffer, int* got, int max, void* p) {
    auto* s = static_cast<SlowSource*>(p);
    // The clock moves before the bytes are handed over, so the time falls within the read as the
    // client measures it. In Advance mode no real time is spent.
    s->clock.SleepMs(s->readMs);
    return ReadStringBody(buffer, got, max, &s->source);
}

using HttpTransferTest = HttpPeerTest;

TEST_F(HttpTransferTest, GetKeepsTheBodyAndItsDigest) {
    Get("/bytes/300000");
    EXPECT_EQ(result_.status, 200);
    const std::string expected = KDTestCrypto::PatternBytes(0, 300000);
    // Asserted first, so that a short body stops the test here instead of printing two huge
    // strings.
    ASSERT_EQ(result_.body.GetLength(), expected.size());
    EXPECT_EQ(std::string(result_.body.GetString(), result_.body.GetLength()), expected);
    EXPECT_EQ(Hex(result_.md5Received), KDTestCrypto::Md5Hex(expected));
    EXPECT_EQ(result_.bytesReceived, 0) << "bytes kept in the body are not counted";
    EXPECT_TRUE(result_.headers.StartsWith("HTTP/1.1 200"));
    EXPECT_FALSE(result_.headers.EndsWith("\r\n\r\n")) << "the closing empty line is not kept";
    EXPECT_TRUE(result_.headers.ContainsNoCase("Content-Length: 300000\r\n"));
    auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("User-Agent"), http_.GetUserAgent().GetString());
}

// An HTTP error is an answer like any other: status and body stay readable in the result, and the
// caller asks IsSuccess. Exceptions are left for requests that fail to complete.
TEST_F(HttpTransferTest, ErrorStatusesAreReturnedNotThrown) {
    Peer().Script(
        R"({"path": "/missing", "responses": [{"status": 404, "body": "<Error><Code>NoSuchKey</Code></Error>"}]})");
    Get("/missing");
    EXPECT_EQ(result_.status, 404);
    EXPECT_FALSE(result_.IsSuccess());
    EXPECT_STREQ(result_.body.GetString(), "<Error><Code>NoSuchKey</Code></Error>");
}

TEST_F(HttpTransferTest, PutSendsTheWholeBodyAndBothDigestsMatchThePeer) {
    const std::string body = KDTestCrypto::PatternBytes(3, 1500000);
    StringBodySource source(body.data(), int64_t(body.size()));
    http_.Put(result_, true, Host().c_str(), "/echo", "Content-Type: application/octet-stream\r\n",
              int64_t(body.size()), ReadStringBody, &source, 0, 20);
    ASSERT_EQ(result_.status, 200);
    EXPECT_EQ(result_.bytesSent, int64_t(body.size()));
    EXPECT_EQ(Hex(result_.md5Sent), KDTestCrypto::Md5Hex(body));
    EXPECT_EQ(Hex(result_.md5Received), KDTestCrypto::Md5Hex(body)) << "the echo comes back";
    auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    // The peer computes its digest from the bytes that arrived, so this ties the client's own
    // figure to the wire.
    EXPECT_EQ(seen[0].bodyMd5, Hex(result_.md5Sent));
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/octet-stream");
}

TEST_F(HttpTransferTest, CompressedUploadsDecodeAtThePeer) {
    struct Case {
        std::string body;
        int64_t length;  // as given to Put; -1 unknown
    };
    // One repeated character shrinks to almost nothing, which is what allows the tight size bound
    // at the end of the loop.
    const std::string text(200000, 'k');
    const Case cases[] = {
        {text, int64_t(text.size())},
        {KDTestCrypto::PatternBytes(0, 100000), -1},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The record would otherwise grow with each case, and the checks below rely on exactly one
        // entry at index 0.
        Peer().ClearRequests();
        StringBodySource source(c.body.data(), int64_t(c.body.size()));
        // With an unknown length the source ends by giving 0 bytes.
        auto read = [](char* buffer, int* got, int max, void* p) {
            auto* s = static_cast<StringBodySource*>(p);
            *got = 0;
            // An empty source returns true with *got at 0, which ends the body properly. Otherwise
            // ReadStringBody decides both the count and the result.
            return s->remaining == 0 || ReadStringBody(buffer, got, max, s);
        };
        http_.Put(result_, true, Host().c_str(), "/echo", nullptr, c.length, read, &source, 0, 20, true);
        ASSERT_EQ(result_.status, 200);
        // Counts the bytes taken from the source, not the smaller number sent after compression.
        EXPECT_EQ(result_.bytesSent, int64_t(c.body.size()));
        EXPECT_EQ(Hex(result_.md5Sent), KDTestCrypto::Md5Hex(c.body)) << "digest of the uncompressed bytes";
        auto seen = Peer().Requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Header("Content-Encoding"), "deflate");
        EXPECT_EQ(seen[0].decodedBodySize, int64_t(c.body.size()));
        EXPECT_EQ(seen[0].decodedBodyMd5, KDTestCrypto::Md5Hex(c.body));
        // The size is checked for the repetitive text alone; the pattern and the empty body
        // promise no such gain.
        if (c.body == text) {
            EXPECT_LT(seen[0].bodySize, 2000) << "compressed on the wire";
        }
    }
}

TEST_F(HttpTransferTest, PostShapesSendTheirBodies) {
    const std::string text = "name=value&other=1";
    http_.PostString(result_, true, Host().c_str(), "/echo", nullptr, CStr(text.c_str()), 20);
    EXPECT_STREQ(result_.body.GetString(), text.c_str());

    // The two numbers are a start and an end, not a start and a length: characters 5 up to but
    // excluding 10 of the text are "value". Ten characters from 5 would be "value&othe".
    http_.PostString(result_, true, Host().c_str(), "/echo", nullptr, text.c_str(), 5, 10, 20);
    EXPECT_STREQ(result_.body.GetString(), "value");

    Sink sink;
    http_.PostString(result_, true, Host().c_str(), "/echo", nullptr, CStr(text.c_str()), CollectData, CollectHeaders,
                     &sink, 20);
    EXPECT_EQ(sink.data, text);
    // With a data callback the bytes go to the sink and are counted here, while the result's body
    // stays empty. Without one it is the reverse.
    EXPECT_EQ(result_.bytesReceived, int64_t(text.size()));
    EXPECT_TRUE(result_.body.IsEmpty());

    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string fileBody = KDTestCrypto::PatternBytes(9, 70000);
    fwrite(fileBody.data(), 1, fileBody.size(), file);  // left at its end: PostFile starts over
    http_.PostFile(result_, true, Host().c_str(), "/echo", nullptr, file, 20);
    fclose(file);
    // /echo sends the file back, so the digest of the answer covers the upload as well.
    EXPECT_EQ(Hex(result_.md5Received), KDTestCrypto::Md5Hex(fileBody));

    auto seen = Peer().Requests();
    // The four posts in the order sent: the whole string, the part, the callback form and the
    // file, so index 3 is the file.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen) EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(seen[0].Header("Expect"), "100-continue");
    EXPECT_EQ(seen[3].bodySize, int64_t(fileBody.size()));
}

TEST_F(HttpTransferTest, HeadAndDeleteSendTheirVerbs) {
    // The answer announces 5000 bytes, but a HEAD answer carries none. The client must not wait
    // for them, and the body has to stay empty.
    Peer().Script(R"({"method": "HEAD", "path": "/bytes/5000", "responses": [{"body_size": 5000}]})");
    http_.Head(result_, true, Host().c_str(), "/bytes/5000", nullptr);
    EXPECT_EQ(result_.status, 200);
    EXPECT_TRUE(result_.body.IsEmpty());
    Peer().Script(R"({"method": "DELETE", "path": "/obj", "responses": [{"status": 204}]})");
    http_.Delete(result_, true, Host().c_str(), "/obj", nullptr);
    EXPECT_EQ(result_.status, 204);
    auto seen = Peer().Requests();
    // Setting a new script does not clear the record, so the HEAD is still there in front of the
    // DELETE.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[1].method, "DELETE");
}

TEST_F(HttpTransferTest, StreamHandsTheBodyOverWithRangeLengths) {
    // Content-Range "bytes 0-99/5000" describes a part of 100 bytes out of 5000. The callbacks
    // must report the part as contentLength and the whole as totalLength.
    Peer().Script(R"({"path": "/ranged", "responses": [{"status": 206, "body_size": 100,
        "headers": {"Content-Range": "bytes 0-99/5000"}}]})");
    Sink sink;
    http_.Stream(result_, true, Host().c_str(), "/ranged", nullptr, 0, CollectData, CollectHeaders, &sink, nullptr,
                 nullptr, 20);
    EXPECT_EQ(result_.status, 206);
    EXPECT_EQ(sink.data, KDTestCrypto::PatternBytes(0, 100));
    EXPECT_EQ(sink.contentLength, 100);
    EXPECT_EQ(sink.totalLength, 5000);
    EXPECT_EQ(sink.headersCalls, 1);
    EXPECT_EQ(sink.headersStatus, 206);
    EXPECT_EQ(sink.headersTotal, 5000);
    EXPECT_EQ(result_.bytesReceived, 100);
    EXPECT_EQ(Hex(result_.md5Received), KDTestCrypto::Md5Hex(sink.data));

    // The rule applies to a request whose Range is exactly "bytes=400-", so a client that ignored
    // the start offset would not get this answer. Bytes 400 to 999 are 600 of 1000.
    Peer().Script(R"({"path": "/resume", "headers": {"Range": "^bytes=400-$"}, "responses": [{"status": 206,
        "body_size": 600, "headers": {"Content-Range": "bytes 400-999/1000"}}]})");
    Sink resumed;
    http_.Stream(result_, true, Host().c_str(), "/resume", nullptr, 400, CollectData, nullptr, &resumed, nullptr,
                 nullptr, 20);
    EXPECT_EQ(result_.status, 206);
    EXPECT_EQ(resumed.totalLength, 1000);
    auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Header("Range"), "bytes=400-");
}

TEST_F(HttpTransferTest, AnErrorAnswerOfAStreamStaysInTheBody) {
    Peer().Script(R"({"path": "/denied", "responses": [{"status": 403, "body": "denied"}]})");
    Sink sink;
    http_.Stream(result_, true, Host().c_str(), "/denied", nullptr, 0, CollectData, CollectHeaders, &sink, nullptr,
                 nullptr, 20);
    EXPECT_EQ(result_.status, 403);
    // The data callback sees nothing of an error answer, so a caller that writes a file does not
    // store the error text in it. The text is in the body instead.
    EXPECT_TRUE(sink.data.empty());
    EXPECT_STREQ(result_.body.GetString(), "denied");
}

TEST_F(HttpTransferTest, CallbackFailuresAbortAndAreRethrown) {
    Sink sink;
    // Low enough for the sink to throw early in the 2000000 bytes, so the size check below can
    // show that the transfer stopped.
    sink.throwAfter = 1000;
    std::string message;
    EXPECT_EQ(ThrownCode(
                  [&] {
                      http_.Stream(result_, true, Host().c_str(), "/bytes/2000000", nullptr, 0, CollectData, nullptr,
                                   &sink, nullptr, nullptr, 20);
                  },
                  &message),
              xFileWriteFailed);
    // Code and message both survive the trip through the transfer library, so the caller sees its
    // own exception and not a general transfer error.
    EXPECT_EQ(message, "sink full");
    EXPECT_LT(sink.data.size(), 2000000u);

    // The sink still holds more than 1000 bytes from the first request, so the next block to reach
    // it would throw xFileWriteFailed. Getting xOperationAborted therefore means that the cancel
    // callback was heard first.
    auto cancel = [](void*) { KD_THROW_MSG(xOperationAborted, "stop"); };
    EXPECT_EQ(ThrownCode([&] {
                  http_.Stream(result_, true, Host().c_str(), "/bytes/2000000", nullptr, 0, CollectData, nullptr, &sink,
                               cancel, nullptr, 20);
              }),
              xOperationAborted);
}

TEST_F(HttpTransferTest, ABodySourceThatRunsDryIsInsufficientData) {
    const std::string body = KDTestCrypto::PatternBytes(0, 500000);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        // Put is promised 500000 bytes, but the source stops at 100000. Both passes must end in
        // the same error, whether the bytes are sent as they are or compressed first.
        DryingSource source{StringBodySource(body.data(), int64_t(body.size())), 100000};
        EXPECT_EQ(ThrownCode([&] {
                      http_.Put(result_, true, Host().c_str(), "/echo", nullptr, int64_t(body.size()), ReadUntilDry,
                                &source, 0, 20, compress);
                  }),
                  xInsufficientData);
    }
}

TEST_F(HttpTransferTest, AnAnswerBeforeTheBodyIsSentIsASendCutoff) {
    // Large, so that the answer can arrive while much of the body is still unsent.
    const std::string body = KDTestCrypto::PatternBytes(0, 4000000);
    const struct {
        const char* script;
        bool expectContinue;
        const char* message;
    } cases[] = {
        // Refused at the "Expect: 100-continue": nothing of the body goes out.
        {R"({"path": "/early", "responses": [{"status": 200, "read_body": false}]})", true,
         "Got headers with remaining data"},
        // Answered while the body streams in: the next read sees the status.
        {R"({"path": "/early", "responses": [{"status": 200, "read_body": "after"}]})", false,
         "Got headers while sending data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Peer().Script(c.script);
        // Chooses which of the two cut-offs occurs: waiting for permission before the body, or
        // sending it at once.
        http_.useExpectContinue = c.expectContinue;
        StringBodySource source(body.data(), int64_t(body.size()));
        std::string message;
        EXPECT_EQ(ThrownCode(
                      [&] {
                          http_.Put(result_, true, Host().c_str(), "/early", nullptr, int64_t(body.size()),
                                    ReadStringBody, &source, 0, 20);
                      },
                      &message),
                  xSendCutoff);
        // rfind with position 0 tests for a prefix, since timing figures that vary may follow the
        // fixed words.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        // The early answer is kept in the result although the call throws, so a caller can still
        // see what the server said.
        EXPECT_EQ(result_.status, 200);
        EXPECT_LT(result_.bytesSent, int64_t(body.size()));
    }
}

// The figures of the cut-off message come from the client's clock: each read
// took 3 s of it, and no time passed since the last one.
TEST_F(HttpTransferTest, TheSendCutoffTimesTheBodyReadsOnTheClientsClock) {
    const std::string body = KDTestCrypto::PatternBytes(0, 4000000);
    // Shared between the client and the slow source, so the time that reads take is visible to the
    // client's own timing.
    auto clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    http_.SetClock(clock);
    // With the wait for permission, no body would be read before the answer and there would be no
    // read time to report.
    http_.useExpectContinue = false;
    // The answer waits a real second, so the client has read some of the body by then even on a busy machine.
    Peer().Script(R"({"path": "/early", "responses": [{"status": 200, "read_body": "after", "delay": 1}]})");
    SlowSource source{StringBodySource(body.data(), int64_t(body.size())), *clock, 3000};
    std::string message;
    EXPECT_EQ(ThrownCode(
                  [&] {
                      http_.Put(result_, true, Host().c_str(), "/early", nullptr, int64_t(body.size()), ReadSlowly,
                                &source, 0, 20);
                  },
                  &message),
              xSendCutoff);
    // The 3000 ms of a read appear as 3 and the time since the last read as 0. The match ends at
    // the bracket, because how much was sent by then varies.
    EXPECT_EQ(message.rfind("Got headers while sending data (0 ST / 3 GD [", 0), 0u) << message;
}

TEST_F(HttpTransferTest, KeepAliveReusesOneConnection) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        http_.SetKeepAlive(keep);
        // Marks where this pass begins, so that the second pass does not count the requests of the
        // first.
        const int64_t mark = Peer().NextSeq();
        for (int i = 0; i < 3; ++i) {
            Get("/bytes/100");
            ASSERT_EQ(result_.status, 200);
        }
        auto seen = Peer().Requests(mark);
        ASSERT_EQ(seen.size(), 3u);
        // First and third request are compared, so the one connection has to last through all
        // three. Without keep-alive the two must differ.
        EXPECT_EQ(seen[0].connection == seen[2].connection, keep);
    }
}

TEST_F(HttpTransferTest, AnswerWithoutLengthIntoMemoryIsCapped) {
    // With no length announced, the client cannot refuse the answer in advance and has to notice
    // the excess while the data arrives.
    Peer().Script(R"({"path": "/endless", "responses": [{"body_size": 400000000, "content_length": null}]})");
    http_.SetMaxStringBody(1 << 20);
    std::string message;
    EXPECT_EQ(ThrownCode([&] { Get("/endless"); }, &message), xBufferOverflow);
    // The message names the limit in force: 1 << 20 is 1048576.
    EXPECT_NE(message.find("1048576"), std::string::npos) << message;
    EXPECT_LE(result_.body.GetLength(), 1u << 20);

    // The same client is used again after the overflow, which shows that the failure leaves it
    // usable and that a missing length alone is no error.
    http_.SetMaxStringBody(KelvorHTTP::DefaultMaxStringBody);
    Peer().Script(R"({"path": "/small", "responses": [{"body_size": 300000, "content_length": null}]})");
    Get("/small");
    EXPECT_EQ(result_.body.GetLength(), 300000u);
}

}  // namespace

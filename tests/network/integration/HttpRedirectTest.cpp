// Redirects: followed only to HTTPS, at most five hops, and credentials
// never travel to another host.
#include <gtest/gtest.h>

#include <string>

#include "network/StringBodySource.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"

namespace {

using HttpRedirectTest = HttpPeerTest;

// Drives the client along scripted redirects and reads the peer's record to see what each hop
// carried. These headers go out with the first request: three are credentials, which must stay on
// the original host, and X-Keep is an ordinary one that may go anywhere. The tests script the
// hops, send one request, then compare the recorded requests by index, in the order they arrived.
// Refused redirects show up as xHTTPRequestFailed together with a request count that stops short.
const char* kCredentials =
    "Authorization: AWS key:signature\r\nX-Auth-Token: t1\r\nX-Storage-Token: t2\r\nX-Keep: kept\r\n";

TEST_F(HttpRedirectTest, SameHostKeepsHeadersAndOnlyTheFinalHeadersRemain) {
    // The chain mixes both forms of target, a bare path to /b and a full address to /c, and both
    // must count as the same host.
    Peer().Script(R"([
        {"path": "/a", "responses": [{"status": 307, "redirect": "/b", "headers": {"X-Hop": "1"}}]},
        {"path": "/b", "responses": [{"status": 301, "redirect": "{base}/c"}]},
        {"path": "/c", "responses": [{"body": "done", "headers": {"X-Final": "yes"}}]}
    ])");
    http_.Get(result_, true, Host().c_str(), "/a", kCredentials, 20);
    EXPECT_EQ(result_.status, 200);
    EXPECT_STREQ(result_.body.GetString(), "done");
    EXPECT_TRUE(result_.headers.Contains("X-Final: yes"));
    EXPECT_FALSE(result_.headers.Contains("X-Hop")) << result_.headers.GetString();
    // The header block has to begin with the last answer's status line, so nothing of the two
    // earlier hops may stand in front of it.
    EXPECT_EQ(result_.headers.Find("HTTP/1.1"), 0);
    auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.Header("Authorization"), "AWS key:signature");
        EXPECT_EQ(r.Header("X-Auth-Token"), "t1");
    }
}

TEST_F(HttpRedirectTest, AnotherHostGetsNoCredentials) {
    // 127.0.0.1 names the same stand-in under another host name.
    Peer().Script(R"({"path": "/a", "responses": [{"status": 307, "redirect": "https://127.0.0.1:{port}/b"}]})");
    // Appended, because the rule for /a must still be there when the request starts.
    Peer().AppendScript(R"({"path": "/b", "responses": [{"body": "there"}]})");
    http_.Get(result_, true, Host().c_str(), "/a", kCredentials, 20);
    EXPECT_STREQ(result_.body.GetString(), "there");
    auto seen = Peer().Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("X-Storage-Token"), "t2");
    for (const char* secret : {"Authorization", "X-Auth-Token", "X-Storage-Token"})
        EXPECT_FALSE(seen[1].HasHeader(secret)) << secret;
    // Changing the host strips the credentials alone; a client that dropped the whole header block
    // would fail here.
    EXPECT_EQ(seen[1].Header("X-Keep"), "kept");
}

TEST_F(HttpRedirectTest, A307ResendsTheBodyAndA303TurnsIntoGet) {
    Peer().Script(R"([
        {"path": "/put", "responses": [{"status": 307, "redirect": "/echo"}]},
        {"path": "/post", "responses": [{"status": 303, "redirect": "/bytes/10"}]}
    ])");
    const std::string body = KDTestCrypto::PatternBytes(1, 50000);
    http_.useExpectContinue = false;  // the body goes out before the redirect arrives
    StringBodySource source(body.data(), int64_t(body.size()));
    // The source is passed twice, once for the read callback and once for the rewind callback,
    // which lets the client start the body over for the second hop.
    http_.Post(result_, true, Host().c_str(), "/put", nullptr, int64_t(body.size()), ReadStringBody, &source,
               RewindStringBody, &source, 20);
    EXPECT_EQ(result_.status, 200);
    EXPECT_EQ(std::string(result_.body.GetString(), result_.body.GetLength()), body);
    // The body went out twice, yet the count covers one pass: 50000, not 100000.
    EXPECT_EQ(result_.bytesSent, int64_t(body.size()));

    http_.PostString(result_, true, Host().c_str(), "/post", nullptr, CStr("x=1"), 20);
    EXPECT_EQ(result_.status, 200);
    EXPECT_EQ(result_.body.GetLength(), 10u);
    auto seen = Peer().Requests();
    // Two requests with one redirect each make four entries: /put, /echo, /post, /bytes/10. Hence
    // index 1 is the resent POST and index 3 the GET that the 303 became.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].bodyMd5, KDTestCrypto::Md5Hex(body));
    EXPECT_EQ(seen[3].method, "GET");
}

TEST_F(HttpRedirectTest, PlainHttpTargetsAndLoopsAreRefused) {
    KDTestPeerOptions plainOptions;
    plainOptions.plain = true;
    // A real plain server stands at the target, so its empty record shows that the refusal came
    // before any request was sent there.
    KDTestPeer plain("scripted", plainOptions);
    Peer().Script(R"({"path": "/down", "responses": [{"status": 302, "redirect": ")" + plain.BaseUrl() +
                  R"(/bytes/10"}]})");
    Peer().AppendScript(R"({"path": "/loop", "responses": [{"status": 302, "redirect": "/loop", "times": -1}]})");
    std::string message;
    EXPECT_EQ(ThrownCode([&] { Get("/down"); }, &message), xHTTPRequestFailed);
    EXPECT_NE(message.find("refused"), std::string::npos) << message;
    EXPECT_TRUE(plain.Requests(0, 0.2).empty());

    // Taken before the loop starts, so that the requests of the /down part are left out of the
    // count.
    const int64_t mark = Peer().NextSeq();
    EXPECT_EQ(ThrownCode([&] { Get("/loop"); }, &message), xHTTPRequestFailed);
    // The first request is not a redirect, so the total is one more than the number of hops
    // allowed.
    EXPECT_EQ(Peer().Requests(mark).size(), size_t(1 + KelvorHTTP::MaxRedirects));
}

TEST_F(HttpRedirectTest, ABodyThatCannotBeRewoundIsNotSentTwice) {
    Peer().Script(R"({"path": "/put", "responses": [{"status": 307, "redirect": "/echo"}]})");
    const std::string body(30000, 'b');
    http_.useExpectContinue = false;
    StringBodySource source(body.data(), int64_t(body.size()));
    // Put gets a read callback but no rewind callback. A 307 demands the same body again, which
    // the client cannot supply, so it has to fail instead of sending an empty or partial one.
    EXPECT_EQ(ThrownCode([&] {
                  http_.Put(result_, true, Host().c_str(), "/put", nullptr, int64_t(body.size()), ReadStringBody,
                            &source, 0, 20);
              }),
              xHTTPRequestFailed);
    EXPECT_EQ(Peer().Requests().size(), 1u);
}

}  // namespace

// TLS listeners served to independent clients: curl, Python's http.client and
// the tests' own client, all verifying against the test CA.
#include <gtest/gtest.h>

#include <string>

#include "tests/httpd/DAVTestSupport.h"
#include "tests/support/KDTestEnv.h"
#include "tests/support/KDTestHttpClient.h"
#include "tests/support/KDTestProcess.h"

namespace {

// Gives each test its own TLS server on a fresh loopback port. The context is built before Start,
// which hands the raw pointer to the listener, and the fixture keeps ownership throughout.
class DAVTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = MakeServerTlsContext();
        port = server.Start(ctx.get());
    }
    std::shared_ptr<SSL_CTX> ctx;  // outlives the server (declared first)
    TestServer server;
    uint16_t port = 0;
};

TEST_F(DAVTlsTest, CurlGetsAndPutsOverTls) {
    // Uses the name localhost and not the address, since clients check the host name against the
    // certificate.
    const std::string url = "https://localhost:" + std::to_string(port);
    const KDTestProcess::Result get = KDTestProcess::Run(
        {"curl", "-sS", "--max-time", "30", "--cacert", KDTestEnv::TestCA().caFile, url + "/tls/a?q=1"});
    EXPECT_EQ(get.exitCode, 0) << get.output;
    // curl speaks HTTP/1.1 here and does not ask to close, hence version=11 and keepalive=1. The
    // query arrives whole, as "q=1".
    EXPECT_EQ(get.output, "path=/tls/a|query=q=1|version=11|keepalive=1|x=-|y=-");
    // A chunked upload with "Expect: 100-continue", the way curl streams stdin.
    const KDTestProcess::Result put = KDTestProcess::Run(
        {"curl", "-sS", "--max-time", "30", "--cacert", KDTestEnv::TestCA().caFile, "-H", "Transfer-Encoding: chunked",
         "-H", "Expect: 100-continue", "--data-binary", "hello over tls", "-X", "PUT", url + "/up"});
    EXPECT_EQ(put.exitCode, 0) << put.output;
    // "hello over tls" is 14 bytes (5+1+4+1+3), so the count covers the decoded body and none of
    // the chunk framing.
    EXPECT_EQ(put.output, "n=14|body=hello over tls");
}

TEST_F(DAVTlsTest, PythonHttpClientKeepsTheConnection) {
    // All four requests go through one connection object, and each answer is read to its end
    // before the next request, as http.client requires. The script prints one line per answer;
    // sys.argv[1] is the CA file and sys.argv[2] the port.
    const std::string script =
        "import http.client, ssl, sys\n"
        "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
        "c = http.client.HTTPSConnection('localhost', int(sys.argv[2]), context=ctx, timeout=30)\n"
        "out = []\n"
        "for p in ('/one', '/two'):\n"
        "    c.request('GET', p, headers={'X-A': 'py'})\n"
        "    r = c.getresponse()\n"
        "    out.append('%d %s %s' % (r.status, r.getheader('Server'), r.read().decode()))\n"
        "c.request('PUT', '/put', body=b'abc')\n"
        "r = c.getresponse()\n"
        "out.append('%d %s' % (r.status, r.read().decode()))\n"
        "c.request('OPTIONS', '/')\n"
        "r = c.getresponse(); r.read()\n"
        "out.append(r.getheader('DAV'))\n"
        "print('\\n'.join(out))\n";
    const KDTestProcess::Result result =
        KDTestProcess::Run({KDTestEnv::Python(), "-c", script, KDTestEnv::TestCA().caFile, std::to_string(port)});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The last line is the DAV header of the OPTIONS answer. EchoClient has no handler of its own
    // for that method, so the value comes from the engine.
    EXPECT_EQ(result.output,
              "200 Kelvor Disk DAV path=/one|query=(none)|version=11|keepalive=1|x=py|y=-\n"
              "200 Kelvor Disk DAV path=/two|query=(none)|version=11|keepalive=1|x=py|y=-\n"
              "200 n=3|body=abc\n"
              "1, 2\n");
}

TEST_F(DAVTlsTest, TestClientOverTls) {
    const KDTestHttpClient client = KDTestHttpClient::Tls("localhost", port, KDTestEnv::TestCA().caFile);
    const KDTestHttpResponse get = client.Get("/t//x", {{"X-B", "b"}});
    EXPECT_EQ(get.status, 200);
    // The doubled slash in "/t//x" is echoed as a single one, and this client's request is seen as
    // not keeping the connection alive, unlike those of curl and Python above.
    EXPECT_EQ(get.body, "path=/t/x|query=(none)|version=11|keepalive=0|x=-|y=b");
    // 100,000 bytes exceed the 65,536-byte buffer of EchoClient::OnPut, so the body takes at least
    // two reads. The count covers all of them, the echoed text just the first 64 bytes.
    const KDTestHttpResponse put = client.Put("/p", std::string(100000, 'q'));
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "n=100000|body=" + std::string(64, 'q'));
}

TEST_F(DAVTlsTest, FailedHandshakeClosesQuietly) {
    // Plain HTTP text is no TLS handshake, and the peer must get no bytes back, not even an error
    // page.
    EXPECT_EQ(RawExchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), "");
    // Unscaled, the limit would outlast the 20 seconds that ReadAll waits by default.
    server.SetTimeScale(10);  // the 45 s handshake limit becomes 0.45 s
    // Connects and sends nothing, so the handshake can only end through its time limit.
    RawPeer silent(port);
    EXPECT_EQ(silent.ReadAll(), "");
    const KDTestHttpClient client = KDTestHttpClient::Tls("localhost", port, KDTestEnv::TestCA().caFile);
    // After two failed handshakes the listener must still serve a proper client.
    EXPECT_EQ(client.Get("/still").status, 200);
}

}  // namespace

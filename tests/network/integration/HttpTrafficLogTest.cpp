// The traffic log at trace level holds no credential of any request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/KDebugLog.h"
#include "network/StringBodySource.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"

namespace {

// Raises the debug log to trace level in a temporary directory, sends requests full of distinct
// secrets, and searches the written log for them. SetUp redirects the log before a test runs, Log
// reads the file back, and TearDown undoes the redirection. The log path and level are global to
// the process, so both have to be put back before other tests run.
class HttpTrafficLogTest : public HttpPeerTest {
protected:
    void SetUp() override {
        HttpPeerTest::SetUp();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kd-traffic-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        SetDebugLogPath((dir_ + "/debug.log").c_str());
        // Saved before the level is raised; the other way round, TearDown would restore 5.
        savedLevel_ = kelvorDebugLevel.load();
        kelvorDebugLevel = 5;
    }
    void TearDown() override {
        kelvorDebugLevel = savedLevel_;
        // The log is turned away from the directory before the directory is deleted.
        SetDebugLogPath(nullptr);
        std::filesystem::remove_all(dir_);
        HttpPeerTest::TearDown();
    }
    // Reads the whole file anew on each call. A file that cannot be opened gives an empty text.
    std::string Log() const {
        std::ifstream in(dir_ + "/debug.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;     // holds the debug log
    int savedLevel_ = 3;  // level before the test
};

TEST_F(HttpTrafficLogTest, NoSecretReachesTheLog) {
    // All values differ, so a failed search names the very place a secret leaked from.
    const std::string secrets[] = {"sig-secret-1",    "tok-secret-2",  "tok-secret-3",  "ticket-secret-4",
                                   "ticket-secret-5", "key-secret-6",  "pwd-secret-7",  "pw-secret-8",
                                   "proxy-secret-9",  "tok-secret-10", "body-secret-11"};
    const std::string headers = "Authorization: AWS AKID:" + secrets[0] + "\r\nX-Auth-Token: " + secrets[1] +
                                "\r\nX-Storage-Token: " + secrets[2] + "\r\n";
    const std::string query = "/echo?loginticket=" + secrets[3] + "&login_ticket=" + secrets[4] +
                              "&secretkey=" + secrets[5] + "&pwd=" + secrets[6] + "&password=" + secrets[7];
    Peer().Script(R"({"path": "/echo", "responses": [{"pass": true, "headers": {"X-Auth-Token": ")" + secrets[9] +
                  R"(", "X-Storage-Token": ")" + secrets[9] + R"("}, "times": -1}]})");

    // Directly, with an upload body that must never be logged.
    const std::string body = "user=u&password=" + secrets[10];
    http_.PostString(result_, true, Host().c_str(), query.c_str(), headers.c_str(), CStr(body.c_str()), 20);
    ASSERT_EQ(result_.status, 200);

    // Through a proxy with credentials, and across a redirect.
    KDTestPeerOptions plain;
    plain.plain = true;
    KDTestPeer proxy("connect_proxy", plain);
    proxy.SetState(R"({"require_auth": "bob:)" + secrets[8] + R"("})");
    http_.SetProxyServer(("http://bob:" + secrets[8] + "@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    // The redirect target is the full query, so its secrets also pass the client in an answer
    // header, not just in a request line.
    Peer().AppendScript(R"({"path": "/hop", "responses": [{"status": 307, "redirect": ")" + query + R"("}]})");
    http_.Get(result_, true, Host().c_str(), ("/hop?loginticket=" + secrets[3]).c_str(), headers.c_str(), 20);
    ASSERT_EQ(result_.status, 200);

    // The secrets did travel: only the log masks them.
    auto seen = Peer().Requests();
    // The POST to /echo, the GET of /hop and the redirected GET of /echo. The CONNECT is not among
    // them, since the proxy is a separate peer with its own record.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Header("X-Auth-Token"), secrets[1]);
    EXPECT_EQ(seen[0].Query("pwd"), secrets[6]);

    const std::string log = Log();
    // These finds prove that the traffic was logged at all; with an empty log the searches for
    // secrets would pass without meaning anything.
    EXPECT_NE(log.find("HTTP OUT: POST /echo?"), std::string::npos);
    EXPECT_NE(log.find("HTTP IN: HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(log.find("[redacted]"), std::string::npos);
    // A doubled bracket would be the trace of a mask applied to text that was already masked.
    EXPECT_EQ(log.find("[redacted]]"), std::string::npos) << "masked once, however often it passes";
    // Basic authentication sends user and password as Base64, so a search for the plain password
    // would miss them in that form.
    const std::string encodedProxy = KDTestCrypto::Base64("bob:" + secrets[8]);
    for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(encodedProxy), std::string::npos);
}

TEST_F(HttpTrafficLogTest, ClientsThatCarryCredentialsInBodiesCanSwitchTheLogOff) {
    http_.logTraffic = false;
    Get("/bytes/10");
    EXPECT_EQ(Log().find("HTTP OUT"), std::string::npos);
}

}  // namespace

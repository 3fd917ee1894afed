// The HTTP transport against a plain-HTTP stand-in on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/KEncoding.h"
#include "network/KelvorHTTP.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/CaughtException.h"
#include "xmlrpc/KXRException.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRTransport.h"

namespace {

class HTTPTransportTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the HTTP layer is set up before a transport
    // uses it.
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }
    void SetUp() override {
        KDTestPeerOptions options;
        options.plain = true;
        peer_ = std::make_unique<KDTestPeer>("scripted", options);
        // Opening and closing the parameter list without adding anything completes the call
        // document, so it can be sent as it is.
        call_.StartParams();
        call_.EndParams();
    }
    // The stand-in answers POST /xmlrpc with document.
    void Answer(const CStr& document) {
        // The document is XML with quotes of its own; Base64 lets it sit inside the JSON script
        // without escaping.
        const CStr body = Base64EncodeStr(document.GetString(), document.Len());
        peer_->Script(std::string(R"({"method": "POST", "path": "/xmlrpc", "responses": [{"body_base64": ")") +
                      body.GetString() + "\"}]}");
    }

    std::unique_ptr<KDTestPeer> peer_;  // the stand-in
    KXRMethodCall call_{"Ping"};        // the call sent
    KXRMethodResponse response_;        // filled by the transport
};

TEST_F(HTTPTransportTest, PostsTheCallAsXmlAndReadsTheAnswer) {
    KXRMethodResponse answer;
    answer.StartParams();
    answer.AddParam("state", "running");
    answer.EndParams();
    Answer(answer.GetText());
    KXRHTTPTransport transport("127.0.0.1", peer_->Port(), "/xmlrpc");
    transport.Perform(&call_, &response_, 60);
    EXPECT_STREQ(response_.GetStringParam("state"), "running");

    // A second call reuses the kept connection.
    Answer(answer.GetText());
    transport.Perform(&call_, &response_, 60);
    auto seen = peer_->Requests();
    // An ASSERT, because the lines below index seen[0] and seen[1] and would read past the end if
    // a request were missing.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/xmlrpc");
    EXPECT_EQ(seen[0].Header("Content-Type"), "text/xml");
    EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(peer_->Port()));
    EXPECT_EQ(seen[0].body, call_.GetText().GetString());
    // Equal connection values show that both requests came over one kept connection.
    EXPECT_EQ(seen[0].connection, seen[1].connection);
}

TEST_F(HTTPTransportTest, ARemoteFaultThrowsItsCode) {
    KDException remote(static_cast<KDExceptionCode>(113), __FILE__, __LINE__, "", "remote", nullptr, "refused");
    KXRMethodResponse answer;
    answer.SetFault(&remote);
    Answer(answer.GetText());
    KXRHTTPTransport transport("127.0.0.1", peer_->Port(), "/xmlrpc");
    try {
        transport.Perform(&call_, &response_, 60);
        // Reached when Perform returns normally; without it the test would pass although no fault
        // was thrown.
        ADD_FAILURE() << "no fault thrown";
    } catch (const KXRException& e) {
        EXPECT_EQ(e.code, 113);
    }
    // The response is filled in before the throw, so a caller can still inspect the fault
    // afterwards.
    EXPECT_TRUE(response_.IsFault());
}

TEST_F(HTTPTransportTest, ARefusedPortIsATransportError) {
    // A port just released: nothing listens there.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the system pick a free port; getsockname then reads
    // back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(s);
    KXRHTTPTransport transport("127.0.0.1", ntohs(address.sin_port), "/xmlrpc");
    auto e = CaughtException([&] { transport.Perform(&call_, &response_, 10); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xServiceTransport);
    EXPECT_STREQ(e->message, "Transport error during Ping");
    // The outer exception names the failed call, the inner one holds the network cause. Callers
    // that need the cause must look at inner.
    ASSERT_TRUE(e->inner);
    EXPECT_EQ(e->inner->code, xConnectFailed);
}

// HTTP itself succeeds here, so the parse error comes out as the outermost code and is not wrapped
// as a transport error.
TEST_F(HTTPTransportTest, AnAnswerThatIsNoDocumentFailsToParse) {
    peer_->Script(R"({"method": "POST", "path": "/xmlrpc", "responses": [{"body": "<html>oops</html>"}]})");
    KXRHTTPTransport transport("127.0.0.1", peer_->Port(), "/xmlrpc");
    auto e = CaughtException([&] { transport.Perform(&call_, &response_, 10); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
}

}  // namespace

// The gateway transport over a scripted requester, and the process-wide transport.

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/shared/CaughtException.h"
#include "xmlrpc/KDGatewayRequester.h"
#include "xmlrpc/KXRException.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRTransport.h"

namespace {

// Answers each request with what the test's function makes of it.
class ScriptedRequester : public KDGatewayRequester {
public:
    // Has to be set before the first request, because calling an empty std::function throws. It
    // may throw itself, which plays a failing connection.
    std::function<std::unique_ptr<KDGatewayMessage>(const KDGatewayMessage&)> answer;
    // The last request, kept so that a test can look at it after Perform has returned. It is null
    // until something was sent, which shows whether a call got as far as the requester.
    std::unique_ptr<KDGatewayMessage> sent;
    unsigned timeout = 0;

    std::unique_ptr<KDGatewayMessage> SendMessageWithReply(std::unique_ptr<KDGatewayMessage> message,
                                                           unsigned timeoutSeconds) override {
        timeout = timeoutSeconds;
        // Stored before the answer is made, because the answer function gets a reference to it and
        // may throw.
        sent = std::move(message);
        return answer(*sent);
    }
};

// One byte set is enough to differ from a default-constructed address, which the transport
// refuses.
KDGatewayAddress Service() {
    KDGatewayAddress a;
    a.bytes[15] = 1;
    return a;
}

// A reply as the connection hands it over: protocol 2, contents inflated.
std::unique_ptr<KDGatewayMessage> Reply(const CStr& document) {
    // Built under another protocol and relabelled afterwards, so nothing that CreateMessage may do
    // to contents of kgpXmlRpc touches the document.
    auto reply = KDGatewayMessage::CreateMessage(Service(), kgpVerification, kgmResponse, document);
    reply->header.protocol = kgpXmlRpc;
    return reply;
}

// A finished "Ping" call without parameters.
struct Ping : KXRMethodCall {
    Ping() : KXRMethodCall("Ping") {
        StartParams();
        EndParams();
    }
};

TEST(GatewayTransport, SendsARequestAndReadsTheReply) {
    ScriptedRequester requester;
    requester.answer = [](const KDGatewayMessage&) {
        KXRMethodResponse r;
        r.StartParams();
        r.AddParam("answer", "pong");
        r.EndParams();
        return Reply(r.GetText());
    };
    KXRGatewayTransport transport(requester, Service());
    Ping call;
    KXRMethodResponse response;
    transport.Perform(&call, &response, 30);
    ASSERT_TRUE(requester.sent);
    EXPECT_EQ(requester.sent->header.address, Service());
    EXPECT_EQ(requester.sent->header.protocol, kgpXmlRpc);
    EXPECT_EQ(requester.sent->header.type, kgmRequest);
    // At this level the request is still the plain text of the call.
    EXPECT_STREQ(requester.sent->contents, call.GetText());
    EXPECT_EQ(requester.timeout, 30u);
    EXPECT_FALSE(response.IsFault());
    EXPECT_STREQ(response.GetStringParam("answer"), "pong");
}

TEST(GatewayTransport, FailuresAndFaults) {
    ScriptedRequester requester;
    Ping call;
    KXRMethodResponse response;

    // The refusal has to come before the requester is used. The answer function is still empty at
    // this point, and the check on sent below confirms that nothing went out.
    auto unset =
        CaughtException([&] { KXRGatewayTransport(requester, KDGatewayAddress{}).Perform(&call, &response, 5); });
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->code, xServiceTransport);
    EXPECT_STREQ(unset->message, "Remote service ID has not been set.");
    EXPECT_FALSE(requester.sent);

    KXRGatewayTransport transport(requester, Service());
    requester.answer = [](const KDGatewayMessage&) -> std::unique_ptr<KDGatewayMessage> {
        KD_THROW_MSG(xGatewayTransport, "no answer");
    };
    // The exception of the requester is not lost: it becomes the inner one of an xServiceTransport
    // exception whose message names the method.
    auto failed = CaughtException([&] { transport.Perform(&call, &response, 5); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, xServiceTransport);
    EXPECT_STREQ(failed->message, "Transport error during Ping");
    ASSERT_TRUE(failed->inner);
    EXPECT_EQ(failed->inner->code, xGatewayTransport);

    // A reply that cannot be parsed is reported like a failed send, with the parse error as the
    // inner exception.
    requester.answer = [](const KDGatewayMessage&) { return Reply("not a document"); };
    auto garbled = CaughtException([&] { transport.Perform(&call, &response, 5); });
    ASSERT_TRUE(garbled);
    EXPECT_EQ(garbled->code, xServiceTransport);
    ASSERT_TRUE(garbled->inner);
    EXPECT_EQ(garbled->inner->code, xXMLParseFailed);

    requester.answer = [](const KDGatewayMessage&) {
        // Of this exception the code 113 and the last text, "far away", reach the caller below;
        // "remote" is not what the caller sees as the message.
        KDException remote(static_cast<KDExceptionCode>(113), __FILE__, __LINE__, "", "remote", nullptr, "far away");
        KXRMethodResponse r;
        r.SetFault(&remote);
        return Reply(r.GetText());
    };
    KXRMethodResponse faultResponse;
    // The type matters here: a fault reported by the service arrives as a KXRException with the
    // remote code, not wrapped as xServiceTransport.
    try {
        transport.Perform(&call, &faultResponse, 5);
        ADD_FAILURE() << "no fault thrown";
    } catch (const KXRException& e) {
        EXPECT_EQ(e.code, 113);
        EXPECT_STREQ(e.message, "far away");
    }
}

TEST(ProcessTransport, LazyHttpDefaultAndGatewayReplacement) {
    // The transport belongs to the whole process, so whatever an earlier test left behind has to
    // go before the empty state can be checked.
    DestroyTransport();
    auto empty = CaughtException([] { GetTransport(); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, xServiceTransport);
    EXPECT_STREQ(empty->message, "Internal error: service address is empty.");

    // This form only notes host and port; the HTTP transport is made by the first GetTransport and
    // then handed out again on later calls.
    InitTransport("127.0.0.1", 10909);
    KXRTransport* first = GetTransport();
    ASSERT_NE(dynamic_cast<KXRHTTPTransport*>(first), nullptr);
    EXPECT_EQ(GetTransport(), first);
    // A new host leaves the current transport in place.
    InitTransport("127.0.0.2", 10910);
    EXPECT_EQ(GetTransport(), first);

    ScriptedRequester requester;
    // Unlike the form with host and port, this one replaces the current transport at once.
    InitTransport(requester, Service());
    EXPECT_NE(dynamic_cast<KXRGatewayTransport*>(GetTransport()), nullptr);

    // Has to run before requester goes out of scope, because the gateway transport was built on
    // it. Afterwards the earlier host and port are gone too, or GetTransport would make a new HTTP
    // transport instead of failing.
    DestroyTransport();
    EXPECT_TRUE(CaughtException([] { GetTransport(); }));
}

}  // namespace

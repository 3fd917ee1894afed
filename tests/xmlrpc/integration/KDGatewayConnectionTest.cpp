// The gateway connection and the gateway transport against the gateway
// stand-in over TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/SecretWatch.h"
#include "xmlrpc/KDGatewayConnection.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRTransport.h"

namespace {

// Answers every protocol-2 request with a fixed response document.
class Responder : public KDGatewayMessageHandler {
public:
    void OnGatewayMessage(KDGatewayConnection* connection, KDGatewayMessage* message) override {
        KXRMethodResponse answer;
        answer.StartParams();
        answer.AddParam("state", "running");
        answer.EndParams();
        auto reply = KDGatewayMessage::CreateMessage(message->header.address, kgpXmlRpc, kgmResponse, answer.GetText());
        // The sender finds its answer by this id, so a reply with another id would leave it
        // waiting.
        reply->header.messageId = message->header.messageId;
        connection->SendMessage(*reply);
        ++answered;
    }
    // Raised by the thread that delivers the messages while the test reads it, hence atomic.
    std::atomic<int> answered{0};
};

class CountingObserver : public KDGatewayConnectionObserver {
public:
    void GatewayConnectionLost() override { ++lost; }
    void GatewayConnected() override { ++connected; }
    std::atomic<int> lost{0}, connected{0};
};

class GatewayConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }
    void SetUp() override {
        peer_ = std::make_unique<KDTestPeer>("gateway");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
    }
    void TearDown() override { LoopbackEndpoints::ResetAll(); }

    std::unique_ptr<KDGatewayConnection> Make(const char* ticket, std::shared_ptr<KDClock> clock = KDClock::System()) {
        const std::string host = peer_->Host();
        auto c = std::make_unique<KDGatewayConnection>(clock, [host](const CStr&) { return CStr(host.c_str()); });
        c->SetLoginTicket(ticket);
        return c;
    }
    // The stand-in's endpoints of a ticket, newest last.
    std::vector<std::pair<std::string, std::string>> Endpoints(const std::string& ticket) {
        std::vector<std::pair<std::string, std::string>> out;
        KDTestJson all = peer_->Control("GET", "/endpoints");
        const KDTestJson& list = all["endpoints"];
        for (size_t i = 0; i < list.Size(); ++i)
            if (list[i]["ticket"].AsString() == ticket)
                out.emplace_back(list[i]["token"].AsString(), list[i]["address"].AsString());
        return out;
    }
    // Only the posts that carry messages; the long polls are recorded too and would upset the
    // counts.
    std::vector<KDTestRecordedRequest> Sends() {
        std::vector<KDTestRecordedRequest> out;
        for (auto& r : peer_->Requests(0, 0.2))
            if (r.path == "/gateway/send") out.push_back(r);
        return out;
    }

    std::unique_ptr<KDTestPeer> peer_;  // the gateway stand-in
};

TEST_F(GatewayConnectionTest, ConnectBuildsQueriesAndTheFirstRequestIsIdTwoPacketZero) {
    auto c = Make("ticket-1");
    c->Connect();
    EXPECT_TRUE(c->IsConnected());
    auto endpoints = Endpoints("ticket-1");
    ASSERT_EQ(endpoints.size(), 1u);
    const std::string token = endpoints[0].first;
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

    KDGatewayAddress address = c->JoinChannel("acct:key");
    EXPECT_STREQ(address.ToHex(), "19343de51450371e4bddeb8b6e8ba37d");  // the stand-in's address of that name
    KDGatewayChannel channel;
    ASSERT_TRUE(c->GetChannel("acct:key", channel));
    EXPECT_EQ(channel.address, address);
    EXPECT_STREQ(KDGatewayConnection::ChannelNameForPublicKey("key"), "acct:key");

    auto sends = Sends();
    // The join is the only send, so a first Connect without any channels posts nothing by itself.
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].Query("token"), token);
    EXPECT_FALSE(sends[0].HasHeader("Expect"));
    const std::string& body = sends[0].body;
    // The header takes 36 bytes and the contents follow it directly.
    ASSERT_EQ(body.size(), 36u + strlen("join\nacct:key"));
    EXPECT_EQ(uint8_t(body[28]), 0);  // packet number
    EXPECT_EQ(uint8_t(body[29]), kgpChannelControl);
    EXPECT_EQ(body.substr(32, 4), std::string("\0\0\0\2", 4));  // message id 2, big-endian
    EXPECT_EQ(body.substr(36), "join\nacct:key");

    // A reconnect after the thread ended keeps the token and rejoins.
    c->Disconnect();
    EXPECT_FALSE(c->IsConnected());
    c->Connect();
    EXPECT_TRUE(c->IsConnected());  // the rejoin was answered
    // Still a single endpoint, because a new token would have added a second one.
    ASSERT_EQ(Endpoints("ticket-1").size(), 1u);
    // The second send is the rejoin, made by Connect for the channel that was joined before.
    EXPECT_EQ(Sends().size(), 2u);
    ASSERT_TRUE(c->GetChannel(address, channel));
}

TEST_F(GatewayConnectionTest, RefusedPollFailsConnectClearsTheTicketAndDrawsANewToken) {
    auto c = Make("unknown-ticket");
    auto thrown = ThrownBy([&] { c->Connect(); });
    EXPECT_EQ(thrown.code, xGatewayTransport);
    EXPECT_EQ(thrown.message, "Connection to gateway failed.");
    // The refused ticket is forgotten, so a new one has to be set before the next Connect, as
    // happens below.
    EXPECT_TRUE(c->GetLoginTicket().IsEmpty());
    EXPECT_NE(c->GatewayConnectExceptionActivityID(), 0);
    // One refused poll, no loop.
    auto polls = peer_->Requests(0, 0.5);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].status, 401);
    const std::string firstToken = polls[0].Query("token");

    c->SetLoginTicket("ticket-1");
    c->Connect();
    auto endpoints = Endpoints("ticket-1");
    ASSERT_EQ(endpoints.size(), 1u);
    // After a refusal a new token is drawn, whereas a plain Disconnect and Connect keeps the old
    // one.
    EXPECT_NE(endpoints[0].first, firstToken);
    c->Disconnect();
}

TEST_F(GatewayConnectionTest, PollRefusedAfterConnectingEndsTheThreadWithoutSpinning) {
    // Short polls bring the connection back to the gateway soon, so the withdrawn ticket is
    // noticed without a long wait.
    peer_->SetState(R"({"poll_seconds": 0.5})");
    auto c = Make("ticket-1");
    CountingObserver observer;
    c->RegisterConnectionObserver(&observer);
    c->Connect();
    EXPECT_EQ(observer.connected.load(), 1);
    // With no ticket left, the next poll is answered with 401.
    peer_->SetState(R"({"tickets": []})");
    ASSERT_TRUE(Eventually([&] { return !c->AsyncThreadRunning(); }));
    EXPECT_FALSE(c->IsConnected());
    EXPECT_TRUE(c->GetLoginTicket().IsEmpty());
    EXPECT_EQ(observer.lost.load(), 1);
    int refused = 0;
    for (auto& r : peer_->Requests(0, 0.5)) refused += r.status == 401;
    // More than one 401 would mean that the thread went on polling with a ticket that was already
    // refused.
    EXPECT_EQ(refused, 1);
}

TEST_F(GatewayConnectionTest, GatewayTransportAnswersThroughTheStandIn) {
    auto service = Make("ticket-2");
    Responder responder;
    ASSERT_TRUE(service->RegisterProtocolHandler(kgpXmlRpc, &responder));
    service->Connect();
    auto front = Make("ticket-1");
    front->Connect();

    KDGatewayAddress serviceAddress;
    ASSERT_TRUE(serviceAddress.FromHex(Endpoints("ticket-2").at(0).second.c_str()));
    KXRGatewayTransport transport(*front, serviceAddress);
    KXRMethodCall call("Ping");
    call.StartParams();
    call.EndParams();
    KXRMethodResponse response;
    transport.Perform(&call, &response, 30);
    EXPECT_STREQ(response.GetStringParam("state"), "running");
    // The responder counts after its send returns, which may be after the reply landed.
    EXPECT_TRUE(Eventually([&] { return responder.answered.load() == 1; }));

    // The postmaster's address is refused with the message for a service address that was not set.
    KXRGatewayTransport nowhere(*front, KDGatewayAddressOfPostmaster());
    auto thrown = ThrownBy([&] { nowhere.Perform(&call, &response, 30); });
    EXPECT_EQ(thrown.message, "Remote service ID has not been set.");
}

TEST_F(GatewayConnectionTest, SendAnsweredWithAnErrorStatusFailsAtOnce) {
    auto c = Make("ticket-1");
    c->Connect();
    peer_->Script(R"({"method": "POST", "path": "/gateway/send", "responses": [{"status": 500}]})");
    auto message = KDGatewayMessage::CreateMessage(KDGatewayAddressOfPostmaster(), kgpChannelControl, kgmRequest,
                                                   CStr("leave\nnone"));
    auto thrown = ThrownBy([&] { c->SendMessage(*message); });
    EXPECT_EQ(thrown.code, xGatewayTransport);
    // Exactly one send shows that an error status is not followed by another try.
    EXPECT_EQ(Sends().size(), 1u);
    c->Disconnect();
}

TEST_F(GatewayConnectionTest, SeventeenthHandlerIsRefused) {
    auto c = Make("ticket-1");
    Responder handlers[17];
    // Sixteen handlers fill the table. Registering one of them again succeeds without needing a
    // second place.
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(c->RegisterProtocolHandler(uint8_t(i), &handlers[i]));
    EXPECT_TRUE(c->RegisterProtocolHandler(3, &handlers[3]));  // already there
    // Refused because the table is full and not because protocol 2 has a handler already: the same
    // call succeeds below once a place is free, so a protocol may have several handlers.
    EXPECT_FALSE(c->RegisterProtocolHandler(2, &handlers[16]));
    EXPECT_TRUE(c->UnregisterProtocolHandler(5, &handlers[5]));
    EXPECT_FALSE(c->UnregisterProtocolHandler(5, &handlers[5]));
    EXPECT_TRUE(c->RegisterProtocolHandler(2, &handlers[16]));
}

TEST_F(GatewayConnectionTest, LeaveThatTimesOutStillDropsTheChannel) {
    // The fake clock lets the time-out of the leave pass without really waiting for it.
    auto clock = std::make_shared<KDFakeClock>();
    auto c = Make("ticket-1", clock);
    c->Connect();
    KDGatewayAddress address = c->JoinChannel("room");
    peer_->SetState(R"({"answer_leave": false})");
    // LeaveChannel blocks until it is answered or times out, so it needs its own thread while the
    // test moves the clock.
    std::thread leaver([&] { EXPECT_TRUE(c->LeaveChannel("room")); });
    // The join and the leave make two sends. The clock may move only once the leave is out; time
    // added earlier would not count towards its time-out.
    ASSERT_TRUE(Eventually([&] { return Sends().size() == 2; }));
    clock->AdvanceMs(31'000);
    leaver.join();
    KDGatewayChannel channel;
    EXPECT_FALSE(c->GetChannel(address, channel));
    // The first leave returned true despite the time-out and dropped the channel, so now there is
    // nothing left to leave.
    EXPECT_FALSE(c->LeaveChannel("room"));
    c->Disconnect();
}

TEST_F(GatewayConnectionTest, DisconnectDuringAPollWakesSendersAndReportsNoLoss) {
    auto c = Make("ticket-1");
    CountingObserver observer;
    c->RegisterConnectionObserver(&observer);
    c->Connect();
    KDGatewayAddress stranger;
    stranger.bytes[0] = 7;
    CaughtKDException thrown;
    std::thread sender([&] {
        auto request = KDGatewayMessage::CreateMessage(stranger, kgpXmlRpc, kgmRequest, CStr("<x/>"));
        // The hour-long time-out makes sure that only the disconnect can end this wait.
        KDGatewayMessage reply;
        thrown = ThrownBy([&] { c->SendMessage(*request, reply, 3600); });
    });
    // Disconnect must come after the request went out, or the test would not cover a sender that
    // is waiting for its reply.
    ASSERT_TRUE(Eventually([&] { return Sends().size() == 1; }));
    c->Disconnect();
    sender.join();
    // Read only after the join, because the sender's thread writes it.
    EXPECT_EQ(thrown.code, xGatewayTransport);
    EXPECT_EQ(thrown.message, "Connection to gateway lost.");
    // A disconnect that was asked for is not a loss, unlike the refused poll in the test above,
    // which reports one.
    EXPECT_EQ(observer.lost.load(), 0);
    EXPECT_FALSE(c->IsConnected());
}

TEST_F(GatewayConnectionTest, NoTicketOrTokenReachesTheDebugLog) {
    // Has to exist before the connections, so that what they log from the start is covered.
    SecretWatch watch;
    {
        auto refused = Make("secret-ticket-refused");
        EXPECT_TRUE(ThrownBy([&] { refused->Connect(); }));
    }
    auto c = Make("ticket-1");
    c->Connect();
    c->JoinChannel("room");
    c->Disconnect();
    std::vector<std::string> secrets{"secret-ticket-refused", "ticket-1"};
    for (auto& [token, address] : Endpoints("ticket-1")) secrets.push_back(token);
    // The requests supply the tokens that were really sent, including the one drawn by the refused
    // connection.
    for (auto& r : peer_->Requests(0, 0.2)) secrets.push_back(r.Query("token"));
    watch.ExpectNone(secrets);
}

// One part on the wire: big-endian header, then the contents.
std::string WirePart(const KDGatewayAddress& from, uint8_t protocol, uint16_t type, uint32_t id, uint32_t total,
                     const std::string& contents) {
    KDGatewayMessage m;
    // The length field covers this part alone, while total is the size of the whole message and is
    // the same in each of its parts. The 0 is the packet number. The length has 16 bits, so a part
    // must stay below 65536 bytes.
    m.header = {GatewayMagic, GatewayHeaderLength, uint16_t(contents.size()), total, from, 0, protocol, type, id};
    // The fields are filled in host order and must be swapped before the header is copied out as
    // raw bytes.
    SwapGatewayHeaderByteOrder(m);
    return std::string(reinterpret_cast<const char*>(&m.header), GatewayHeaderLength) + contents;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned: with a signed char, a byte from 0x80 upwards would be negative and would
    // give an index outside the digits.
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x5a becomes 5a.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class GatewayStreamTest : public GatewayConnectionTest {
protected:
    // Puts raw bytes into the stream of ticket-1, written as hex because they would not fit into
    // JSON text. The tests pass false for numbered only with bytes that are not a valid part.
    void Inject(const std::string& raw, bool numbered) {
        peer_->Control("POST", "/inject",
                       std::string(R"({"ticket": "ticket-1", "raw_hex": ")") + Hex(raw) +
                           "\", \"numbered\": " + (numbered ? "true" : "false") + "}");
    }
    KDGatewayAddress from_ = [] {
        KDGatewayAddress a;
        a.bytes[15] = 9;
        return a;
    }();
};

TEST_F(GatewayStreamTest, LongResponseThatKeepsArrivingOutlastsTheTimeOut) {
    auto clock = std::make_shared<KDFakeClock>();
    auto c = Make("ticket-1", clock);
    c->Connect();
    const std::string contents(200000, 'r');
    CaughtKDException thrown;
    KDGatewayMessage reply;
    std::thread sender([&] {
        auto request = KDGatewayMessage::CreateMessage(from_, kgpXmlRpc, kgmRequest, CStr("<call/>"));
        thrown = ThrownBy([&] { c->SendMessage(*request, reply, 30); });
    });
    ASSERT_TRUE(Eventually([&] { return Sends().size() == 1; }));
    KDGatewayMessage probe;
    // The probe serves only to name the id.
    probe.header.messageId = 2;  // the first request after Connect
    size_t sent = 0;
    for (int part = 0; part < 4; ++part) {
        clock->AdvanceMs(10'000);  // four parts over 40 s against a 30 s time-out
        // The last part takes what the full ones have left of the 200000 bytes.
        size_t length = std::min<size_t>(GatewayMaxPartLength, contents.size() - sent);
        Inject(WirePart(from_, kgpXmlRpc, kgmResponse, 2, uint32_t(contents.size()), contents.substr(sent, length)),
               true);
        sent += length;
        if (part < 3) {
            // IsBuildingResponseTo gives the number of bytes gathered so far. Waiting for it makes
            // sure that the part has arrived before the clock moves again. The last part is left
            // out, because it completes the answer and hands it to the sender.
            ASSERT_TRUE(Eventually([&] { return c->IsBuildingResponseTo(probe) == sent; }));
        }
        if (part == 2) {
            // The 30 s have run out: give the sender its (at most 1 s) look. Only a
            // sender that ignores the growing answer fails here; passing never
            // depends on this pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
    }
    sender.join();
    // Code 0 means that nothing was thrown.
    EXPECT_EQ(thrown.code, 0) << thrown.message;
    EXPECT_EQ(reply.contents.Len(), contents.size());
    EXPECT_EQ(reply.header.type, kgmResponse);
    c->Disconnect();
}

TEST_F(GatewayStreamTest, GarbageBlanksAndBadMagicBetweenPartsStillDeliver) {
    auto c = Make("ticket-1");
    Responder responder;
    ASSERT_TRUE(c->RegisterProtocolHandler(kgpXmlRpc, &responder));
    c->Connect();
    std::string bad = WirePart(from_, kgpXmlRpc, kgmRequest, 5, 3, "abc");
    bad[0] = 'X';  // not the magic
    // Blanks, a stray word and a part with a wrong magic come in one go; the reader has to get
    // past all of it and find the next good part.
    Inject(std::string(300, ' ') + "garbage" + bad, false);
    Inject(WirePart(from_, kgpXmlRpc, kgmRequest, 6, 5, "<a/>\n"), true);
    ASSERT_TRUE(Eventually([&] { return responder.answered.load() == 1; }));
    // An answer nobody waits for is dropped, not kept for a later request.
    Inject(WirePart(from_, kgpXmlRpc, kgmResponse, 2, 4, "late"), true);
    // Follows the late answer in the same stream, so once this request has been answered, the late
    // one has been dealt with and the check below is not too early.
    Inject(WirePart(from_, kgpXmlRpc, kgmRequest, 7, 4, "<b/>"), true);
    ASSERT_TRUE(Eventually([&] { return responder.answered.load() == 2; }));
    KDGatewayMessage probe, reply;
    // 2 is the id that the first request after Connect would get, so an answer kept under it could
    // be taken for the reply to that request.
    probe.header.messageId = 2;
    EXPECT_FALSE(c->PopResponseTo(probe, reply));
    c->Disconnect();
}

}  // namespace

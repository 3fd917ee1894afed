// The service's gateway connection against the gateway stand-in, with the
// web-services stand-in issuing the ticket and the account's public key, and
// a front end (a second gateway connection) holding the private key.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ECCSignature.h"
#include "foundation/MD5Helper.h"
#include "network/KelvorHTTP.h"
#include "service/KDService.h"
#include "service/KXRServiceGatewayConnection.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "xmlrpc/KXRException.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRTransport.h"

namespace {

// A valid P-256 private key (RFC 6979's example) and a second one.
constexpr const char* AccountPrivateKey = "c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990";
constexpr const char* OtherPrivateKey = "0f565d3a7ee86d86f7d4f60800fa2cb486b3aa2cb39348de7b992b374813bf0a";
constexpr const char* Product = "Kelvor Disk Vantrel Edition";
// The gateway connection sends no message without contents.
constexpr const char* SignRequestText = "sign";

// Two lower-case digits for a byte, high half first, so 0xA7 gives "a7". ExpectedDigest is
// compared with the service's text as a string, so both the case and the leading zeros matter.
std::string Hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Names of a struct document's members in written order.
std::vector<std::string> MemberNames(const CStr& text) {
    KXRStruct s;
    s.DeserializeFrom(text);
    std::vector<std::string> names;
    for (const KXRStructMember* m : s.MembersInOrder()) names.emplace_back(m->Key());
    return names;
}

// A management front end: its own gateway endpoint, collecting the
// identification replies it receives.
class FrontEnd : public KDGatewayMessageHandler {
public:
    // The handler is registered before Connect, so no reply can come in while nobody is listening.
    // The host is captured by value because the connection keeps the lambda for longer than the
    // argument lives.
    FrontEnd(const std::string& host, const char* ticket)
        : connection(KDClock::System(), [host](const CStr&) { return CStr(host.c_str()); }) {
        connection.SetLoginTicket(ticket);
        connection.RegisterProtocolHandler(kgpVerification, this);
        connection.Connect();
    }
    // connection is declared first and therefore destroyed last, after lock_ and received_.
    // Disconnecting and unregistering here keeps a late message from being handed to members that
    // are already gone.
    ~FrontEnd() override {
        connection.Disconnect();
        connection.UnregisterProtocolHandler(kgpVerification, this);
    }

    // Runs on another thread than the test's, which is blocked in Identify while it waits; lock_
    // guards received_ between the two. The fields are kept instead of the message pointer, so
    // nothing here depends on how long the message lives.
    void OnGatewayMessage(KDGatewayConnection*, KDGatewayMessage* message) override {
        std::lock_guard<std::mutex> lock(lock_);
        received_.push_back({message->header.messageId, message->header.type, message->contents});
        arrived_.notify_all();
    }

    struct Reply {
        uint32_t id = 0;
        uint16_t type = 0;
        CStr contents;
    };

    // Sends an identification message to address and returns the first reply
    // that arrives (bounded wait); type 0 when none came.
    Reply Identify(const KDGatewayAddress& address, KDGatewayMessageType type, const CStr& contents) {
        auto message = KDGatewayMessage::CreateMessage(address, kgpVerification, type, contents);
        // Incremented before use: the first message carries 1001, and LastId names the one just
        // sent. Tests compare it with the id in the reply.
        message->header.messageId = ++nextId_;
        connection.SendMessage(*message);
        std::unique_lock<std::mutex> lock(lock_);
        // The predicate looks at received_ itself, so a reply that came between the send and this
        // lock is not missed. The oldest reply is taken whatever its id, which lets a test notice
        // a reply it did not expect.
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return !received_.empty(); });
        if (received_.empty()) return {};
        Reply reply = received_.front();
        received_.erase(received_.begin());
        return reply;
    }
    uint32_t LastId() const { return nextId_; }

    KDGatewayConnection connection;  // the front end's endpoint
    KDGatewayAddress address;        // as the stand-in knows it

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Reply> received_;  // replies not yet taken
    uint32_t nextId_ = 1000;       // ids of the messages sent
};

class ServiceGatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    ServiceGatewayTest() {
        KDTestPeerOptions gatewayOptions;
        gatewayOptions.stateJson = R"({"any_ticket": true})";
        gateway_ = std::make_unique<KDTestPeer>("gateway", gatewayOptions);
        websvc_ = std::make_unique<KDTestPeer>("websvc");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, gateway_->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::WebServices, websvc_->Host());
        // The account gets the public half alone, so the service can check a signature but cannot
        // make one. Signing is left to SignatureDocument on the front end's side.
        publicKey_ = ECCPrivateToPublic(AccountPrivateKey).GetString();
        SetAccount("alice@example.test", "pw-alice", 4711, publicKey_, "");
        manager_->userName = "alice@example.test";
        manager_->password = "pw-alice";
        manager_->computerName = "backup-server-7";
        manager_->loadResult = false;  // the manager is not started; the gateway still is
    }
    ~ServiceGatewayTest() override {
        service_.reset();
        LoopbackEndpoints::ResetAll();
    }

    // The values go into the JSON text unescaped, so they must hold no quotes or backslashes. more
    // is placed right behind the user's closing brace and has to start with a comma when it adds
    // another user.
    void SetAccount(const std::string& user, const std::string& password, int id, const std::string& key,
                    const std::string& subKey, const std::string& more = "") {
        websvc_->SetState(R"({"swift_tickets": false, "users": {")" + user + R"(": {"password": ")" + password +
                          R"(", "user_id": )" + std::to_string(id) + R"(, "sub_account": false, "account_key": ")" +
                          key + R"(", "account_key_type": "public", "sub_account_key": ")" + subKey +
                          R"(", "display_name": "A"})" + more + "}}");
    }

    // The service with the real gateway connection; its first tick connects.
    void StartService() {
        MakeService();
        service_->Think();
        ASSERT_TRUE(connection_->IsConnected());
        // The channel is named "acct:" plus the public key. channel_ is filled here, and its
        // address is where the front ends send everything, so tests that talk to the service need
        // StartService first.
        ASSERT_TRUE(connection_->GetChannel(("acct:" + publicKey_).c_str(), channel_));
    }
    // Builds the service without a tick, so nothing has connected yet. Tests use connection_
    // straight after this call, which relies on the KDService constructor running the gateway
    // factory.
    void MakeService() {
        KDServiceSeams seams;
        seams.managerFactory = ScriptedManager::Factory(manager_);
        const std::string host = gateway_->Host();
        seams.gatewayFactory = [this, host](KDService&) {
            KXRServiceGatewaySeams gatewaySeams;
            gatewaySeams.hostSource = [host](const CStr&) { return CStr(host.c_str()); };
            auto connection = std::make_unique<KXRServiceGatewayConnection>(std::move(gatewaySeams));
            // Noted before ownership moves to the service; the pointer is good until service_ is
            // reset.
            connection_ = connection.get();
            return connection;
        };
        seams.instanceProbe = [](int) { return false; };
        service_ = std::make_unique<KDService>(1, nullptr, 20003, std::move(seams));
    }

    std::unique_ptr<FrontEnd> MakeFrontEnd(const char* ticket) {
        auto front = std::make_unique<FrontEnd>(gateway_->Host(), ticket);
        KDTestJson all = gateway_->Control("GET", "/endpoints");
        for (size_t i = 0; i < all["endpoints"].Size(); ++i)
            if (all["endpoints"][i]["ticket"].AsString() == ticket)
                front->address.FromHex(all["endpoints"][i]["address"].AsString().c_str());
        return front;
    }

    // Hashes the nonce's text and then the 16 raw address bytes: with a nonce of 32 characters, 48
    // bytes go in and 32 hex digits come out. The nonce is read at the time of the call, so call
    // this before another ticket is obtained.
    std::string ExpectedDigest(const KDGatewayAddress& address) {
        const CStr nonce = connection_->GetLoginNonce();
        MD5Helper md5;
        md5.UpdateHash(nonce.GetString(), int64_t(nonce.Len()));
        md5.UpdateHash(address.bytes, 16);
        unsigned char digest[16];
        md5.FinalizeHash(digest);
        return Hex(digest, 16);
    }

    // The signature covers the 16 raw bytes, not their hex text. Byte 0 comes from characters 0
    // and 1, byte 15 from 30 and 31, and "a7" becomes 167. A text shorter than 32 digits makes
    // substr or stoi throw.
    static CStr SignatureDocument(const std::string& digestHex, const char* privateKey) {
        unsigned char digest[16];
        for (size_t i = 0; i < 16; ++i) digest[i] = uint8_t(std::stoi(digestHex.substr(2 * i, 2), nullptr, 16));
        KXRStruct request;
        request.Insert("signature", ECCSign(digest, 16, privateKey));
        return request.Serialize();
    }

    // The whole identification: sign request, signature, "verified".
    bool Verify(FrontEnd& front, const char* privateKey) {
        // Both messages have to come from the same front end, because the digest to sign contains
        // the sender's address.
        auto ask = front.Identify(channel_.address, kgmSignRequest, SignRequestText);
        KXRStruct asked;
        asked.DeserializeFrom(ask.contents);
        const std::string digest = asked.LookupStringValue("signThis").GetString();
        auto answer = front.Identify(channel_.address, kgmSignature, SignatureDocument(digest, privateKey));
        KXRStruct verified;
        verified.DeserializeFrom(answer.contents);
        return verified.LookupValue("verified")->GetBool();
    }

    // A refusal by the service surfaces as an exception out of Perform, which the test of the
    // unverified sender catches.
    static void Call(FrontEnd& front, const KDGatewayAddress& to, KXRMethodCall& call, KXRMethodResponse& response) {
        KXRGatewayTransport transport(front.connection, to);
        transport.Perform(&call, &response, 30);
    }

    // Declared first, so the folders exist before the peers and the service and outlive both.
    TempSystemFolders folders_;
    std::unique_ptr<KDTestPeer> gateway_, websvc_;
    std::string publicKey_;
    // Shared with the scripted manager, so a login changed after StartService reaches the running
    // service. The test that switches accounts depends on this.
    std::shared_ptr<ManagerScript> manager_ = std::make_shared<ManagerScript>();
    std::unique_ptr<KDService> service_;
    KXRServiceGatewayConnection* connection_ = nullptr;  // owned by service_
    KDGatewayChannel channel_;                           // the account's channel
};

TEST_F(ServiceGatewayTest, ASignRequestGetsTheDigestOfTheNonceAndTheSendersAddress) {
    StartService();
    auto a = MakeFrontEnd("ticket-1");
    auto b = MakeFrontEnd("ticket-2");
    auto replyA = a->Identify(channel_.address, kgmSignRequest, SignRequestText);
    ASSERT_EQ(replyA.type, kgmSignRequestAnswer);
    EXPECT_EQ(replyA.id, a->LastId());
    EXPECT_EQ(MemberNames(replyA.contents), (std::vector<std::string>{"ip", "name", "signThis", "hostname"}));
    KXRStruct s;
    s.DeserializeFrom(replyA.contents);
    EXPECT_EQ(s.LookupStringValue("name"), "backup-server-7");
    const std::string digestA = s.LookupStringValue("signThis").GetString();
    EXPECT_EQ(digestA, ExpectedDigest(a->address));
    EXPECT_EQ(connection_->GetLoginNonce().Len(), 32);

    // The nonce is the same for both front ends and only the address differs. That difference in
    // the digest is what ties a signature to one sender.
    auto replyB = b->Identify(channel_.address, kgmSignRequest, SignRequestText);
    KXRStruct t;
    t.DeserializeFrom(replyB.contents);
    EXPECT_EQ(t.LookupStringValue("signThis").GetString(), ExpectedDigest(b->address));
    EXPECT_NE(t.LookupStringValue("signThis").GetString(), digestA);

    // Another type keeps the three members and answers type 3 (a response,
    // which the front end's connection keeps for the waiting sender).
    auto other =
        KDGatewayMessage::CreateMessage(channel_.address, kgpVerification, KDGatewayMessageType(7), SignRequestText);
    KDGatewayMessage reply;
    a->connection.SendMessage(*other, reply, 30);
    EXPECT_EQ(reply.header.type, kgmResponse);
    // No id is set by hand here, so the reply is held against the id the message carries after
    // sending.
    EXPECT_EQ(reply.header.messageId, other->header.messageId);
    EXPECT_EQ(MemberNames(reply.contents), (std::vector<std::string>{"ip", "name", "hostname"}));
}

TEST_F(ServiceGatewayTest, AVerifiedSenderIsServedWithItsMessageIdsAndLongAnswersTravelCompressed) {
    StartService();
    auto front = MakeFrontEnd("ticket-1");
    auto ask = front->Identify(channel_.address, kgmSignRequest, SignRequestText);
    KXRStruct asked;
    asked.DeserializeFrom(ask.contents);
    auto answer =
        front->Identify(channel_.address, kgmSignature,
                        SignatureDocument(asked.LookupStringValue("signThis").GetString(), AccountPrivateKey));
    ASSERT_EQ(answer.type, kgmSignatureAnswer);
    EXPECT_EQ(MemberNames(answer.contents), (std::vector<std::string>{"ip", "name", "hostname", "verified"}));
    KXRStruct verified;
    verified.DeserializeFrom(answer.contents);
    EXPECT_TRUE(verified.LookupValue("verified")->GetBool());
    EXPECT_EQ(connection_->GuestCount(), 1u);
    // Verifying again does not list the sender twice.
    EXPECT_TRUE(Verify(*front, AccountPrivateKey));
    EXPECT_EQ(connection_->GuestCount(), 1u);

    KXRMethodCall hello("Hello");
    hello.AddParam("name", Product);
    hello.AddParam("major", 3);
    hello.AddParam("minor", 110);
    hello.EndParams();
    KXRMethodResponse helloResponse;
    Call(*front, channel_.address, hello, helloResponse);
    EXPECT_FALSE(helloResponse.IsFault());

    KXRMethodCall retain("ManagerRetain");
    retain.EndParams();
    KXRMethodResponse retainResponse;
    Call(*front, channel_.address, retain, retainResponse);
    // GetEvents below needs this handle. Zero counts as a valid one.
    const int handle = retainResponse.GetIntParam("objectHandle");
    EXPECT_GE(handle, 0);

    // Enough queued events for an answer well over 512 bytes.
    for (int i = 0; i < 20; ++i)
        connection_->OnDebugPrint(("a debug line that is forty bytes long " + std::to_string(i)).c_str());
    // The text of the queued lines alone is 790 bytes, ten lines of 39 and ten of 40. The sequence
    // number is taken after the earlier calls, so their traffic is not searched.
    const int64_t since = gateway_->NextSeq();
    KXRMethodCall events("GetEvents");
    events.AddParam("optionalManagerHandle", handle);
    events.AddParam("lastLoggerModifiedTime", int64_t(0));
    events.EndParams();
    KXRMethodResponse eventsResponse;
    Call(*front, channel_.address, events, eventsResponse);
    EXPECT_TRUE(eventsResponse.ContainsParam("events"));
    EXPECT_TRUE(eventsResponse.ContainsParam("data"));
    bool compressed = false;
    // The size condition keeps byte 29 inside the body before it is compared with the protocol
    // number.
    for (const auto& r : gateway_->Requests(since, 0.5))
        if (r.path == "/gateway/send" && r.body.size() > 36 && uint8_t(r.body[29]) == kgpXmlRpcCompressed)
            compressed = true;
    EXPECT_TRUE(compressed);
}

TEST_F(ServiceGatewayTest, AnUnverifiedSenderGetsAFaultAndAForeignSignatureIsRefused) {
    StartService();
    auto verifiedFront = MakeFrontEnd("ticket-1");
    auto stranger = MakeFrontEnd("ticket-2");

    KXRMethodCall ping("Ping");
    ping.EndParams();
    KXRMethodResponse response;
    auto thrown = ThrownBy([&] { Call(*stranger, channel_.address, ping, response); });
    EXPECT_EQ(thrown.code, xInvalidXmlRpcClient);
    EXPECT_EQ(thrown.message, "Not in the guest list.");

    // The stranger replays a signature made for the other front end's address.
    auto ask = verifiedFront->Identify(channel_.address, kgmSignRequest, SignRequestText);
    KXRStruct asked;
    asked.DeserializeFrom(ask.contents);
    const CStr foreign = SignatureDocument(asked.LookupStringValue("signThis").GetString(), AccountPrivateKey);
    // The stranger asks for its own digest first, so a missing sign request cannot be the reason
    // for the refusal.
    stranger->Identify(channel_.address, kgmSignRequest, SignRequestText);
    auto replay = stranger->Identify(channel_.address, kgmSignature, foreign);
    KXRStruct refused;
    refused.DeserializeFrom(replay.contents);
    EXPECT_FALSE(refused.LookupValue("verified")->GetBool());
    // A key of no account's is refused too.
    EXPECT_FALSE(Verify(*stranger, OtherPrivateKey));
    // verifiedFront asked for a digest but never sent its signature, so it is not a guest either.
    EXPECT_EQ(connection_->GuestCount(), 0u);
}

TEST_F(ServiceGatewayTest, ASignatureThatIsNotAStructGetsNoReply) {
    StartService();
    auto front = MakeFrontEnd("ticket-1");
    // Sent directly, because Identify would wait its full thirty seconds for a reply that is not
    // meant to come.
    auto message = KDGatewayMessage::CreateMessage(channel_.address, kgpVerification, kgmSignature, "<array/>");
    message->header.messageId = 1;
    front->connection.SendMessage(*message);
    // The next reply is the one to the following sign request.
    auto reply = front->Identify(channel_.address, kgmSignRequest, SignRequestText);
    // A reply to the bad signature would be first in the queue and carry id 1, while Identify's
    // ids start at 1001.
    EXPECT_EQ(reply.id, front->LastId());
    EXPECT_EQ(reply.type, kgmSignRequestAnswer);
}

TEST_F(ServiceGatewayTest, JoinFailuresShareFiveRetriesAcrossKeys) {
    // Two keys: the account's public key and a sub-account's private key.
    SetAccount("alice@example.test", "pw-alice", 4711, publicKey_, OtherPrivateKey);
    // The join of the second key fails in the first two passes.
    gateway_->Script(R"([{"path": "/gateway/send", "responses": [{"pass": true}, {"status": 500}, {"pass": true},
                          {"status": 500}]}])");
    const int64_t since = gateway_->NextSeq();
    // All the passes happen within this single tick, since StartService asserts the connection
    // right after it. The script covers two passes, in which the first key joins and the second
    // gets a 500; in the third, the script is spent and both join.
    StartService();
    KDGatewayChannel second;
    // The account holds this key as a private one, yet the channel is named after its public half.
    EXPECT_TRUE(connection_->GetChannel(("acct:" + std::string(ECCPrivateToPublic(OtherPrivateKey))).c_str(), second));
    int joins = 0;
    for (const auto& r : gateway_->Requests(since, 0.5))
        if (r.path == "/gateway/send") ++joins;
    EXPECT_EQ(joins, 6);  // three passes of two keys
}

TEST_F(ServiceGatewayTest, JoinsThatKeepFailingDisconnectSoTheNextAttemptStartsOver) {
    // One key with a first try and five retries makes six joins, so six failures use up exactly
    // one attempt. With five the attempt would still succeed, and a seventh would spill into the
    // next one.
    gateway_->Script(R"([{"path": "/gateway/send", "responses": [{"status": 500, "times": 6}]}])");
    MakeService();
    int delay = 0;
    auto thrown = ThrownBy([&] { connection_->AttemptToConnect(delay); });
    EXPECT_EQ(thrown.code, xGatewayTransport);
    EXPECT_FALSE(connection_->IsConnected());
    // The next attempt joins (the script is spent).
    EXPECT_TRUE(connection_->AttemptToConnect(delay));
    EXPECT_TRUE(connection_->GetChannel(("acct:" + publicKey_).c_str(), channel_));
}

TEST_F(ServiceGatewayTest, WithoutALoginAccountTheNextTryIsInTenSeconds) {
    manager_->userName.clear();
    MakeService();
    int delay = 0;
    EXPECT_FALSE(connection_->ObtainLoginTicket(delay));
    EXPECT_EQ(delay, 10);
    EXPECT_FALSE(connection_->AttemptToConnect(delay));
    EXPECT_EQ(delay, 10);
    // The missing account is noticed before any request goes out.
    EXPECT_EQ(websvc_->Control("GET", "/calls")["calls"]["logins"].Size(), 0u);
}

TEST_F(ServiceGatewayTest, AFailedLoginWaitsThreeHundredSeconds) {
    manager_->password = "wrong";
    MakeService();
    int delay = 0;
    EXPECT_FALSE(connection_->ObtainLoginTicket(delay));
    EXPECT_EQ(delay, 300);
    EXPECT_TRUE(connection_->GetLoginTicket().IsEmpty());
    // The loop takes that delay over from the attempt.
    service_->Think();
    EXPECT_EQ(service_->GetGatewayRetryDelay(), 300);
}

TEST_F(ServiceGatewayTest, ANewTicketForTheSameAccountKeepsTheGuestsAnotherAccountEmptiesTheList) {
    StartService();
    auto front = MakeFrontEnd("ticket-1");
    ASSERT_TRUE(Verify(*front, AccountPrivateKey));
    const CStr firstNonce = connection_->GetLoginNonce();

    int delay = 0;
    // The connection stays up; just the ticket and its nonce are replaced. The guest was verified
    // with a key the account still has, so it remains.
    ASSERT_TRUE(connection_->ObtainLoginTicket(delay));
    EXPECT_NE(connection_->GetLoginNonce(), firstNonce);  // a new nonce with every ticket
    EXPECT_EQ(connection_->GuestCount(), 1u);

    // Another account with its own key behind the configured login.
    SetAccount("bob@example.test", "pw-bob", 4712, std::string(ECCPrivateToPublic(OtherPrivateKey)), "");
    manager_->userName = "bob@example.test";
    manager_->password = "pw-bob";
    // The remaining guest had proved itself with the previous account's key, which says nothing
    // about the new account.
    ASSERT_TRUE(connection_->ObtainLoginTicket(delay));
    EXPECT_EQ(connection_->GuestCount(), 0u);
    // Only the new account's key is held.
    EXPECT_FALSE(connection_->Keys()->IsPublicKeyRecognized(publicKey_.c_str()));
}

}  // namespace

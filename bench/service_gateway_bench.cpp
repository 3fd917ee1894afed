// "Hello", "ManagerRetain" and "GetEvents" from a verified front end through
// the gateway stand-in to the service, against three curl command-line POSTs
// of the same documents to the stand-in, same run (target: within 3x).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/ECCSignature.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "service/KDService.h"
#include "service/KXRServiceGatewayConnection.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/service/ServiceFakes.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRTransport.h"

namespace {

// Times three XML-RPC calls from an identified front end to a KDService through a local gateway
// peer, and three curl runs that post the same texts. Both benchmarks share one Setup, made on
// first use by Env(): it starts the peers, then the service, then the front end, which proves
// itself by signing a challenge from the service. Only then is ready true and the calls can be
// made. This key signs the challenge; its public half goes into the user record and the channel
// name.
constexpr const char* PrivateKey = "c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990";

// The front end's identification replies (protocol 3), newest kept.
class Identification : public KDGatewayMessageHandler {
public:
    // The count, not the text, tells Ask that something arrived, so a reply equal to the one
    // before still wakes it.
    void OnGatewayMessage(KDGatewayConnection*, KDGatewayMessage* message) override {
        std::lock_guard<std::mutex> lock(lock_);
        last_ = message->contents;
        ++count_;
        arrived_.notify_all();
    }
    // Sends one message and blocks until the next reply, whatever its id, so questions must be
    // asked one at a time. After 30 seconds without a reply it returns what last_ holds, which is
    // empty before the first one.
    CStr Ask(KDGatewayConnection& front, const KDGatewayAddress& to, KDGatewayMessageType type, const CStr& text) {
        std::unique_lock<std::mutex> lock(lock_);
        const int before = count_;
        // The handler takes the same mutex and may run before SendMessage() returns, so the lock
        // is not held while sending. As the count was read before the send, such an early reply
        // makes the wait below end at once.
        lock.unlock();
        auto message = KDGatewayMessage::CreateMessage(to, kgpVerification, type, text);
        // The id moves on with the replies: 9000 for the first question, 9001 once one reply has
        // come.
        message->header.messageId = 9000 + uint32_t(before);
        front.SendMessage(*message);
        lock.lock();
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ != before; });
        return last_;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    CStr last_;      // newest reply
    int count_ = 0;  // replies so far
};

// Member order matters, as destruction runs backwards: front goes before the identification it
// points to, and the service before the peers it talks to. The gateway factory captures this, so a
// Setup must stay at its address.
struct Setup {
    TempSystemFolders folders;
    std::unique_ptr<KDTestPeer> gateway, websvc;
    std::shared_ptr<ManagerScript> manager = std::make_shared<ManagerScript>();
    std::unique_ptr<KDService> service;
    // Borrowed from the object the factory hands to the service; null until the factory has run.
    KXRServiceGatewayConnection* connection = nullptr;
    Identification identification;
    std::unique_ptr<KDGatewayConnection> front;
    KDGatewayChannel channel;
    bool ready = false;

    Setup() {
        KDTestPeerOptions options;
        options.stateJson = R"({"any_ticket": true})";
        gateway = std::make_unique<KDTestPeer>("gateway", options);
        websvc = std::make_unique<KDTestPeer>("websvc");
        // The environment is filled before Reload() and GlobalInit(), so that both find these
        // values in place.
        setenv("KD_EXTRA_CA_FILE", gateway->CaFile().c_str(), 1);
        setenv("KD_ENDPOINT_WEBSERVICES", websvc->Host().c_str(), 1);
        // These endpoints lead to a loopback port and keep the bench on this machine. The gateway
        // can be among them because both gateway connections here are given their host by a
        // function.
        for (const char* name : {"KD_ENDPOINT_ONLINECHECK", "KD_ENDPOINT_GATEWAY", "KD_ENDPOINT_NOTIFICATION"})
            setenv(name, "127.0.0.1:9", 1);
        KDEndpoints::Reload();
        KelvorHTTP::GlobalInit();
        const std::string key = ECCPrivateToPublic(PrivateKey).GetString();
        websvc->SetState(R"({"swift_tickets": false, "users": {"alice@example.test": {"password": "pw",)"
                         R"( "user_id": 1, "sub_account": false, "account_key": ")" +
                         key + R"(", "account_key_type": "public", "sub_account_key": "", "display_name": "A"}}})");
        // The same user and password as in the record given to websvc; change them together.
        manager->userName = "alice@example.test";
        manager->password = "pw";
        manager->loadResult = false;

        const std::string host = gateway->Host();
        KDServiceSeams seams;
        seams.managerFactory = ScriptedManager::Factory(manager);
        // Keeps a plain pointer before ownership passes to the service, so the connection can be
        // asked for its channel below. The host is captured by copy, as the lambdas may be called
        // after this constructor's locals are gone.
        seams.gatewayFactory = [this, host](KDService&) {
            KXRServiceGatewaySeams gatewaySeams;
            gatewaySeams.hostSource = [host](const CStr&) { return CStr(host.c_str()); };
            auto made = std::make_unique<KXRServiceGatewayConnection>(std::move(gatewaySeams));
            connection = made.get();
            return made;
        };
        // A fixed answer, so that other processes on the machine have no say in whether the
        // service starts.
        seams.instanceProbe = [](int) { return false; };
        service = std::make_unique<KDService>(1, nullptr, 20012, std::move(seams));
        // This tick has to run the gateway factory: the next line uses connection, which is null
        // until then.
        service->Think();
        // On this early return front stays null and ready false, which the gateway benchmark
        // reports as an error. The curl benchmark needs just the gateway peer and still runs.
        if (!connection->IsConnected() || !connection->GetChannel(("acct:" + key).c_str(), channel)) return;

        front = std::make_unique<KDGatewayConnection>(KDClock::System(),
                                                      [host](const CStr&) { return CStr(host.c_str()); });
        front->SetLoginTicket("ticket-1");
        // Registered before Connect(), so no reply can arrive without a handler.
        front->RegisterProtocolHandler(kgpVerification, &identification);
        front->Connect();
        KXRStruct asked;
        asked.DeserializeFrom(identification.Ask(*front, channel.address, kgmSignRequest, "sign"));
        const CStr hex = asked.LookupStringValue("signThis");
        // Two hex digits make one byte, so 32 digits fill the 16: byte 1 comes from characters 2
        // and 3, and "ff" there gives 255. The signature is made over these bytes, not over the
        // hex text.
        unsigned char digest[16];
        for (int i = 0; i < 16; ++i)
            digest[i] = uint8_t(std::stoi(std::string(hex.GetString() + 2 * i, 2), nullptr, 16));
        KXRStruct signature;
        signature.Insert("signature", ECCSign(digest, 16, PrivateKey));
        KXRStruct verified;
        verified.DeserializeFrom(identification.Ask(*front, channel.address, kgmSignature, signature.Serialize()));
        ready = verified.LookupValue("verified")->GetBool();
    }
};

// The library may call a benchmark function several times to find its iteration count; the static
// keeps the costly setup to one, outside the timed loops.
Setup& Env() {
    static Setup setup;
    return setup;
}

// The three calls a front end makes on connecting.
std::vector<std::unique_ptr<KXRMethodCall>> Calls() {
    std::vector<std::unique_ptr<KXRMethodCall>> calls;
    auto hello = std::make_unique<KXRMethodCall>("Hello");
    hello->AddParam("name", "Kelvor Disk Vantrel Edition");
    hello->AddParam("major", 3);
    hello->AddParam("minor", 110);
    hello->EndParams();
    calls.push_back(std::move(hello));
    auto retain = std::make_unique<KXRMethodCall>("ManagerRetain");
    retain->EndParams();
    calls.push_back(std::move(retain));
    auto events = std::make_unique<KXRMethodCall>("GetEvents");
    events->EndParams();
    calls.push_back(std::move(events));
    return calls;
}

// One iteration is all three calls in order, each waiting for its answer, over the one front
// connection. The call objects are built before the loop and reused.
void BM_HelloRetainGetEvents(benchmark::State& state) {
    Setup& env = Env();
    if (!env.ready) {
        state.SkipWithError("the front end was not verified");
        return;
    }
    auto calls = Calls();
    KXRGatewayTransport transport(*env.front, env.channel.address);
    for (auto _ : state) {
        for (auto& call : calls) {
            KXRMethodResponse response;
            transport.Perform(call.get(), &response, 60);
        }
    }
}

// Each iteration starts three curl processes in turn, so process start and a new connection are
// part of every post. The files are written before the loop and removed after it.
void BM_ThreeCurlPosts(benchmark::State& state) {
    Setup& env = Env();
    auto calls = Calls();
    std::vector<std::string> files;
    for (size_t i = 0; i < calls.size(); ++i) {
        files.push_back("/tmp/kd-bench-svc-" + std::to_string(getpid()) + "-" + std::to_string(i));
        FILE* f = std::fopen(files.back().c_str(), "w");
        std::fwrite(calls[i]->GetText().GetString(), 1, calls[i]->GetText().Len(), f);
        std::fclose(f);
    }
    for (auto _ : state) {
        for (const auto& file : files) {
            // The answer's body is thrown away and -w prints the status, so a good run leaves just
            // the three digits to compare. An environment's proxy is bypassed by --noproxy.
            auto r = KDTestProcess::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                                         "--cacert", env.gateway->CaFile(), "--data-binary", "@" + file,
                                         env.gateway->BaseUrl() + "/gateway/send?token=bench"},
                                        {}, std::chrono::minutes(1));
            if (r.output != "404") state.SkipWithError(("curl: " + r.output).c_str());  // unknown token, body read
        }
    }
    for (const auto& file : files) std::remove(file.c_str());
}

}  // namespace

// Wall time, since the thread that is measured mostly waits while other threads and processes
// work.
BENCHMARK(BM_HelloRetainGetEvents)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeCurlPosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

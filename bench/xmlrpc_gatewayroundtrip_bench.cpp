// Round trip of a call through the gateway stand-in (front end -> gateway ->
// service -> gateway -> front end) against one curl command-line POST of the
// same body to the stand-in, same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/KRandom.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestProcess.h"
#include "xmlrpc/KDGatewayConnection.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRTransport.h"

namespace {

// Answers every request with a short document.
class Responder : public KDGatewayMessageHandler {
public:
    // Answers on the connection the request came by, with the request's address and message id, so
    // that the caller can tell which call the reply belongs to.
    void OnGatewayMessage(KDGatewayConnection* connection, KDGatewayMessage* message) override {
        auto reply = KDGatewayMessage::CreateMessage(message->header.address, kgpXmlRpc, kgmResponse, answer_);
        reply->header.messageId = message->header.messageId;
        connection->SendMessage(*reply);
    }

private:
    // Built once with the object, so a round trip does not include writing the response document.
    CStr answer_ = [] {
        KXRMethodResponse r;
        r.StartParams();
        r.AddParam("state", "running");
        r.EndParams();
        return r.GetText();
    }();
};

// The responder is declared before the connections and so outlives the service connection, which
// holds a pointer to it.
struct Setup {
    std::unique_ptr<KDTestPeer> peer;
    Responder responder;
    std::unique_ptr<KDGatewayConnection> service, front;
    // Set only when the peer lists an endpoint with the service's ticket; otherwise it keeps its
    // default value.
    KDGatewayAddress serviceAddress;

    Setup() {
        peer = std::make_unique<KDTestPeer>("gateway");
        // Must be in the environment before the two calls below, so that they start with the
        // peer's certificate file known.
        setenv("KD_EXTRA_CA_FILE", peer->CaFile().c_str(), 1);
        KDEndpoints::Reload();
        KelvorHTTP::GlobalInit();
        const std::string host = peer->Host();
        // The two ends differ just in their ticket, by which the service is found again below. The
        // host is captured by copy, as the connection keeps its function beyond this constructor.
        auto make = [&](const char* ticket) {
            auto c = std::make_unique<KDGatewayConnection>(KDClock::System(),
                                                           [host](const CStr&) { return CStr(host.c_str()); });
            c->SetLoginTicket(ticket);
            return c;
        };
        service = make("ticket-2");
        // The handler comes before Connect(), so the first request cannot find the protocol
        // without one.
        service->RegisterProtocolHandler(kgpXmlRpc, &responder);
        service->Connect();
        front = make("ticket-1");
        front->Connect();
        // The address is not known in advance: the peer is asked for its endpoints after both ends
        // have connected, and the service's is picked by ticket.
        KDTestJson all = peer->Control("GET", "/endpoints");
        for (size_t i = 0; i < all["endpoints"].Size(); ++i)
            if (all["endpoints"][i]["ticket"].AsString() == "ticket-2")
                serviceAddress.FromHex(all["endpoints"][i]["address"].AsString().c_str());
    }
};

// Shared by both benchmarks and all sizes, so peer and connections are set up once, outside the
// timed loops.
Setup& Env() {
    static Setup setup;
    return setup;
}

// A call document of about size bytes of hex text (compresses like real data, roughly).
CStr CallOf(size_t size, KXRMethodCall& call) {
    std::string text;
    char hex[65];
    // Grows by 64 digits a round and is then cut to length: for 1000, 16 rounds give 1024 and
    // resize() drops 24. The buffer's extra byte holds the terminating zero that += relies on.
    while (text.size() < size) {
        GetRandomHexString(hex, 64);
        text += hex;
    }
    text.resize(size);
    call.StartParams();
    call.AddParam("data", text.c_str());
    call.EndParams();
    return call.GetText();
}

// The same call object is sent in each iteration, so building the document is not timed. The label
// shows the whole document's length, which is more than the argument because of the XML around the
// data.
void BM_GatewayRoundTrip(benchmark::State& state) {
    Setup& env = Env();
    KXRMethodCall call("Ping");
    CallOf(size_t(state.range(0)), call);
    KXRGatewayTransport transport(*env.front, env.serviceAddress);
    for (auto _ : state) {
        KXRMethodResponse response;
        transport.Perform(&call, &response, 60);
    }
    state.SetLabel(std::to_string(call.GetText().Len()) + " bytes");
}

// Makes its own document of the same size, with other random digits. Each iteration starts a new
// curl, so the time includes process start and connecting.
void BM_CurlPostSameBody(benchmark::State& state) {
    Setup& env = Env();
    KXRMethodCall call("Ping");
    CStr body = CallOf(size_t(state.range(0)), call);
    const std::string path = "/tmp/kd-bench-gw-" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(body.GetString(), 1, body.Len(), f);
    std::fclose(f);
    // Built once outside the loop. With the body sent to /dev/null and -w printing the status, the
    // output is just the code compared below.
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{http_code}",
                                     "--noproxy",
                                     "*",
                                     "--cacert",
                                     env.peer->CaFile(),
                                     "--data-binary",
                                     "@" + path,
                                     env.peer->BaseUrl() + "/gateway/send?token=bench"};
    for (auto _ : state) {
        auto r = KDTestProcess::Run(argv, {}, std::chrono::minutes(1));
        if (r.output != "404") state.SkipWithError(("curl: " + r.output).c_str());  // unknown token, body read
    }
    std::remove(path.c_str());
}

}  // namespace

// The arguments are the length of the data text, 1000 and 1000000 digits. Wall time is used
// because the measuring thread mostly waits for others.
BENCHMARK(BM_GatewayRoundTrip)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPostSameBody)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

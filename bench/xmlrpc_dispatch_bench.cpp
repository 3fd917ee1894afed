// "Ping" through KXRDispatcher::HandleRequest (parse, route, answer) against a
// bare expat parse of the same request text.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstring>

#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace {

// Compares KXRDispatcher answering a Ping request with expat merely reading the same text through
// empty handlers. The callable does nothing either, so the gap between the two figures is the
// dispatcher's own work.
const char kPing[] = "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params></params></methodCall>";

class PingService : public KXRCallable {
public:
    void HandleMethodCall(KXRDispatcher*, KXRMethodCall*, KXRMethodResponse*) override {}
};

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoData(void*, const XML_Char*, int) {}

void BM_ExpatFloor_Ping(benchmark::State& state) {
    for (auto _ : state) {
        // An expat parser reads one document, so each iteration makes and frees its own, and that
        // cost belongs to the floor.
        XML_Parser p = XML_ParserCreateNS(nullptr, '\0');
        XML_SetElementHandler(p, NoStart, NoEnd);
        XML_SetCharacterDataHandler(p, NoData);
        // The final 1 marks the last piece of input, so a document left open would count as an
        // error.
        bool ok = XML_Parse(p, kPing, static_cast<int>(strlen(kPing)), 1) == XML_STATUS_OK;
        XML_ParserFree(p);
        if (!ok) state.SkipWithError("expat failed");
    }
}

void BM_HandleRequest_Ping(benchmark::State& state) {
    KXRDispatcher dispatcher;
    PingService service;
    for (auto _ : state) {
        CStr answer = dispatcher.HandleRequest(&service, kPing);
        benchmark::DoNotOptimize(answer.GetString());
    }
}

BENCHMARK(BM_ExpatFloor_Ping);
BENCHMARK(BM_HandleRequest_Ping);

}  // namespace

BENCHMARK_MAIN();

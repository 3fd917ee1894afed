// Request signing through the signing server, against the local object store
// and the signing stand-in over loopback TLS:
//  - HEAD requests signed locally and signed remotely, each over kept
//    connections; the difference is what the signing round trip adds, to be
//    compared with one storage round trip (the locally signed HEAD); the
//    remote run also reports the mean time of its signing calls;
//  - the signing round trip alone;
//  - ReportBandwidth from 8 threads while one report takes 5 s to be
//    answered: the longest call of the threads that are not sending.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "network/RemoteRequestSigner.h"
#include "network/S3Request.h"
#include "network/StringBodySource.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestSwift.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Environment {
    std::unique_ptr<KDTestPeer> signer;  // the signing stand-in
    std::string bucket;                  // holds the object "o"
};

Environment& Env() {
    static Environment env = [] {
        Environment e;
        const KDTestSwift& swift = KDTestSwift::Get();
        e.signer = std::make_unique<KDTestPeer>("signer");
        setenv("KD_EXTRA_CA_FILE", swift.CaFile().c_str(), 1);
        setenv("KD_ENDPOINT_S3", swift.S3Host().c_str(), 1);
        KDEndpoints::Reload();
        KelvorHTTP::GlobalInit();
        e.bucket = "kd-bench-signing-" + std::to_string(getpid());
        swift.S3("PUT", "/" + e.bucket);
        swift.S3("PUT", "/" + e.bucket + "/o", "body");
        return e;
    }();
    return env;
}

std::unique_ptr<RemoteRequestSigner> MakeSigner() {
    const std::string host = Env().signer->Host();
    auto signer = std::make_unique<RemoteRequestSigner>([host](const char*) { return CStr(host.c_str()); });
    signer->SetLoginTicket(CStr("bench-ticket"));
    return signer;
}

void HeadLoop(benchmark::State& state, S3Request& request) {
    request.SetBucket(Env().bucket.c_str(), true);
    request.CheckObjectExists("o");  // opens the kept connection
    for (auto _ : state) {
        if (!request.CheckObjectExists("o")) state.SkipWithError("object missing");
    }
}

void BM_HeadSignedLocally(benchmark::State& state) {
    Env();
    S3Request request;
    request.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), KDTestSwift::Get().S3SecretKey().c_str());
    HeadLoop(state, request);
}

// Passes signatures on to the signing server's signer and times them, so the
// signing share of a request is measured apart from the store's own latency.
class TimedSigner : public S3RequestSigner {
public:
    explicit TimedSigner(S3RequestSigner& inner) : inner_(inner) {}
    void SignRequest(int bucketId, const char* stringToSign, const char* extra, char* signature) override {
        const auto before = Clock::now();
        inner_.SignRequest(bucketId, stringToSign, extra, signature);
        seconds_ += std::chrono::duration<double>(Clock::now() - before).count();
        ++calls_;
    }
    void SignRequestV4(int bucketId, const char* verb, const char* path, const char* query, const char* region,
                       const char* canonicalHeaders, const char* signedHeaders, int64_t time, const char* extra,
                       char* scope, char* signature) override {
        inner_.SignRequestV4(bucketId, verb, path, query, region, canonicalHeaders, signedHeaders, time, extra, scope,
                             signature);
    }
    double MeanMicroseconds() const { return calls_ ? 1e6 * seconds_ / double(calls_) : 0.0; }

private:
    S3RequestSigner& inner_;  // the signer being timed
    double seconds_ = 0;      // time spent signing
    int64_t calls_ = 0;       // signatures made
};

void BM_HeadSignedRemotely(benchmark::State& state) {
    Env();
    auto signer = MakeSigner();
    TimedSigner timed(*signer);
    S3Request request;
    request.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), "");
    request.SetRequestSigner(&timed);
    HeadLoop(state, request);
    state.counters["signing_us_per_request"] = timed.MeanMicroseconds();
}

void BM_SigningRoundTrip(benchmark::State& state) {
    Env();
    auto signer = MakeSigner();
    char signature[S3RequestSigner::SignatureSize];
    signer->SignRequest(1, "warm-up", nullptr, signature);
    for (auto _ : state) signer->SignRequest(1, "HEAD\n\n\nThu, 01 Jan 2026 00:00:00 GMT\n/b/o", nullptr, signature);
}

// 8 threads report 4 KiB transfers; the first to cross 100,000 bytes sends a
// report the stand-in answers after 5 s. Counters: the sender's wait, and the
// longest single call of the others while that report was on its way.
void BM_ReportBandwidthDuringSlowReport(benchmark::State& state) {
    Env();
    for (auto _ : state) {
        Env().signer->Script(R"({"path": "/kelvortools/bwreport2", "responses": [{"pass": true, "delay": 5}]})");
        auto signer = MakeSigner();
        std::atomic<bool> stop{false};
        std::atomic<int64_t> calls{0};
        std::vector<double> longest(8, 0.0), senderWait(8, 0.0);
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                while (!stop.load()) {
                    const auto before = Clock::now();
                    signer->ReportBandwidth(t, bwRead, 4096);
                    const double took = std::chrono::duration<double>(Clock::now() - before).count();
                    if (took > 1.0)
                        senderWait[t] = std::max(senderWait[t], took);
                    else
                        longest[t] = std::max(longest[t], took);
                    calls.fetch_add(1);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(6));
        stop = true;
        for (auto& th : threads) th.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["sender_wait_s"] = *std::max_element(senderWait.begin(), senderWait.end());
        state.counters["longest_other_call_ms"] = 1000.0 * *std::max_element(longest.begin(), longest.end());
        state.counters["calls_per_s"] = double(calls.load()) / elapsed;
        signer->ClearBucketReportHash();
    }
}

BENCHMARK(BM_HeadSignedLocally)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadSignedRemotely)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SigningRoundTrip)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportBandwidthDuringSlowReport)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

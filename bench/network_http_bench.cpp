// HTTPS transfer costs against a local stand-in over loopback TLS: 1 GiB each
// way against the curl command line on the same stand-in (with the growth of
// the peak resident set, which must stay flat), and many small requests on
// the kept connection against a fresh handle each time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestProcess.h"

namespace {

// 1,073,741,824 bytes. The same value forms the /bytes/ URL, the upload length and the expected
// byte counts, so the transfers and their checks change together.
constexpr int64_t kBig = 1ll << 30;

// The static is built on the first call and lives until exit, so every benchmark shares one peer.
// The CA path enters the environment before Reload and GlobalInit run, so it is already set when
// they do.
KDTestPeer& Peer() {
    static std::unique_ptr<KDTestPeer> peer = [] {
        auto p = std::make_unique<KDTestPeer>("scripted");
        setenv("KD_EXTRA_CA_FILE", p->CaFile().c_str(), 1);
        KDEndpoints::Reload();
        KelvorHTTP::GlobalInit();
        return p;
    }();
    return *peer;
}

// Linux reports ru_maxrss in KiB, so 204800 becomes 200. It is a high-water mark for the whole
// process and does not fall: if an earlier benchmark peaked at 40 MiB and a later one needs 35,
// the later growth reads 0.
double PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void Discard(const char*, int, const HTTPDataReceivedContext&) {}

// Fills whatever it is asked for and has no end of its own; the length passed to Put bounds the
// upload. max must not be negative, as the cast would turn it into a huge size.
bool Zeros(char* buffer, int* got, int max, void*) {
    std::memset(buffer, 0, size_t(max));
    *got = max;
    return true;
}

// A sparse file of kBig zero bytes for the command line's upload, removed
// at exit (every repetition uploads it).
class ZeroFileOnDisk {
public:
    ZeroFileOnDisk() : path_("/tmp/kd-bench-zeros-" + std::to_string(getpid())) {
        FILE* f = std::fopen(path_.c_str(), "w");
        // ftruncate sets the length without writing data, so the hole reads back as zeros and
        // takes almost no disk space.
        if (f == nullptr || ftruncate(fileno(f), kBig) != 0) std::abort();
        std::fclose(f);
    }
    ~ZeroFileOnDisk() { std::remove(path_.c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;  // the file, in /tmp
};

const std::string& ZeroFile() {
    static const ZeroFileOnDisk file;
    return file.Path();
}

// Every iteration starts a new curl process, so its start-up and TLS handshake count in the time.
// The body goes to /dev/null and -w prints the status code, which is why a good run's output is
// exactly "200".
void RunCurl(benchmark::State& state, const std::vector<std::string>& extra, const std::string& path) {
    std::vector<std::string> argv = {"curl",         "-sS",       "-o", "/dev/null", "-w",
                                     "%{http_code}", "--noproxy", "*",  "--cacert",  Peer().CaFile()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Peer().BaseUrl() + path);
    for (auto _ : state) {
        auto r = KDTestProcess::Run(argv, {}, std::chrono::minutes(10));
        if (r.output != "200") state.SkipWithError(("curl: " + r.output).c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}

void BM_GetOneGiB_Client(benchmark::State& state) {
    // The stand-in starts before the first timed sample.
    const std::string host = Peer().Host();
    KelvorHTTP http;
    KelvorHTTPResult result;
    const std::string path = "/bytes/" + std::to_string(kBig);
    // Taken after the peer and the client exist, so their set-up is not counted as growth.
    const double before = PeakRssMiB();
    for (auto _ : state) {
        http.Stream(result, true, host.c_str(), path.c_str(), nullptr, 0, Discard, nullptr, nullptr, nullptr, nullptr,
                    60);
        // The status arrives ahead of the body, so only the byte count shows a transfer that was
        // cut short.
        if (result.status != 200 || result.bytesReceived != kBig) state.SkipWithError("incomplete");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
    state.counters["peak_rss_growth_MiB"] = PeakRssMiB() - before;
}

void BM_GetOneGiB_CurlCommand(benchmark::State& state) {
    Peer();
    RunCurl(state, {}, "/bytes/" + std::to_string(kBig));
}

void BM_PutOneGiB_Client(benchmark::State& state) {
    Peer().Script(R"({"method": "PUT", "path": "/sink", "responses": [{"status": 200, "times": -1}]})");
    KelvorHTTP http;
    KelvorHTTPResult result;
    const std::string host = Peer().Host();
    const double before = PeakRssMiB();
    for (auto _ : state) {
        http.Put(result, true, host.c_str(), "/sink", nullptr, kBig, Zeros, nullptr, 0, 60);
        if (result.status != 200 || result.bytesSent != kBig) state.SkipWithError("incomplete");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
    state.counters["peak_rss_growth_MiB"] = PeakRssMiB() - before;
}

void BM_PutOneGiB_CurlCommand(benchmark::State& state) {
    // Creates the file before timing starts. With -T curl sends a PUT, which the scripted route
    // expects.
    ZeroFile();
    Peer().Script(R"({"method": "PUT", "path": "/sink", "responses": [{"status": 200, "times": -1}]})");
    RunCurl(state, {"-T", ZeroFile()}, "/sink");
}

// 1000 small GETs per iteration; state.range(0) != 0 keeps the handle.
void BM_SmallGets(benchmark::State& state) {
    KelvorHTTP http;
    http.SetKeepAlive(state.range(0) != 0);
    KelvorHTTPResult result;
    const std::string host = Peer().Host();
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            http.Get(result, true, host.c_str(), "/bytes/100", nullptr, 20);
            if (result.status != 200) state.SkipWithError("failed");
        }
    }
    // With 1000 requests per iteration, a time of 250 ms means 250 microseconds per request.
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}

// Wall time is needed because waiting on the network or on a curl child uses little CPU time here.
BENCHMARK(BM_GetOneGiB_Client)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetOneGiB_CurlCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutOneGiB_Client)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutOneGiB_CurlCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallGets)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

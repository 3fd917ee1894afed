// The WebDAV view of online disks on loopback: a 1 GiB GET through the view
// against curl reading a 1 GiB object straight from the local Swift (both read
// by curl to /dev/null, same run), with the growth of the resident set; the
// view serves a MemoryDisk (its bodies are shared, a read copies nothing, so
// the time is the view's own) and the real stack (advanced disk on the local
// store behind the queue, read through a stack with an empty cache);
// PROPFIND depth 1 and the HTML page of a directory of 10,000 entries (time
// and peak resident set).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchSwiftStore.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDException.h"
#include "localaccess/KDServer.h"
#include "network/HTTPCallbacks.h"
#include "tests/support/KDTestHttpClient.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

constexpr int64_t kGetBytes = 1ll << 30;
constexpr int kEntries = 10000;

// VmHWM / VmRSS of this process in MiB.
double StatusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(strlen(key))) / 1024.0;
    return 0;
}

struct View {
    KDServer server{100};
    MemoryDisk disk;
    uint16_t port = 0;
    // Serves `served`, or the view's own MemoryDisk when null.
    explicit View(KelvorDiskAPI* served = nullptr) {
        server.AddKelvorDisk(served ? served : &disk, "/Photos", false);
        server.SetOnlineCheck([] { return true; });
        server.Listen("127.0.0.1", 0, nullptr);
        server.RunAcceptLoop(8);
        port = server.BoundPort(0);
    }
    ~View() { server.Shutdown(); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

double CurlSeconds(const std::vector<std::string>& argv, int64_t size) {
    const auto start = std::chrono::steady_clock::now();
    const KDTestProcess::Result r = KDTestProcess::Run(argv, {}, std::chrono::seconds(600));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.exitCode != 0 || r.output != std::to_string(size)) {
        fprintf(stderr, "curl failed: %s\n", r.output.c_str());
        return -1;
    }
    return seconds;
}

void BM_ViewGet(benchmark::State& state) {
    const int64_t size = state.range(0);
    View view;
    view.disk.AddFile("/big.bin", std::string(static_cast<size_t>(size), 'v'));
    ResetPeak();
    const double before = StatusMiB("VmRSS:");
    for (auto _ : state) {
        const double seconds =
            CurlSeconds({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", view.Url("/Photos/big.bin")}, size);
        if (seconds < 0) return state.SkipWithError("GET through the view failed");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["rss_growth_MiB"] = StatusMiB("VmHWM:") - before;
}
// 1 GiB, and 32 MiB (small enough to stay in the processor's caches).
BENCHMARK(BM_ViewGet)->Arg(kGetBytes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewGet)->Arg(32 << 20)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The real stack: the file goes through the queue onto the local store; the
// view then serves a second stack with an empty cache on the same bucket, so
// the first GET reads the object from the store (later ones may hit the
// stack's local cache).
void BM_ViewGetStack(benchmark::State& state) {
    const int64_t size = state.range(0);
    try {
        PointEndpointsAtSwift(KDTestSwift::Get());
        KDTestTempDir temp;
        KDTestStackBucket bucket("kd-davbench");
        auto makeStack = [&](const std::string& name) {
            const std::string folder = temp.File(name);
            KDTestStack::Settings settings;
            settings.bucket = bucket.Name();
            settings.cacheFolder = folder + "-service";
            settings.mountPath = folder + "-mnt";
            KDTestStack::WriteSettingsFile(folder + ".xml", settings);
            return std::make_unique<KDTestStack>(folder + ".xml", folder + "-cache");
        };
        {
            auto writer = makeStack("writer");
            Pattern source{size};
            writer->Disk().WriteFile("/big.bin", size, ReadPattern, &source, false, false, nullptr, nullptr, nullptr, 0,
                                     nullptr);
            if (!writer->Drain(std::chrono::minutes(10))) return state.SkipWithError("the queue did not drain");
        }
        auto reader = makeStack("reader");
        View view(&reader->Disk());
        ResetPeak();
        const double before = StatusMiB("VmRSS:");
        for (auto _ : state) {
            const double seconds = CurlSeconds(
                {"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", view.Url("/Photos/big.bin")}, size);
            if (seconds < 0) return state.SkipWithError("GET through the view failed");
            state.SetIterationTime(seconds);
        }
        state.SetBytesProcessed(state.iterations() * size);
        state.counters["rss_growth_MiB"] = StatusMiB("VmHWM:") - before;
    } catch (const KDException& e) {
        state.SkipWithError(e.message.GetString());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_ViewGetStack)->Arg(kGetBytes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The disk double alone: MemoryDisk hands out its stored body in pieces.
void BM_MemoryDiskRead1GiB(benchmark::State& state) {
    MemoryDisk disk;
    disk.AddFile("/big.bin", std::string(static_cast<size_t>(kGetBytes), 'v'));
    for (auto _ : state) {
        int64_t seen = 0;
        disk.ReadFile(
            "/big.bin",
            [](const char*, int length, const HTTPDataReceivedContext& c) {
                *static_cast<int64_t*>(c.userData) += length;
            },
            &seen, false, false, 0);
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(state.iterations() * kGetBytes);
}
BENCHMARK(BM_MemoryDiskRead1GiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SwiftCurlGet(benchmark::State& state) {
    const int64_t size = state.range(0);
    const KDTestSwift& swift = KDTestSwift::Get();
    const std::string token = swift.AuthToken();
    const std::string url = swift.StorageUrl() + "/webdavbench/big" + std::to_string(size) + ".bin";
    // The object: a 1 GiB file uploaded once with curl.
    const std::string file = "/tmp/kd-webdav-bench-1g.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, 's');
        for (int64_t i = 0; i < size >> 20; ++i) out << block;
    }
    KDTestProcess::Run({"curl", "-s", "--cacert", swift.CaFile(), "-X", "PUT", "-H", "X-Auth-Token: " + token,
                        swift.StorageUrl() + "/webdavbench"});
    const KDTestProcess::Result put = KDTestProcess::Run(
        {"curl", "-s", "-f", "--cacert", swift.CaFile(), "-T", file, "-H", "X-Auth-Token: " + token, url}, {},
        std::chrono::seconds(600));
    std::remove(file.c_str());
    if (put.exitCode != 0) return state.SkipWithError("upload to Swift failed");
    for (auto _ : state) {
        const double seconds = CurlSeconds({"curl", "-s", "--cacert", swift.CaFile(), "-o", "/dev/null", "-w",
                                            "%{size_download}", "-H", "X-Auth-Token: " + token, url},
                                           size);
        if (seconds < 0) return state.SkipWithError("GET from Swift failed");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SwiftCurlGet)->Arg(kGetBytes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwiftCurlGet)->Arg(32 << 20)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BigDirectory(View& view) {
    for (int i = 0; i < kEntries; ++i) {
        char name[64];
        snprintf(name, sizeof name, "/big/file %05d.txt", (i * 7919) % kEntries);
        view.disk.AddFile(name, "x");
    }
}

void BM_PropFindDepth1_10k(benchmark::State& state) {
    View view;
    BigDirectory(view);
    const KDTestHttpClient client = KDTestHttpClient::Plain(view.port);
    ResetPeak();
    const double before = StatusMiB("VmRSS:");
    size_t bytes = 0;
    for (auto _ : state) {
        KDTestHttpRequest request;
        request.method = "PROPFIND";
        request.target = "/Photos/big/";
        request.headers.push_back({"Depth", "1"});
        const KDTestHttpResponse r = client.Send(request);
        if (r.status != 207) return state.SkipWithError("PROPFIND failed");
        bytes = r.body.size();
    }
    state.counters["answer_MiB"] = bytes / 1048576.0;
    state.counters["peak_rss_growth_MiB"] = StatusMiB("VmHWM:") - before;
}
BENCHMARK(BM_PropFindDepth1_10k)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_HtmlPage10k(benchmark::State& state) {
    View view;
    BigDirectory(view);
    const KDTestHttpClient client = KDTestHttpClient::Plain(view.port);
    ResetPeak();
    const double before = StatusMiB("VmRSS:");
    for (auto _ : state) {
        const KDTestHttpResponse r = client.Get("/Photos/big/");
        if (r.status != 200) return state.SkipWithError("page failed");
    }
    state.counters["peak_rss_growth_MiB"] = StatusMiB("VmHWM:") - before;
}
BENCHMARK(BM_HtmlPage10k)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

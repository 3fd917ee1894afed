// The disk manager's tick and login:
//  - Think with 50 idle bucket managers and nothing due (no renewal, no
//    update check); "share_of_period" is the mean tick over the service
//    loop's one-second period. The tick holds the manager lock for its whole
//    run; "lock_wait_mean_ns" and "lock_wait_max_ns" are what a second
//    thread, taking the lock in a loop meanwhile, waited for it;
//  - one login round trip to the web-service stand-in over loopback TLS (the
//    login request and the save of the settings; the account's list answers
//    nothing), and the whole login with the list fetched as well;
//  - one GET of the same URL with a fresh libcurl handle, the baseline;
//  - Reconfigure of the same 50 bucket managers with nothing changed: it holds
//    the manager lock for its whole run, so "share_of_tick" is its mean time
//    over the one-second tick (the copy it applies is made outside).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchMemoryDisks.h"
#include "configuration/GlobalConfig.h"
#include "manager/KelvorDiskManager.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where the request signer would go: nowhere (no request is signed here).
constexpr const char* kClosedPort = "127.0.0.1:9";

// A manager whose login may be skipped and whose list may be left out.
class BenchManager : public KelvorDiskManager {
public:
    explicit BenchManager(std::shared_ptr<KDClock> clock, BucketManagerParts parts = {})
        : KelvorDiskManager(nullptr, nullptr,
                            Seams{std::move(clock), [](const char*) { return CStr(kClosedPort); }, std::move(parts)}) {}
    ~BenchManager() override { Shutdown(); }

    void Login(bool firstLogin) override {
        if (realLogin) KelvorDiskManager::Login(firstLogin);
    }
    FoundBucketListPtr GetBucketList() override {
        if (realList) return KelvorDiskManager::GetBucketList();
        return FoundBucketListPtr(new FoundBucketList);
    }

    bool realLogin = false;
    bool realList = false;
};

std::unique_ptr<GlobalConfig> Config(int disks) {
    auto config = std::make_unique<GlobalConfig>();
    config->loginAccount.userName.value = "alice@example.test";
    config->loginAccount.password.value = "s3cret pass/+";
    for (int i = 0; i < disks; ++i) {
        auto* disk = new BucketConfig;
        disk->bucketName.value = CStr::FormatStatic("disk-%d", i);
        config->AddBucketConfig(disk);
    }
    return config;
}

void BM_TickFiftyIdleBuckets(benchmark::State& state) {
    TempSystemFolders folders;
    auto clock = KDFakeClock::AdvancingFrom(1700000000);
    MemoryDisks disks(clock);
    BenchManager manager(clock, disks.Parts());
    std::unique_ptr<GlobalConfig> config = Config(50);
    config->cacheDirectory.Set((disks.dir.Path() + "/").c_str());
    for (BucketConfig* disk : config->buckets.Walk()) disk->cacheCheckInterval.value = -1;
    manager.SetConfig(std::move(config));
    manager.Startup();
    const time_t now = clock->WallTime() + 10;  // before the first update check
    std::atomic<bool> stop{false};
    std::atomic<int64_t> longestWait{0};
    std::atomic<int64_t> totalWait{0};
    std::atomic<int64_t> waits{0};
    std::thread contender([&] {
        while (!stop.load()) {
            const auto asked = Clock::now();
            { KAutoMutex guard(&manager.GetManagerLock()); }
            const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked).count();
            if (waited > longestWait.load()) longestWait = waited;
            totalWait += waited;
            ++waits;
            std::this_thread::yield();
        }
    });
    int64_t ticks = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        manager.Think(now);
        ++ticks;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    contender.join();
    if (manager.CountBucketManagers() != 50) state.SkipWithError("buckets not started");
    state.counters["share_of_period"] = seconds / double(ticks);
    state.counters["lock_wait_max_ns"] = double(longestWait.load());
    state.counters["lock_wait_mean_ns"] = double(totalWait.load()) / double(std::max<int64_t>(waits.load(), 1));
}
BENCHMARK(BM_TickFiftyIdleBuckets)->UseRealTime();

void BM_ReconfigureFiftyUnchanged(benchmark::State& state) {
    TempSystemFolders folders;
    auto clock = KDFakeClock::AdvancingFrom(1700000000);
    MemoryDisks disks(clock);
    BenchManager manager(clock, disks.Parts());
    std::unique_ptr<GlobalConfig> config = Config(50);
    config->cacheDirectory.Set((disks.dir.Path() + "/").c_str());
    for (BucketConfig* disk : config->buckets.Walk()) disk->cacheCheckInterval.value = -1;
    manager.SetConfig(std::move(config));
    manager.Startup();
    double held = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        std::unique_ptr<GlobalConfig> next = manager.GetActiveConfiguration();
        const auto start = Clock::now();
        manager.Reconfigure(std::move(next));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        held += seconds;
        ++runs;
    }
    if (manager.CountBucketManagers() != 50) state.SkipWithError("buckets not running");
    state.counters["share_of_tick"] = held / double(std::max<int64_t>(runs, 1));
    state.counters["load_average"] = [] {
        double load[1] = {0};
        return getloadavg(load, 1) == 1 ? load[0] : -1;
    }();
}
BENCHMARK(BM_ReconfigureFiftyUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond);

// The web-service stand-in and the system folders, made once.
struct LoginEnvironment {
    std::unique_ptr<KDTestPeer> peer = [] {
        KelvorHTTP::GlobalInit();
        KDTestPeerOptions options;
        options.stateJson = R"({"swift_tickets": false, "buckets": [], "users": {"alice@example.test":
            {"password": "s3cret pass/+", "user_id": 4711, "display_name": null}}})";
        auto started = std::make_unique<KDTestPeer>("websvc", options);
        setenv("KD_ENDPOINT_WEBSERVICES", started->Host().c_str(), 1);
        setenv("KD_EXTRA_CA_FILE", started->CaFile().c_str(), 1);
        KDEndpoints::Reload();
        return started;
    }();
    TempSystemFolders folders;  // the settings file of every login
};

LoginEnvironment& Env() {
    static LoginEnvironment env;
    return env;
}

void LoginLoop(benchmark::State& state, bool withList) {
    Env();
    BenchManager manager(KDClock::System());
    manager.realLogin = true;
    manager.realList = withList;
    manager.SetConfig(Config(1));
    try {
        for (auto _ : state) manager.Login(true);
    } catch (const KDException& e) {
        state.SkipWithError(e.message.GetString());
    }
    Env().peer->Reset();  // the stand-in's record of the calls stays short
}

void BM_LoginRoundTrip(benchmark::State& state) { LoginLoop(state, false); }
BENCHMARK(BM_LoginRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoginWithList(benchmark::State& state) { LoginLoop(state, true); }
BENCHMARK(BM_LoginWithList)->UseRealTime()->Unit(benchmark::kMillisecond);

// The web-service call alone, without the manager around it.
void BM_LoginRequestAlone(benchmark::State& state) {
    Env();
    const KDLoginCredential credential{"alice@example.test", "s3cret pass/+", ""};
    for (auto _ : state) {
        bool isSubAccount = false;
        const CStr ticket =
            KDWebServices::GetLoginTicket(credential, isSubAccount, nullptr, nullptr, nullptr, 1700000000, true,
                                          "bench", "key", true, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (ticket.IsEmpty()) state.SkipWithError("login failed");
    }
    Env().peer->Reset();
}
BENCHMARK(BM_LoginRequestAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_CurlGetSameUrl(benchmark::State& state) {
    const std::string url = Env().peer->BaseUrl() + "/sublogin.ashx";
    const std::string ca = Env().peer->CaFile();
    for (auto _ : state) {
        const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
        if (curl_easy_perform(curl.get()) != CURLE_OK) state.SkipWithError("GET failed");
    }
}
BENCHMARK(BM_CurlGetSameUrl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

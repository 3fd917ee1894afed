// The "mgr." method table through the dispatcher on the real disk manager
// (configured, one online disk, not started): 10,000 calls of
// "mgr.GetActiveOperationReport" beside 10,000 calls of "mgr.GetManagerState",
// measured alternately in one run. "report_over_state" is the ratio of the
// two totals; "load1" the one-minute load average at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "configuration/GlobalConfig.h"
#include "manager/KelvorDiskManager.h"
#include "tests/support/service/ServiceFakes.h"
#include "xmlrpc/KXRDispatcher.h"

namespace {

using Clock = std::chrono::steady_clock;
// Size of one timed batch. SecondsOf returns the total for this many calls, and the per-call
// counters divide by it again.
constexpr int kCalls = 10000;

// The params text is pasted in unescaped behind the objectHandle parameter, so it must be complete
// <param> elements, or empty for a method that needs only the handle.
std::string CallText(const char* method, int handle, const std::string& params) {
    return std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method +
           "</methodName><params><param name=\"objectHandle\"><value><int>" + std::to_string(handle) +
           "</int></value></param>" + params + "</params></methodCall>";
}

double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// Sends the same prepared text each time, so building the request stays out of the measurement
// while parsing, dispatch, the method and its answer are all in it.
double SecondsOf(KXRDispatcher& dispatcher, const std::string& text) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        CStr answer = dispatcher.HandleRequest(nullptr, text.c_str());
        benchmark::DoNotOptimize(answer.GetString());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReportBesideState_10000Calls(benchmark::State& state) {
    TempSystemFolders folders;
    std::unique_ptr<KelvorDiskManager> manager(KelvorDiskManager::Create(nullptr, nullptr));
    auto config = std::make_unique<GlobalConfig>();
    auto* disk = new BucketConfig;
    disk->bucketName.value = "bench-disk";
    config->AddBucketConfig(disk);
    // Read while the config is still held here; the move into SetConfig gives it away.
    const int bucketID = disk->bucketID.value;
    manager->SetConfig(std::move(config));
    KXRDispatcher dispatcher;
    const int handle = dispatcher.RegisterCallable(manager.get());
    const std::string stateCall = CallText("mgr.GetManagerState", handle, "");
    const std::string reportCall =
        CallText("mgr.GetActiveOperationReport", handle,
                 "<param name=\"bucketID\"><value><int>" + std::to_string(bucketID) + "</int></value></param>");
    double stateSeconds = 0;
    double reportSeconds = 0;
    // Each iteration runs one batch of both calls, so a drift in machine load falls on both totals
    // alike.
    for (auto _ : state) {
        stateSeconds += SecondsOf(dispatcher, stateCall);
        reportSeconds += SecondsOf(dispatcher, reportCall);
    }
    const double runs = static_cast<double>(state.iterations());
    // For example, 0.1 s summed over 2 iterations is 0.05 s a batch, and over 10,000 calls 5,000
    // ns a call.
    state.counters["state_ns_per_call"] = stateSeconds / runs / kCalls * 1e9;
    state.counters["report_ns_per_call"] = reportSeconds / runs / kCalls * 1e9;
    state.counters["report_over_state"] = reportSeconds / stateSeconds;
    state.counters["load1"] = LoadAverage();
    // The dispatcher was handed a raw pointer, so the registration is withdrawn before the manager
    // shuts down and is destroyed.
    dispatcher.UnregisterCallable(manager.get(), false);
    manager->Shutdown();
}

BENCHMARK(BM_ReportBesideState_10000Calls)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

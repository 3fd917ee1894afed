// Accuracy of the bandwidth limiter on the real clock: transfers charge blocks
// as fast as the limiter lets them for a fixed time, and the counters report
// the rate achieved against the setting (error in per cent). The run lasts
// KD_LIMITER_BENCH_SECONDS seconds per case (60 unless set).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "network/RateLimiter.h"

namespace {

int RunSeconds() {
    const char* text = std::getenv("KD_LIMITER_BENCH_SECONDS");
    const int seconds = text ? std::atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

// Args: kilobits per second, block size, partial (0/1), transfer threads.
void LimiterAccuracy(benchmark::State& state) {
    const int64_t kilobits = state.range(0);
    const int block = int(state.range(1));
    const bool partial = state.range(2) != 0;
    const int threads = int(state.range(3));
    const int64_t rate = kilobits * 1024 / 8;
    const auto length = std::chrono::seconds(RunSeconds());

    for (auto _ : state) {
        RateLimiter limiter;
        limiter.SetRateLimit(int(rate), false, 0, 0);
        std::atomic<int64_t> moved{0};
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + length;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                while (std::chrono::steady_clock::now() < end) moved += limiter.WaitFor(block, partial);
            });
        }
        for (auto& w : workers) w.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double achieved = double(moved.load()) / seconds;
        state.counters["set_Bps"] = double(rate);
        state.counters["achieved_Bps"] = achieved;
        state.counters["error_pct"] = (achieved - double(rate)) * 100.0 / double(rate);
    }
}

BENCHMARK(LimiterAccuracy)
    ->ArgNames({"kbit", "block", "partial", "threads"})
    ->Args({100, 16384, 0, 1})
    ->Args({100, 16384, 1, 1})
    ->Args({10240, 16384, 0, 1})
    ->Args({10240, 65536, 1, 1})
    ->Args({10240, 16384, 0, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

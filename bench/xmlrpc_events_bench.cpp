// AddEvent of 100-byte "debugPrint" events with the queue held at its 10 MiB
// limit (about 100,000 elements, so every add drops the oldest), against a
// std::deque<std::string> doing the same pushes and front pops.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "xmlrpc/SimpleEventQueue.h"

namespace {

constexpr int kLimit = 10485760;
// 100-byte elements: 33 bytes of "<event type=\"debugPrint\">" and "</event>" around the data.
const std::string kData(100 - 33, 'x');

void BM_EventQueueAddAtLimit(benchmark::State& state) {
    SimpleEventQueue q(kLimit);
    while (q.Bytes() + 100 <= kLimit) q.AddEvent("debugPrint", kData.c_str(), false);
    for (auto _ : state) q.AddEvent("debugPrint", kData.c_str(), false);
    state.counters["queued"] = q.Count();
}

void BM_StdDequeAddAtLimit(benchmark::State& state) {
    std::deque<std::string> q;
    int64_t bytes = 0;
    auto add = [&] {
        std::string element;
        element.reserve(kData.size() + 33);
        element += "<event type=\"debugPrint\">";
        element += kData;
        element += "</event>";
        bytes += static_cast<int64_t>(element.size());
        q.push_back(std::move(element));
        while (bytes > kLimit) {
            bytes -= static_cast<int64_t>(q.front().size());
            q.pop_front();
        }
    };
    while (bytes + 100 <= kLimit) add();
    for (auto _ : state) add();
    state.counters["queued"] = static_cast<double>(q.size());
}

BENCHMARK(BM_EventQueueAddAtLimit);
BENCHMARK(BM_StdDequeAddAtLimit);

}  // namespace

BENCHMARK_MAIN();

// Directory listings of 100,000 entries: building and deleting against a
// std::vector of the same paths, serialising, parsing. Heap calls are counted
// by a malloc hook and reported per entry.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchHeapCalls.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KXMLDoc.h"

namespace {

constexpr int entries = 100'000;

// Built once, on the first call. Numbers from 100000 to 199999 keep each path at 35 characters,
// too long for the in-object buffer of the common std::string implementations, so copying one
// allocates.
const std::vector<std::string>& Paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> p;
        p.reserve(entries);
        for (int i = 0; i < entries; ++i)
            p.push_back("/photos/2024/holiday/IMG_" + std::to_string(100000 + i) + ".jpg");
        return p;
    }();
    return paths;
}

void Fill(DirectoryList& list) {
    for (const auto& p : Paths()) list.AddEntry(p.c_str(), false, 123456789012LL, 1700000000, 65536, false);
}

void BM_ListBuildDelete(benchmark::State& state) {
    // Builds the shared paths now, so that the first timed iteration does not pay for them.
    Paths();
    int64_t calls = 0;
    for (auto _ : state) {
        // The window spans creating, filling and deleting the list. calls is overwritten on each
        // pass, so the counter reports the last iteration, not a sum.
        const int64_t before = heapCalls.load();
        auto* list = new DirectoryList;
        Fill(*list);
        DeleteDirectoryList(list);
        calls = heapCalls.load() - before;
    }
    state.counters["heapCallsPerEntry"] = static_cast<double>(calls) / entries;
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ListBuildDelete)->Unit(benchmark::kMillisecond);

void BM_VectorBuildDelete(benchmark::State& state) {
    Paths();
    for (auto _ : state) {
        auto* v = new std::vector<std::string>;
        // There is no reserve, so the time includes the vector's regrowth as well as the string
        // copies.
        for (const auto& p : Paths()) v->push_back(p);
        benchmark::DoNotOptimize(v->data());
        delete v;
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_VectorBuildDelete)->Unit(benchmark::kMillisecond);

void BM_ListSerialize(benchmark::State& state) {
    DirectoryList list;
    Fill(list);
    int64_t calls = 0;
    for (auto _ : state) {
        CStr out;
        // Read after out is constructed, so the count covers SerializeTo alone. out is new in each
        // iteration and its growth is counted afresh.
        const int64_t before = heapCalls.load();
        list.SerializeTo(out);
        calls = heapCalls.load() - before;
        benchmark::DoNotOptimize(out.GetString());
    }
    state.counters["heapCallsPerEntry"] = static_cast<double>(calls) / entries;
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ListSerialize)->Unit(benchmark::kMillisecond);

void BM_ListParse(benchmark::State& state) {
    DirectoryList source;
    Fill(source);
    CStr body;
    source.SerializeTo(body);
    // XML allows one root element, so the entries are wrapped in one for GetRootElement to return.
    const std::string text = std::string("<value>") + body.GetString() + "</value>";
    int64_t calls = 0;
    for (auto _ : state) {
        KXMLDoc doc;
        doc.ParseDocument(text.c_str(), false);
        // Taken after ParseDocument: the heap count covers building the list, while the reported
        // time also includes parsing the XML.
        const int64_t before = heapCalls.load();
        DirectoryList list;
        list.DeserializeFrom(doc.GetRootElement());
        calls = heapCalls.load() - before;
        // A wrong count marks the run as failed, so an incomplete parse is not reported as a fast
        // one.
        if (list.Count() != entries) state.SkipWithError("lost entries");
    }
    state.counters["heapCallsPerEntry"] = static_cast<double>(calls) / entries;
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ListParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

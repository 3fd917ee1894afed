// String and exception costs against the standard library.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KDException.h"

namespace {

const char kText[] = "/backup/vault/objects/0123456789abcdef/chunk";

// Lengths 16 to 200, spread over the size classes.
std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (size_t n = 16; n <= 200; n += 7) t.emplace_back(n, 'x');
    return t;
}

void BM_CStrCopyAssign(benchmark::State& state) {
    const CStr source(kText);
    CStr target;
    for (auto _ : state) {
        CStr copy(source);
        target = copy;
        benchmark::DoNotOptimize(target.GetString());
    }
    if (target.GetString() != source.GetString()) state.SkipWithError("a copy took its own text");
}
BENCHMARK(BM_CStrCopyAssign)->Iterations(10'000'000);

void BM_StdStringCopyAssign(benchmark::State& state) {
    const std::string source(kText);
    std::string target;
    for (auto _ : state) {
        std::string copy(source);
        target = copy;
        benchmark::DoNotOptimize(target.data());
    }
}
BENCHMARK(BM_StdStringCopyAssign)->Iterations(10'000'000);

void BM_CStrCreateDestroy(benchmark::State& state) {
    const std::vector<std::string> texts = Texts();
    size_t i = 0;
    for (auto _ : state) {
        CStr s(texts[i].c_str());
        benchmark::DoNotOptimize(s.GetString());
        if (++i == texts.size()) i = 0;
    }
}
BENCHMARK(BM_CStrCreateDestroy)->Threads(1)->Threads(8)->UseRealTime();

void BM_StdStringCreateDestroy(benchmark::State& state) {
    const std::vector<std::string> texts = Texts();
    size_t i = 0;
    for (auto _ : state) {
        std::string s(texts[i].c_str());
        benchmark::DoNotOptimize(s.data());
        if (++i == texts.size()) i = 0;
    }
}
BENCHMARK(BM_StdStringCreateDestroy)->Threads(1)->Threads(8)->UseRealTime();

constexpr size_t kTenMB = 10u << 20;

void BM_CStrAppendByteTo10MB(benchmark::State& state) {
    for (auto _ : state) {
        CStr s;
        for (size_t n = 0; n < kTenMB; ++n) s.AddChar('a');
        benchmark::DoNotOptimize(s.GetString());
    }
}
BENCHMARK(BM_CStrAppendByteTo10MB)->Unit(benchmark::kMillisecond);

void BM_StdStringAppendByteTo10MB(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (size_t n = 0; n < kTenMB; ++n) s.push_back('a');
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_StdStringAppendByteTo10MB)->Unit(benchmark::kMillisecond);

// Raise, catch, add a frame and throw a copy, catch again (default debug level).
void BM_ExceptionThrowCopyRethrow(benchmark::State& state) {
    for (auto _ : state) {
        try {
            try {
                KD_THROW(xFileNotFound, "no file %s", kText);
            } catch (KDException& e) {
                KD_RETHROW(e);
            }
        } catch (const KDException& e) {
            benchmark::DoNotOptimize(e.message.GetString());
        }
    }
}
BENCHMARK(BM_ExceptionThrowCopyRethrow);

}  // namespace

BENCHMARK_MAIN();

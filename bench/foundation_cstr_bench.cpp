// String and exception costs against the standard library.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

const char kText[] = "/backup/vault/objects/0123456789abcdef/chunk";

// Lengths 16 to 200, spread over the size classes.
std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (size_t n = 16; n <= 200; n += 7) t.emplace_back(n, 'x');
    return t;
}

// Not like for like, and said so: a CStr copy shares the text (a reference
// count), a std::string copy copies the bytes. The pair shows what sharing
// saves on a 44-byte path, not which string copies bytes faster.
void BM_CStrCopyAssign(benchmark::State& state) {
    state.SetLabel("shared copy (reference count)");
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
    state.SetLabel("byte copy");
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

// Empty strings share one static descriptor; many threads make them at once.
void BM_CStrEmptyCreateCopy(benchmark::State& state) {
    for (auto _ : state) {
        CStr a;
        CStr b(a);
        benchmark::DoNotOptimize(b.GetString());
    }
}
BENCHMARK(BM_CStrEmptyCreateCopy)->Threads(1)->Threads(8)->UseRealTime();

void BM_StdStringEmptyCreateCopy(benchmark::State& state) {
    for (auto _ : state) {
        std::string a;
        std::string b(a);
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_StdStringEmptyCreateCopy)->Threads(1)->Threads(8)->UseRealTime();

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

// Make an exception with a formatted message and two frames, then deep-copy it.
void BM_ExceptionCreateCopy(benchmark::State& state) {
    for (auto _ : state) {
        KDException e = CreateKDException(xFileNotFound, "no file %s", "xFileNotFound", __FILE__, __LINE__, "", kText);
        e.AddStackTrace(__FILE__, __LINE__, "");
        e.AddStackTrace(__FILE__, __LINE__, "");
        KDException copy(e);
        benchmark::DoNotOptimize(copy.message.GetString());
    }
}
BENCHMARK(BM_ExceptionCreateCopy);

// Raise, catch, add a frame and throw a copy, catch again, at debug level 3
// (default) and 5 (every new exception traced to the debug log file, which
// goes to a temporary directory here).
void BM_ExceptionThrowCopyRethrow(benchmark::State& state) {
    char dir[] = "/tmp/kd-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(dir) + "/debug.log";
    SetDebugLogPath(path.c_str());
    kelvorDebugLevel = static_cast<int>(state.range(0));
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
    kelvorDebugLevel = 3;
    SetDebugLogPath(nullptr);
    std::remove(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_ExceptionThrowCopyRethrow)->Arg(3)->Arg(5);

}  // namespace

BENCHMARK_MAIN();

// Formatting a short path against snprintf into a stack buffer, and the cost
// of making, copying and rethrowing an exception at the default and at the
// trace level (which writes every new exception to the debug log file).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

constexpr int64_t kFormatRuns = 10'000'000;

void FormatPath(benchmark::State& state) {
    CStr path;
    int i = 0;
    for (auto _ : state) {
        path.Format("%s/%s/%d", "directory", "file.txt", ++i);
        benchmark::DoNotOptimize(path.GetString());
    }
}
BENCHMARK(FormatPath)->Iterations(kFormatRuns);

void SnprintfPath(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, "%s/%s/%d", "directory", "file.txt", ++i);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SnprintfPath)->Iterations(kFormatRuns);

// Points the debug log at a temporary file for the run.
class TemporaryDebugLog {
public:
    TemporaryDebugLog() {
        char pattern[] = "/tmp/kd-bench-XXXXXX";
        if (mkdtemp(pattern) != nullptr) m_dir = pattern;
        SetDebugLogPath((m_dir + "/debug.log").c_str());
    }
    ~TemporaryDebugLog() {
        SetDebugLogPath(nullptr);
        std::filesystem::remove_all(m_dir);
    }
    TemporaryDebugLog(const TemporaryDebugLog&) = delete;
    TemporaryDebugLog& operator=(const TemporaryDebugLog&) = delete;

private:
    std::string m_dir;  // the temporary directory
};

void ThrowCopyRethrow(benchmark::State& state) {
    const TemporaryDebugLog log;
    const int previous = kelvorDebugLevel.exchange(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        try {
            try {
                KD_THROW(xFileNotFound, "no file %s", "a.txt");
            } catch (KDException& e) {
                KD_RETHROW(e);
            }
        } catch (KDException& e) {
            const KDException copy(e);
            benchmark::DoNotOptimize(copy.code);
        }
    }
    kelvorDebugLevel = previous;
}
BENCHMARK(ThrowCopyRethrow)->Arg(3)->Arg(5);

}  // namespace

BENCHMARK_MAIN();

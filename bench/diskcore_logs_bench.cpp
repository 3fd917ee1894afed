// Operation logs: 8 threads writing 100,000 lines each through one logger
// against one thread writing the same 800,000 lines with fprintf, and loading
// a 1,000,000-line log against reading it with fgets and sscanf.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/KelvorLogger.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 100000;
constexpr int kLoadLines = 1000000;

// mkdtemp replaces the X characters in place, which is why pattern is a writable array. Both
// results end in a slash because callers append file names directly.
std::string TempFolder() {
    char pattern[] = "/tmp/kd-logs-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? std::string(made) + "/" : std::string("/tmp/");
}

const std::string& Folder() {
    static const std::string folder = TempFolder();
    return folder;
}

void BM_LoggerEightThreads(benchmark::State& state) {
    for (auto _ : state) {
        // Creating the logger is left out of the timing. Its destructor runs at the end of the
        // loop body, after timing has resumed, and so is included.
        state.PauseTiming();
        std::string folder = Folder() + "threads" + std::to_string(state.iterations()) + "/";
        KelvorLogger logger(KelvorLogger::kNeverExpire);
        logger.SetLogDirectory(folder.c_str());
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                // Each thread formats into its own buffer. The longest path,
                // /folder7/file99999.txt, takes 22 characters and the terminator.
                char path[64];
                for (int i = 0; i < kLinesPerThread; ++i) {
                    snprintf(path, sizeof path, "/folder%d/file%d.txt", t, i);
                    logger.LogOperation(0, Write, "mydisk", path, 12345, 12345, 1700000000 + i, 1, "OK", "");
                }
            });
        // All threads must finish before the flush, so that it comes after the last LogOperation
        // call and the logger is not destroyed while in use.
        for (auto& thread : threads) thread.join();
        logger.FlushLogs();
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
}
// Wall time is needed because the work happens in spawned threads, whose CPU time the default
// main-thread measure would miss.
BENCHMARK(BM_LoggerEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FprintfOneThread(benchmark::State& state) {
    std::string path = Folder() + "fprintf.csv";
    for (auto _ : state) {
        // Mode w truncates, so each iteration writes the whole file again from empty.
        FILE* file = fopen(path.c_str(), "w");
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kLinesPerThread; ++i)
                fprintf(file, "%d,%s,/folder%d/file%d.txt,%ld,%ld,%ld,%d,%s,%s,\n", 1, "mydisk", t, i, 12345L, 12345L,
                        1700000000L + i, 1, "OK", " ");
        fclose(file);
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
}
BENCHMARK(BM_FprintfOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Written once, on first use. It returns the bare name, which LoadOperationLog takes after
// SetLogDirectory; BM_FgetsSscanf puts the folder in front itself.
const std::string& LoadFile() {
    static const std::string name = [] {
        std::string path = Folder() + "daily-20260101.csv";
        FILE* file = fopen(path.c_str(), "w");
        // For i = 100 the line is 10,mydisk,/folder3/file&comma;100.txt,100,100,1700000100,1,OK, ,
        // and the escaped comma keeps the path a single field.
        for (int i = 0; i < kLoadLines; ++i)
            fprintf(file, "%d,mydisk,/folder%d/file&comma;%d.txt,%d,%d,%d,%d,OK, ,\n", i % 30, i % 97, i, i, i,
                    1700000000 + i, 1);
        fclose(file);
        return std::string("daily-20260101.csv");
    }();
    return name;
}

void BM_LoadOperationLog(benchmark::State& state) {
    // Called before the loop so that writing the million lines is not timed.
    const std::string& name = LoadFile();
    KelvorLogger logger(0);
    logger.SetLogDirectory(Folder().c_str());
    for (auto _ : state) {
        auto log = logger.LoadOperationLog(name.c_str());
        benchmark::DoNotOptimize(log->Count());
    }
    state.SetItemsProcessed(state.iterations() * kLoadLines);
}
BENCHMARK(BM_LoadOperationLog)->Unit(benchmark::kMillisecond);

void BM_FgetsSscanf(benchmark::State& state) {
    std::string path = Folder() + LoadFile();
    for (auto _ : state) {
        FILE* file = fopen(path.c_str(), "r");
        char line[1024];
        int opType, duration;
        long size, moved;
        unsigned long start;
        char bucket[256], remote[1024], result[256], details[256], rest[1024];
        int64_t lines = 0;
        // The widths are one below the array sizes, leaving room for the terminator. On these
        // lines details takes the single space and rest the closing comma, which makes ten
        // conversions; an empty details would stop the scan at eight.
        while (fgets(line, sizeof line, file))
            lines += sscanf(line, "%d,%255[^,],%1023[^,],%ld,%ld,%lu,%d,%255[^,],%255[^,]%1023[^\n]\n", &opType, bucket,
                            remote, &size, &moved, &start, &duration, result, details, rest) == 10;
        fclose(file);
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * kLoadLines);
}
BENCHMARK(BM_FgetsSscanf)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the temporary folder can be removed after the
// last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // When mkdtemp failed, Folder() is /tmp/ itself and must not be deleted. The error_code
    // overload keeps a failed removal from throwing.
    if (Folder() != "/tmp/") std::filesystem::remove_all(Folder(), ignored);
    return 0;
}

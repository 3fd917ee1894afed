// Content-defined blocking over 1 GiB of random data and 1 GiB of text, fed in
// 1 MiB pieces as a backup run feeds it, next to `sha256sum` of the same bytes
// (run as a program on a file in the page cache). Figures: bytes_per_second
// per core, from CPU time (the child's own for sha256sum; its wall time is the
// wall_s counter), so a busy machine does not skew the comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/RabinBoundaryFunction.h"

// Measures how fast the boundary function splits 1 GiB buffers into blocks, with a spawned
// sha256sum over the same bytes as the yardstick. Each buffer is built once, on first use, and
// shared by the benchmarks that ask for it, so both sides see identical input. The chunking runs
// are timed in this process, while the checksum runs report the child's CPU seconds as manual
// time. The fixed seeds make the data, and so the block counts, repeatable between runs.
extern char** environ;

namespace {

constexpr size_t GiB = size_t{1} << 30;
constexpr size_t Piece = 1 << 20;

// Built on the first call, which happens while the caller's arguments are evaluated, so generation
// stays outside the timed loop.
const std::string& RandomData() {
    static const std::string data = [] {
        std::string d(GiB, '\0');
        std::mt19937_64 engine(42);
        // Eight bytes per draw; GiB is a multiple of 8, so the last copy ends exactly at the end
        // of the string.
        for (size_t i = 0; i < d.size(); i += 8) {
            const uint64_t v = engine();
            std::memcpy(d.data() + i, &v, 8);
        }
        return d;
    }();
    return data;
}

const std::string& TextData() {
    static const std::string data = [] {
        const char* const words[] = {"the ",   "block ", "backup ", "vault ", "of ",    "and ",  "file ",
                                     "data\n", "to ",    "a ",      "chunk ", "in ",    "is ",   "that ",
                                     "for ",   "with ",  "folder ", "name, ", "size. ", "time ", "record "};
        std::string d;
        d.reserve(GiB + 16);
        std::mt19937_64 engine(43);
        while (d.size() < GiB) {
            uint64_t v = engine();
            // Each byte of the draw picks one of the 21 words: 0x2a is 42, and 42 % 21 = 0 gives
            // "the ".
            for (int i = 0; i < 8; ++i, v >>= 8) d += words[(v & 0xff) % (sizeof(words) / sizeof(words[0]))];
        }
        // The last round of eight words can run past 1 GiB; the cut makes the size exact.
        d.resize(GiB);
        return d;
    }();
    return data;
}

// The file name only selects the block sizes through its extension; no file of that name is
// opened.
void Chunk(benchmark::State& state, const std::string& data, const char* fileName) {
    const BlockBackupConstantsV1 constants;
    int minimum = 0, divisor = 0, maximum = 0;
    constants.GetBlockSizesForFileType(BlockBackupConstants::ExtensionOfFileName(fileName), minimum, divisor, maximum);
    RabinBoundaryFunction boundary;
    int64_t blocks = 0;
    for (auto _ : state) {
        boundary.SetBlockSizes(minimum, divisor, maximum);
        // Each iteration starts from a clean state, so every pass finds the same blocks.
        boundary.Reset();
        for (size_t at = 0; at < data.size(); at += Piece) {
            const char* bytes = data.data() + at;
            int64_t left = static_cast<int64_t>(std::min(Piece, data.size() - at));
            // AddData takes the pointer and the count by reference, and the loop relies on it to
            // use up the piece. A true result means a block is complete and must be finalized
            // before more data goes in. A block may span pieces, since nothing is reset between
            // them.
            while (left > 0) {
                if (boundary.AddData(bytes, left)) {
                    int length = 0;
                    benchmark::DoNotOptimize(boundary.FinalizeBlock(length));
                    ++blocks;
                }
            }
        }
        // Drains what is still buffered after the last piece. The starting 1 only lets the loop
        // begin; a length of 0 ends it and is not counted.
        for (int length = 1; length > 0;) {
            boundary.FinalizeBlock(length);
            blocks += length > 0;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    state.counters["blocks"] = static_cast<double>(blocks) / static_cast<double>(state.iterations());
}

void BM_Chunker_Random1GiB(benchmark::State& state) { Chunk(state, RandomData(), "data.db"); }
BENCHMARK(BM_Chunker_Random1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Chunker_Text1GiB(benchmark::State& state) { Chunk(state, TextData(), "notes.txt"); }
BENCHMARK(BM_Chunker_Text1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Same bytes as the first random run, so only the sizes picked for this extension differ.
void BM_Chunker_RandomLargeBlocks1GiB(benchmark::State& state) { Chunk(state, RandomData(), "movie.mp4"); }
BENCHMARK(BM_Chunker_RandomLargeBlocks1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs `sha256sum path` with its output discarded: the child's CPU seconds
// (user and system), or -1; wall seconds in wall.
double Sha256sumSeconds(const std::string& path, double& wall) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"sha256sum", path.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // Stays -1 if the spawn fails, so the function then returns -1 without reading the usage.
    int status = -1;
    struct rusage usage {};
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, const_cast<char**>(argv), environ) == 0)
        wait4(pid, &status, 0, &usage);
    posix_spawn_file_actions_destroy(&actions);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Seconds plus microseconds: 1 s and 250000 us give 1.25.
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return status == 0 ? seconds(usage.ru_utime) + seconds(usage.ru_stime) : -1;
}

void Sha256sum(benchmark::State& state, const std::string& data, const char* name) {
    const std::string path = std::string("/tmp/kd-bench-chunker-") + name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    double wall = 0;
    for (auto _ : state) {
        double once = 0;
        const double seconds = Sha256sumSeconds(path, once);
        if (seconds < 0) state.SkipWithError("sha256sum failed");
        // The CPU seconds become the iteration's time because the benchmarks are registered with
        // UseManualTime; the rate follows from them.
        state.SetIterationTime(seconds);
        wall += once;
    }
    state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_Sha256sum_Random1GiB(benchmark::State& state) { Sha256sum(state, RandomData(), "random"); }
BENCHMARK(BM_Sha256sum_Random1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Sha256sum_Text1GiB(benchmark::State& state) { Sha256sum(state, TextData(), "text"); }
BENCHMARK(BM_Sha256sum_Text1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

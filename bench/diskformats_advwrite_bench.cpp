// Writes of an advanced-format disk (KelvorDiskAdvS3) against the local
// object store (Swift with its S3 API over TLS on 127.0.0.1), each beside the
// bare storage requests the format needs, in the same run:
//   - 1,000 new 4 KiB files vs 2,000 PUTs (a 4 KiB content object and a
//     16-byte pointer each) through S3Request; objects_per_file counts what
//     the disk left on the bucket per file;
//   - 1,000 overwrites with archiving (each keeps the old content under an
//     archive pointer): time per file;
//   - one 1 GiB file vs one 1 GiB PUT through S3Request (the storage request
//     itself is held against curl by network_s3_bench); peak_rss_MiB is the
//     growth of the resident set during the disk's write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/BenchAdvSwiftDisk.h"
#include "network/S3Request.h"

namespace {

constexpr int kFiles = 1000;
constexpr int64_t kSmall = 4096;
constexpr int64_t kGiB = int64_t{1} << 30;

using Store = AdvSwiftStore;
using BenchDisk = AdvSwiftDisk;

void BM_NewSmallFiles_Disk(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<BenchDisk>(0);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) bench->Write(("/f" + std::to_string(i)).c_str(), kSmall);
        state.PauseTiming();
        state.counters["objects_per_file"] =
            double(Store::Get().Objects(bench->bucketName) - 1) / kFiles;  // less the root pointer
        bench.reset();
        state.ResumeTiming();
    }
    state.counters["files_per_s"] = benchmark::Counter(double(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_NewSmallFiles_BarePuts(benchmark::State& state) {
    const std::string bucket = Store::Get().NewBucket();
    S3Request request;
    Store::Get().Configure(request, bucket);
    for (auto _ : state) {
        for (int i = 0; i < kFiles; ++i) {
            Pattern content{kSmall, 0};
            request.WriteFile(("FILES/" + std::to_string(i) + "/0").c_str(), kSmall, ReadPattern, &content, false,
                              nullptr, nullptr);
            Pattern pointer{16, 0};
            request.WriteFile(("ROOT/" + std::to_string(i) + "/file/f/4096/0").c_str(), 16, ReadPattern, &pointer,
                              false, nullptr, nullptr);
        }
    }
    state.counters["files_per_s"] = benchmark::Counter(double(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OverwritesWithArchiving_Disk(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<BenchDisk>(3);
        for (int i = 0; i < kFiles; ++i) bench->Write(("/f" + std::to_string(i)).c_str(), kSmall);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) bench->Write(("/f" + std::to_string(i)).c_str(), kSmall + 1);
        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
    }
    state.counters["ms_per_file"] = benchmark::Counter(
        double(kFiles) / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OneGiB_Disk(benchmark::State& state) {
    auto bench = std::make_unique<BenchDisk>(0);
    int64_t growth = 0;
    for (auto _ : state) {
        ResetPeak();
        const int64_t before = PeakKb();
        bench->Write("/big", kGiB);
        growth = std::max(growth, PeakKb() - before);
    }
    state.counters["peak_rss_MiB"] = double(growth) / 1024.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * kGiB);
}

void BM_OneGiB_BarePut(benchmark::State& state) {
    const std::string bucket = Store::Get().NewBucket();
    S3Request request;
    Store::Get().Configure(request, bucket);
    for (auto _ : state) {
        Pattern source{kGiB, 0};
        request.WriteFile("FILES/big/0", kGiB, ReadPattern, &source, false, nullptr, nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kGiB);
}

}  // namespace

BENCHMARK(BM_NewSmallFiles_Disk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_NewSmallFiles_BarePuts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OverwritesWithArchiving_Disk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OneGiB_Disk)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OneGiB_BarePut)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();

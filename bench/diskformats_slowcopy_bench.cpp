// The bulk disk's slow copy (a "BulkCopy" worker downloads, the caller
// uploads, handing over one 2048-byte block at a time) on an advanced-format
// disk against the local object store, in the same run:
//   - 1 MiB and 100 MiB files. Each iteration runs, one after the other:
//     the slow copy (the manual time); the same disk reading the file whole
//     into memory and writing it back (the same requests, no hand-over); and
//     curl downloading the file's object to a file and uploading that file.
//     Counters: curl_s, read_s and write_s per iteration, ratio_to_curl
//     (slow copy time / curl time, summed over the iterations) and
//     handover_share ((slow copy - read - write) / slow copy), and
//     slow_copy_peak_rss_KiB (read_ and write_ for the disk's own steps),
//     the growth of the peak resident set during the step (1 MiB against
//     100 MiB shows whether it grows with the file);
//   - 12 slow copies of 10 MiB at once (10 run on the pool, 2 queue) against
//     one; peak_rss_KiB_per_copy is the growth of the peak resident set per
//     copy.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchAdvSwiftDisk.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/KDException.h"
#include "network/HTTPCallbacks.h"
#include "network/S3Request.h"
#include "tests/support/KDTestTempDir.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kParallelSize = 10 * kMiB;

// One disk for the whole run, with curl's transfer file beside it.
struct CopyBench {
    AdvSwiftDisk disk{0};
    KDTestTempDir folder;
    std::string transferFile = folder.File("curl-transfer");
    // The whole file between the disk's read and write; kept, so that new
    // pages (costly page faults on this machine) are not counted each time.
    std::string held;
};

CopyBench& Shared() {
    static CopyBench* bench = new CopyBench();  // lives to the end of the run
    return *bench;
}

void SlowCopy(KelvorDiskAdvS3& disk, const std::string& source, const std::string& destination) {
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(source.c_str()));
    if (!entry) throw std::runtime_error("no source " + source);
    ActiveOperation operation(nullptr, OperationType::CopyFile, destination.c_str());
    disk.SlowFileCopy(entry.get(), destination.c_str(), &operation, true, 0);
}

int64_t SizeOf(KelvorDiskAdvS3& disk, const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path.c_str()));
    return entry ? entry->size : -1;
}

void Append(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<std::string*>(context.userData)->append(data, size_t(length));
}

struct StringSource {
    const std::string* data;
    size_t at = 0;
};

bool ReadString(char* buffer, int* length, int maximum, void* user) {
    auto* source = static_cast<StringSource*>(user);
    const size_t n = std::min(size_t(maximum), source->data->size() - source->at);
    memcpy(buffer, source->data->data() + source->at, n);
    source->at += n;
    *length = int(n);
    return n > 0;
}

// Seconds and the growth of the peak resident set (KiB) of one step.
struct Step {
    double seconds = 0;
    int64_t peakKiB = 0;
    template <class F>
    void Measure(F&& step) {
        ResetPeak();
        const int64_t before = PeakKb();
        const auto start = std::chrono::steady_clock::now();
        step();
        seconds += SecondsSince(start);
        peakKiB = std::max(peakKiB, PeakKb() - before);
    }
};

// The disk's own download into data, then its upload from there.
void ReadThenWrite(KelvorDiskAdvS3& disk, std::string& data, const std::string& source, const std::string& destination,
                   Step& read, Step& write) {
    data.clear();
    read.Measure([&] { disk.ReadFile(source.c_str(), Append, &data, true, true, 0); });
    StringSource reader{&data};
    write.Measure([&] {
        disk.WriteFile(destination.c_str(), int64_t(data.size()), ReadString, &reader, true, false, nullptr, nullptr,
                       nullptr, 0, nullptr);
    });
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// curl downloading the object that holds source's content and uploading it
// under another name; seconds taken.
double CurlDownloadAndUpload(CopyBench& bench, const std::string& source, int64_t size) {
    AdvSwiftStore& store = AdvSwiftStore::Get();
    S3Request request;
    store.Configure(request, bench.disk.bucketName);
    CStr etag;
    const std::string object = bench.disk.disk.GetObjectNameForReadFile(source.c_str(), etag).GetString();
    const std::string& ca = store.Swift().CaFile();
    const std::string get = CurlCommand(request, ca, "GET", object, "-o '" + bench.transferFile + "'");
    const std::string put =
        CurlCommand(request, ca, "PUT", "curl-copy", "-o /dev/null -T '" + bench.transferFile + "'");
    const auto start = std::chrono::steady_clock::now();
    Run(get);
    Run(put);
    const double seconds = SecondsSince(start);
    struct stat info {};
    if (stat(bench.transferFile.c_str(), &info) != 0 || info.st_size != size)
        throw std::runtime_error("curl downloaded a wrong size");
    return seconds;
}

void BM_SlowCopy_PairedWithCurl(benchmark::State& state) {
    CopyBench& bench = Shared();
    const int64_t size = state.range(0);
    const std::string source = "/copy-" + std::to_string(size);
    const std::string destination = source + "-to";
    Step slow, read, write;
    double curlTotal = 0;
    try {
        bench.disk.Write(source.c_str(), size);
        bench.held.assign(size_t(size), '\0');  // touched once, before the timing
        for (auto _ : state) {
            const double before = slow.seconds;
            slow.Measure([&] { SlowCopy(bench.disk.disk, source, destination); });
            state.SetIterationTime(slow.seconds - before);
            if (SizeOf(bench.disk.disk, destination) != size) state.SkipWithError("the copy has another size");
            ReadThenWrite(bench.disk.disk, bench.held, source, destination + "-rw", read, write);
            curlTotal += CurlDownloadAndUpload(bench, source, size);
        }
    } catch (const KDException& e) {
        state.SkipWithError(e.message.GetString());
        return;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double n = double(state.iterations());
    state.counters["curl_s"] = curlTotal / n;
    state.counters["read_s"] = read.seconds / n;
    state.counters["write_s"] = write.seconds / n;
    state.counters["ratio_to_curl"] = slow.seconds / curlTotal;
    state.counters["handover_share"] = (slow.seconds - read.seconds - write.seconds) / slow.seconds;
    state.counters["slow_copy_peak_rss_KiB"] = double(slow.peakKiB);
    state.counters["read_peak_rss_KiB"] = double(read.peakKiB);
    state.counters["write_peak_rss_KiB"] = double(write.peakKiB);
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SlowCopy_PairedWithCurl)
    ->Arg(kMiB)
    ->Arg(100 * kMiB)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ParallelSlowCopies(benchmark::State& state) {
    CopyBench& bench = Shared();
    const int copies = int(state.range(0));
    int64_t growth = 0;
    try {
        for (int i = 0; i < copies; ++i) bench.disk.Write(("/par-" + std::to_string(i)).c_str(), kParallelSize);
        for (auto _ : state) {
            ResetPeak();
            const int64_t before = PeakKb();
            std::vector<std::string> failures(static_cast<size_t>(copies));
            std::vector<std::thread> threads;
            for (int i = 0; i < copies; ++i)
                threads.emplace_back([&bench, &failures, i] {
                    const std::string source = "/par-" + std::to_string(i);
                    try {
                        SlowCopy(bench.disk.disk, source, source + "-to");
                    } catch (const KDException& e) {
                        failures[size_t(i)] = e.message.GetString();
                    }
                });
            for (std::thread& t : threads) t.join();
            growth = std::max(growth, PeakKb() - before);
            for (const std::string& failure : failures)
                if (!failure.empty()) state.SkipWithError(failure.c_str());
        }
    } catch (const KDException& e) {
        state.SkipWithError(e.message.GetString());
        return;
    }
    state.counters["peak_rss_KiB_per_copy"] = double(growth) / copies;
    state.SetBytesProcessed(state.iterations() * copies * kParallelSize);
}
BENCHMARK(BM_ParallelSlowCopies)->Arg(1)->Arg(12)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

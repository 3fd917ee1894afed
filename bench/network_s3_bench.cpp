// Object-store requests against the local object store (Swift with its S3
// API over TLS on 127.0.0.1), started through the test environment:
//   - ReadFile and WriteFile of 1 GiB against the curl program doing the same
//     GET and PUT (same signed headers) on the same store, in interleaved
//     pairs (client, curl, client, curl: both see the same load). Each pair
//     gives ratio_N (client rate / curl rate) and ratio_median their median.
//     Like for like: ReadFile digests every body byte (MD5, its range
//     requests follow each other on one connection), so curl's body goes
//     through md5sum, whose digest is checked; WriteFile reads its source
//     through the callback as curl reads its file. The growth of the peak
//     resident set during our transfers is reported as peak_rss_MiB;
//   - a listing of 10,000 keys;
//   - 8 threads writing distinct objects vs one object through the locking
//     request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSwiftStore.h"
#include "foundation/KDException.h"
#include "foundation/MD5Helper.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "network/LockingStorageRequest.h"
#include "network/S3Request.h"
#include "tests/support/KDTestSwift.h"

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int kListKeys = 10000;

void CountBytes(const char*, int length, const HTTPDataReceivedContext& context) {
    *static_cast<int64_t*>(context.userData) += length;
}

// The store, the endpoint settings pointing at it (everything else at a
// closed loopback port), the buckets and the 1 GiB file curl uploads.
class Store {
public:
    static Store& Get() {
        static Store store;
        return store;
    }

    void Configure(S3Request& request, const std::string& bucket) const {
        request.SetAccessKeys(swift_.S3AccessKey().c_str(), swift_.S3SecretKey().c_str());
        request.SetBucket(bucket.c_str(), true);
    }

    const KDTestSwift& Swift() const { return swift_; }
    const std::string& Bucket() const { return bucket_; }
    const std::string& ListBucket() const { return listBucket_; }
    const std::string& UploadFile() const { return uploadFile_; }

    ~Store() { std::remove(uploadFile_.c_str()); }

private:
    Store() : swift_(KDTestSwift::Get()) {
        PointEndpointsAtSwift(swift_);
        bucket_ = "kd-bench-" + std::to_string(getpid());
        listBucket_ = "kd-bench-list-10000";
        S3Request request;
        Configure(request, bucket_);
        request.CreateAndSetBucket(bucket_.c_str(), nullptr);
        request.CreateAndSetBucket(listBucket_.c_str(), nullptr);
        FillListBucket();
        uploadFile_ = "/tmp/kd-bench-upload-" + std::to_string(getpid());
        std::ofstream out(uploadFile_, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i & 0xff);
        for (int64_t done = 0; done < kGiB; done += int64_t(block.size()))
            out.write(block.data(), std::streamsize(block.size()));
    }

    // The listing bucket keeps its keys between runs; made once.
    void FillListBucket() {
        S3Request request;
        Configure(request, listBucket_);
        if (request.GetObjectList("", nullptr, 0, nullptr)->Count() >= kListKeys) return;
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] {
                S3Request r;
                Configure(r, listBucket_);
                for (int i = next++; i < kListKeys; i = next++) {
                    char name[32];
                    std::snprintf(name, sizeof(name), "dir/key%05d", i);
                    r.UploadEmptyFile(name, false);
                }
            });
        for (auto& t : threads) t.join();
    }

    const KDTestSwift& swift_;
    std::string bucket_;      // this run's bucket
    std::string listBucket_;  // 10,000 keys
    std::string uploadFile_;  // 1 GiB for curl
};

// The curl command with the signed headers of one request.
std::string CurlCommand(const char* verb, const std::string& name, const std::string& extra) {
    Store& store = Store::Get();
    S3Request request;
    store.Configure(request, store.Bucket());
    return CurlCommand(request, store.Swift().CaFile(), verb, name, extra);
}

// curl uploading the 1 GiB file; seconds taken.
double CurlPut() {
    const std::string command = CurlCommand("PUT", "big-curl", "-o /dev/null -T '" + Store::Get().UploadFile() + "'");
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed: " + command);
    return SecondsSince(start);
}

// curl downloading "big" into md5sum; seconds taken. The digest must be the
// object's, so a failed or short transfer shows.
double CurlGetDigested(const std::string& expectedMd5) {
    const std::string command = CurlCommand("GET", "big", "-o -") + " | md5sum";
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    char digest[33] = {};
    const size_t got = std::fread(digest, 1, 32, pipe);
    pclose(pipe);
    const double seconds = SecondsSince(start);
    if (got != 32 || expectedMd5 != digest) throw std::runtime_error("curl's body is not the object: " + command);
    return seconds;
}

// Client and curl in interleaved pairs; the client's time is the manual time.
void ReportPairs(benchmark::State& state, const std::vector<double>& client, const std::vector<double>& curl) {
    std::vector<double> ratios;
    for (size_t i = 0; i < client.size(); ++i) {
        ratios.push_back(curl[i] / client[i]);
        state.counters["ratio_" + std::to_string(i + 1)] = ratios.back();
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    state.counters["ratio_median"] = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    double curlTotal = 0;
    for (double t : curl) curlTotal += t;
    state.counters["curl_MiBps"] = double(n) * double(kGiB) / (1 << 20) / curlTotal;
}

void BM_WriteFile1GiB_PairedWithCurl(benchmark::State& state) {
    Store& store = Store::Get();
    S3Request request;
    store.Configure(request, store.Bucket());
    std::vector<double> client, curl;
    ResetPeak();
    const int64_t before = PeakKb();
    for (auto _ : state) {
        Pattern source{kGiB, 0};
        const auto start = std::chrono::steady_clock::now();
        request.WriteFile("big", kGiB, ReadPattern, &source, false, nullptr, nullptr);
        client.push_back(SecondsSince(start));
        state.SetIterationTime(client.back());
        curl.push_back(CurlPut());
    }
    state.SetBytesProcessed(state.iterations() * kGiB);
    state.counters["peak_rss_MiB"] = double(PeakKb() - before) / 1024;
    ReportPairs(state, client, curl);
}

void BM_ReadFile1GiB_PairedWithCurl(benchmark::State& state) {
    Store& store = Store::Get();
    S3Request request;
    store.Configure(request, store.Bucket());
    Pattern source{kGiB, 0};
    request.WriteFile("big", kGiB, ReadPattern, &source, false, nullptr, nullptr);
    // The object's digest (the pattern repeats every 256 bytes).
    MD5Helper md5;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i & 0xff);
    for (int64_t done = 0; done < kGiB; done += int64_t(block.size()))
        md5.UpdateHash(block.data(), int64_t(block.size()));
    const std::string expected = md5.FinalizeHashHex().GetString();
    std::vector<double> client, curl;
    ResetPeak();
    const int64_t before = PeakKb();
    for (auto _ : state) {
        int64_t received = 0;
        const auto start = std::chrono::steady_clock::now();
        request.ReadFile("big", CountBytes, nullptr, &received, 0);
        client.push_back(SecondsSince(start));
        state.SetIterationTime(client.back());
        if (received != kGiB) state.SkipWithError("short read");
        curl.push_back(CurlGetDigested(expected));
    }
    state.SetBytesProcessed(state.iterations() * kGiB);
    state.counters["peak_rss_MiB"] = double(PeakKb() - before) / 1024;
    ReportPairs(state, client, curl);
}

void BM_List10000Keys(benchmark::State& state) {
    Store& store = Store::Get();
    S3Request request;
    store.Configure(request, store.ListBucket());
    for (auto _ : state) {
        auto list = request.GetObjectList("dir/", nullptr, 0, nullptr);
        if (list->Count() != kListKeys) state.SkipWithError("wrong key count");
    }
    state.SetItemsProcessed(state.iterations() * kListKeys);
}

// 8 threads share one locking request; argument 0: each thread its own
// object, 1: all of them one object (the uploads then run one at a time).
void BM_EightWriters(benchmark::State& state) {
    static std::unique_ptr<LockingStorageRequest<S3Request>> shared;
    Store& store = Store::Get();
    if (state.thread_index() == 0) {
        shared = std::make_unique<LockingStorageRequest<S3Request>>();
        store.Configure(*shared, store.Bucket());
    }
    const std::string name =
        state.range(0) == 0 ? "writer-" + std::to_string(state.thread_index()) : std::string("writer-shared");
    constexpr int64_t size = 256 * 1024;
    for (auto _ : state) {
        Pattern source{size, 0};
        shared->WriteFile(name.c_str(), size, ReadPattern, &source, false, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

BENCHMARK(BM_WriteFile1GiB_PairedWithCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ReadFile1GiB_PairedWithCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_List10000Keys)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightWriters)->Arg(0)->Arg(1)->Threads(8)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

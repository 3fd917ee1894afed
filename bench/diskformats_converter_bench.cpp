// Converting 10,000 small files (100 directories of 100) from a legacy tree
// into an advanced-format disk, against the same requests issued directly on
// the bare store: per directory one pointer PUT, per file the source HEAD, the
// server-side COPY and the pointer PUT. The difference is what the converter
// and the disk add per file (the look-up of an existing path, the cached
// listing update in the cache database, the names). Two stores, same run:
//   - the in-memory store of the tests (requests cost microseconds, so the
//     disk's own work shows alone);
//   - the local object store through its S3 API (Swift over TLS on
//     127.0.0.1), source and destination in two buckets
//     (KD_CONVERTER_BENCH_FILES sets a smaller tree for a busy machine).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchAdvSwiftDisk.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/IConverterSource.h"
#include "diskformats/KelvorDiskConverter.h"
#include "diskformats/LegacyObjectName.h"
#include "network/S3Request.h"
#include "network/StringBodySource.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/formats/AdvDiskFixture.h"

namespace {

constexpr int kMemoryDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr char kBody[] = "a small file of forty-two bytes, or so...";

std::string DirectoryPath(int d) { return "/dir" + std::to_string(d); }
std::string FilePath(int d, int f) { return DirectoryPath(d) + "/file" + std::to_string(f) + ".txt"; }

CStr SourceName(int d, int f) { return GetLegacyObjectName(CStr(FilePath(d, f).c_str()), KDFileTypeFile); }

// The legacy tree: listings made from the numbers, contents in store.
class BenchSource : public IConverterSource {
public:
    BenchSource(BaseStorageRequest& store, int directories) : store_(store), directories_(directories) {}
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override {
        auto* list = new DirectoryList();
        if (path[0] == '\0') {
            for (int d = 0; d < directories_; ++d) list->AddEntry(DirectoryPath(d).c_str(), true, 0, 0, 0, false);
        } else {
            const int d = atoi(path + 4);
            for (int f = 0; f < kFilesPerDirectory; ++f)
                list->AddEntry(FilePath(d, f).c_str(), false, int64_t(sizeof(kBody) - 1), 0, 0, false);
        }
        if (found) *found = true;
        return list;
    }
    CStr GetObjectName(const char* path, KDFileType kind) override { return GetLegacyObjectName(CStr(path), kind); }
    BaseStorageRequest* GetS3Request() override { return &store_; }
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override {
        errors = fixed = directories = 0;
        files = directories_ * kFilesPerDirectory;
    }
    void CancelActiveOperation(int) override {}

private:
    BaseStorageRequest& store_;
    const int directories_;  // of kFilesPerDirectory files each
};

void FillMemorySource(MemoryStorageRequest& store) {
    for (int d = 0; d < kMemoryDirectories; ++d)
        for (int f = 0; f < kFilesPerDirectory; ++f) store.PutObject(SourceName(d, f).GetString(), kBody);
}

// A fresh destination disk and store per round.
struct Destination {
    explicit Destination(KelvorOnlineCheck& onlineCheck) {
        service.configGUID.Set("bench");
        settings.owner = &service;
        settings.bucketName.Set("bench");
        settings.cacheCheckInterval.Set(-1);
        settings.maxCacheSize.Set(100);
        disk = std::make_unique<MemoryAdvDisk>(store, folder.Path() + "/", KDClock::System(), &onlineCheck);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
    }
    KDTestTempDir folder;
    MemoryStorageRequest store;
    GlobalConfig service;
    BucketConfig settings;
    std::unique_ptr<MemoryAdvDisk> disk;
};

// Online without asking anyone (nothing here should ask).
struct QuietOnlineCheck {
    std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>();
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*clock);
    KelvorOnlineCheck check{script->MakeHost(script), clock};
};

std::string Marker(int n) {
    char text[33];
    snprintf(text, sizeof(text), "%032x", n);
    return text;
}

void PutPointer(BaseStorageRequest& store, const std::string& name) {
    static const char placeholder[] = "0123456789abcdef";
    StringBodySource body(placeholder, 16);
    store.WriteFile(name.c_str(), 16, ReadStringBody, &body, false, nullptr, nullptr);
}

// The requests the conversion makes, issued one after the other.
template <class Copy>
void IssueDirectly(BaseStorageRequest& source, BaseStorageRequest& destination, int directories, Copy copy) {
    int marker = 0;
    for (int d = 0; d < directories; ++d) {
        const std::string directoryMarker = Marker(++marker);
        PutPointer(destination, "ROOT/" + directoryMarker + "/dir/dir" + std::to_string(d));
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            const CStr sourceName = SourceName(d, f);
            benchmark::DoNotOptimize(source.GetFileHeaders(sourceName));
            const std::string fileMarker = Marker(++marker);
            copy(sourceName, ("FILES/" + fileMarker + "/0").c_str());
            PutPointer(destination,
                       directoryMarker + "/" + fileMarker + "/file/file" + std::to_string(f) + ".txt/41/0");
        }
    }
}

void BM_Memory_Converter(benchmark::State& state) {
    MemoryStorageRequest sourceStore;
    FillMemorySource(sourceStore);
    BenchSource source(sourceStore, kMemoryDirectories);
    QuietOnlineCheck quiet;
    KelvorOnlineCheck& onlineCheck = quiet.check;
    for (auto _ : state) {
        state.PauseTiming();
        auto destination = std::make_unique<Destination>(onlineCheck);
        KelvorDiskConverter converter(KDClock::System(), &onlineCheck);
        converter.Init(&source, destination->disk.get());
        state.ResumeTiming();
        converter.Convert(kMemoryDirectories * kFilesPerDirectory);
        state.PauseTiming();
        if (converter.GetFilesFailed() != 0 ||
            destination->store.ObjectCount() < 2 * kMemoryDirectories * kFilesPerDirectory)
            state.SkipWithError("conversion incomplete");
        destination.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMemoryDirectories * kFilesPerDirectory);
}

void BM_Memory_Direct(benchmark::State& state) {
    MemoryStorageRequest sourceStore;
    FillMemorySource(sourceStore);
    QuietOnlineCheck quiet;
    KelvorOnlineCheck& onlineCheck = quiet.check;
    for (auto _ : state) {
        state.PauseTiming();
        auto destination = std::make_unique<Destination>(onlineCheck);
        MemoryStorageRequest& store = destination->store;
        state.ResumeTiming();
        IssueDirectly(sourceStore, store, kMemoryDirectories, [&](const char* from, const char* to) {
            store.CopyFile(from, to, "", nullptr, nullptr, &sourceStore);
        });
        state.PauseTiming();
        destination.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMemoryDirectories * kFilesPerDirectory);
}

// --- the local object store

// Directories of kFilesPerDirectory files on the local store: 100 (10,000
// files), or KD_CONVERTER_BENCH_FILES / 100 for a shorter run on a busy machine.
int SwiftDirectories() {
    const char* files = getenv("KD_CONVERTER_BENCH_FILES");
    const int count = files != nullptr ? atoi(files) / kFilesPerDirectory : 0;
    return count > 0 ? count : 100;
}

// The legacy objects of the tree in a bucket of the store, written once by 8 threads.
const std::string& SwiftSourceBucket() {
    static const std::string bucket = [] {
        AdvSwiftStore& store = AdvSwiftStore::Get();
        const std::string made = store.NewBucket();
        std::atomic<int> next{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
            writers.emplace_back([&] {
                S3Request request;
                store.Configure(request, made);
                for (int n = next++; n < SwiftDirectories() * kFilesPerDirectory; n = next++) {
                    StringBodySource body(kBody, int64_t(sizeof(kBody) - 1));
                    request.WriteFile(SourceName(n / kFilesPerDirectory, n % kFilesPerDirectory),
                                      int64_t(sizeof(kBody) - 1), ReadStringBody, &body, false, nullptr, nullptr);
                }
            });
        for (auto& writer : writers) writer.join();
        return made;
    }();
    return bucket;
}

void BM_Swift_Converter(benchmark::State& state) {
    S3Request sourceRequest;
    AdvSwiftStore::Get().Configure(sourceRequest, SwiftSourceBucket());
    BenchSource source(sourceRequest, SwiftDirectories());
    QuietOnlineCheck quiet;
    for (auto _ : state) {
        state.PauseTiming();
        auto destination = std::make_unique<AdvSwiftDisk>(0);
        KelvorDiskConverter converter(KDClock::System(), &quiet.check);
        converter.Init(&source, &destination->disk);
        state.ResumeTiming();
        converter.Convert(SwiftDirectories() * kFilesPerDirectory);
        state.PauseTiming();
        if (converter.GetFilesFailed() != 0) state.SkipWithError("conversion incomplete");
        destination.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * SwiftDirectories() * kFilesPerDirectory);
}

void BM_Swift_Direct(benchmark::State& state) {
    AdvSwiftStore& store = AdvSwiftStore::Get();
    S3Request sourceRequest;
    store.Configure(sourceRequest, SwiftSourceBucket());
    for (auto _ : state) {
        state.PauseTiming();
        const std::string bucket = store.NewBucket();
        S3Request destination;
        store.Configure(destination, bucket);
        state.ResumeTiming();
        IssueDirectly(sourceRequest, destination, SwiftDirectories(), [&](const char* from, const char* to) {
            destination.CopyFile(from, to, "", nullptr, nullptr, &sourceRequest);
        });
    }
    state.SetItemsProcessed(state.iterations() * SwiftDirectories() * kFilesPerDirectory);
}

}  // namespace

BENCHMARK(BM_Memory_Converter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Memory_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Swift_Converter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Swift_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();

// Converting 10,000 small files (100 directories of 100) from a legacy tree
// into an advanced-format disk on the in-memory store, against the same
// requests issued directly on the bare store: per directory one pointer PUT,
// per file the source HEAD, the server-side COPY and the pointer PUT. The
// difference is what the converter and the disk add per file (the look-up of
// an existing path, the cached listing update, the names).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "diskcore/DirectoryList.h"
#include "diskformats/IConverterSource.h"
#include "diskformats/KelvorDiskConverter.h"
#include "diskformats/LegacyObjectName.h"
#include "network/StringBodySource.h"
#include "tests/diskformats/AdvDiskFixture.h"
#include "tests/support/KDTestTempDir.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr char kBody[] = "a small file of forty-two bytes, or so...";

std::string DirectoryPath(int d) { return "/dir" + std::to_string(d); }
std::string FilePath(int d, int f) { return DirectoryPath(d) + "/file" + std::to_string(f) + ".txt"; }

// The legacy tree: listings made from the numbers, contents in the store.
class BenchSource : public IConverterSource {
public:
    explicit BenchSource(MemoryStorageRequest& store) : store_(store) {
        for (int d = 0; d < kDirectories; ++d)
            for (int f = 0; f < kFilesPerDirectory; ++f)
                store_.PutObject(GetLegacyObjectName(CStr(FilePath(d, f).c_str()), KDFileTypeFile).GetString(), kBody);
    }
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override {
        auto* list = new DirectoryList();
        if (path[0] == '\0') {
            for (int d = 0; d < kDirectories; ++d) list->AddEntry(DirectoryPath(d).c_str(), true, 0, 0, 0, false);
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
        files = kDirectories * kFilesPerDirectory;
    }
    void CancelActiveOperation(int) override {}

private:
    MemoryStorageRequest& store_;
};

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

void PutPointer(MemoryStorageRequest& store, const std::string& name) {
    static const char placeholder[] = "0123456789abcdef";
    StringBodySource body(placeholder, 16);
    store.WriteFile(name.c_str(), 16, ReadStringBody, &body, false, nullptr, nullptr);
}

void BM_ConvertThroughConverter(benchmark::State& state) {
    MemoryStorageRequest sourceStore;
    BenchSource source(sourceStore);
    QuietOnlineCheck quiet;
    KelvorOnlineCheck& onlineCheck = quiet.check;
    for (auto _ : state) {
        state.PauseTiming();
        auto destination = std::make_unique<Destination>(onlineCheck);
        KelvorDiskConverter converter(KDClock::System(), &onlineCheck);
        converter.Init(&source, destination->disk.get());
        state.ResumeTiming();
        converter.Convert(kDirectories * kFilesPerDirectory);
        state.PauseTiming();
        if (converter.GetFilesFailed() != 0 || destination->store.ObjectCount() < 2 * kDirectories * kFilesPerDirectory)
            state.SkipWithError("conversion incomplete");
        destination.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDirectories * kFilesPerDirectory);
}

void BM_SameRequestsIssuedDirectly(benchmark::State& state) {
    MemoryStorageRequest sourceStore;
    BenchSource source(sourceStore);
    QuietOnlineCheck quiet;
    KelvorOnlineCheck& onlineCheck = quiet.check;
    for (auto _ : state) {
        state.PauseTiming();
        auto destination = std::make_unique<Destination>(onlineCheck);
        MemoryStorageRequest& store = destination->store;
        state.ResumeTiming();
        int marker = 0;
        for (int d = 0; d < kDirectories; ++d) {
            const std::string directoryMarker = Marker(++marker);
            PutPointer(store, "ROOT/" + directoryMarker + "/dir/dir" + std::to_string(d));
            for (int f = 0; f < kFilesPerDirectory; ++f) {
                const CStr sourceName = GetLegacyObjectName(CStr(FilePath(d, f).c_str()), KDFileTypeFile);
                benchmark::DoNotOptimize(sourceStore.GetFileHeaders(sourceName));
                const std::string fileMarker = Marker(++marker);
                store.CopyFile(sourceName, ("FILES/" + fileMarker + "/0").c_str(), "", nullptr, nullptr, &sourceStore);
                PutPointer(store, directoryMarker + "/" + fileMarker + "/file/file" + std::to_string(f) + ".txt/41/0");
            }
        }
        state.PauseTiming();
        destination.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDirectories * kFilesPerDirectory);
}

}  // namespace

BENCHMARK(BM_ConvertThroughConverter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SameRequestsIssuedDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();

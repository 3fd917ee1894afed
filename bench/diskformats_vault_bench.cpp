// Backup-vault traffic of the advanced disk on the in-memory store (bodies
// counted, not kept): 1,000 chunks of 4 MiB written from 8 threads through
// WriteChunkFile against the same PUTs through the bare storage request, and
// CheckStorageForChunks of 10,000 ids (one HEAD each) against one listing of
// the same chunk prefix.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"
#include "network/BackupUtil.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/formats/AdvDiskFixture.h"

namespace {

constexpr int kChunks = 1000;
constexpr int kThreads = 8;
// A batch of 1,000 such chunks is 4,194,304,000 bytes, the figure each iteration adds to the byte
// rate.
constexpr int64_t kChunkSize = 4 << 20;
constexpr int kCheckedIds = 10000;

// One chunk's bytes, handed out from a shared block.
struct ChunkSource {
    const std::string* block;
    int64_t remaining = kChunkSize;
};
// Every call copies from the start of the block, so no offset is kept and threads can share one
// read-only block. With a 1 MiB block, a 4 MiB chunk takes at least four calls. It returns true
// even when nothing remains and the length is 0, so the end shows in the length or the size passed
// along, not in the result.
bool GiveChunk(char* buffer, int* length, int maximum, void* user) {
    auto* source = static_cast<ChunkSource*>(user);
    const int n = int(std::min<int64_t>({int64_t(maximum), source->remaining, int64_t(source->block->size())}));
    memcpy(buffer, source->block->data(), size_t(n));
    source->remaining -= n;
    *length = n;
    return true;
}

// The disk, its settings and the store of one benchmark.
struct VaultBench {
    VaultBench() {
        service.configGUID.Set("bench");
        settings.owner = &service;
        settings.bucketName.Set("bench");
        settings.cacheCheckInterval.Set(-1);
        settings.maxCacheSize.Set(100);
        // Without this, the written bodies, over 4 GB per iteration, would have to stay in memory.
        store.SetKeepBytesUpTo(0);
        disk = std::make_unique<MemoryAdvDisk>(store, (folder.Path() + "/"), KDClock::System(), &onlineCheck);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
    }
    // The folder is declared first and the disk last, so the disk is destroyed before its cache
    // folder, the store and the settings it was given.
    KDTestTempDir folder;
    KelvorOnlineCheck onlineCheck;
    MemoryStorageRequest store;
    GlobalConfig service;
    BucketConfig settings;
    std::unique_ptr<MemoryAdvDisk> disk;
};

// Runs write(chunk id) for kChunks ids over kThreads threads.
template <class Write>
void WriteChunks(Write write) {
    // Threads draw ids from one counter, so each id from 0 to 999 is written exactly once however
    // the threads are scheduled. Each thread ends on drawing an id of 1,000 or more, which leaves
    // the counter at 1,008.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // write runs on eight threads at once, so anything it changes must be its own. The
            // callers therefore make a new ChunkSource inside the call.
            for (int id = next++; id < kChunks; id = next++) write(id);
        });
    // The threads hold references to next and write, so they must all end before this function
    // returns.
    for (auto& thread : threads) thread.join();
}

void BM_ChunkWritesThroughDisk(benchmark::State& state) {
    VaultBench bench;
    const std::string block(1 << 20, 'c');
    for (auto _ : state) {
        // The ids are the same in each iteration, so from the second one on the writes go to
        // chunks that already exist.
        WriteChunks([&](int id) {
            ChunkSource source{&block};
            bench.disk->WriteChunkFile("vault", id, kChunkSize, GiveChunk, &source, 0);
        });
    }
    state.SetBytesProcessed(state.iterations() * kChunks * kChunkSize);
}

void BM_ChunkWritesBarePut(benchmark::State& state) {
    VaultBench bench;
    const std::string block(1 << 20, 'c');
    for (auto _ : state) {
        WriteChunks([&](int id) {
            ChunkSource source{&block};
            bench.store.WriteFile(BackupUtil::GetBackupChunkObjectName("vault", id), kChunkSize, GiveChunk, &source,
                                  false, nullptr, nullptr);
        });
    }
    state.SetBytesProcessed(state.iterations() * kChunks * kChunkSize);
}

void BM_CheckStorageForChunks(benchmark::State& state) {
    VaultBench bench;
    std::set<int64_t> ids;
    // Every id asked for has an object in the store, so only the case with no missing chunk is
    // measured.
    for (int id = 1; id <= kCheckedIds; ++id) {
        bench.store.PutObject(BackupUtil::GetBackupChunkObjectName("vault", id).GetString(), "c");
        ids.insert(id);
    }
    for (auto _ : state) benchmark::DoNotOptimize(bench.disk->CheckStorageForChunks("vault", ids));
}

void BM_ListChunkPrefix(benchmark::State& state) {
    VaultBench bench;
    for (int id = 1; id <= kCheckedIds; ++id)
        bench.store.PutObject(BackupUtil::GetBackupChunkObjectName("vault", id).GetString(), "c");
    for (auto _ : state) {
        // The pointer owns the list, so freeing it is timed along with the listing.
        VaultListPtr<ChunkFileList> list(bench.disk->GetChunkFileList("vault", kCheckedIds));
        benchmark::DoNotOptimize(list->Count());
    }
}

}  // namespace

// The writes happen on worker threads, whose CPU time the default timer of the main thread would
// not see, hence real time.
BENCHMARK(BM_ChunkWritesThroughDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ChunkWritesBarePut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CheckStorageForChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListChunkPrefix)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// The chunk manager: AddBlock on 32 KiB blocks (text-like and random, with and
// without a key) against zlib's compress2 (and AES-256-CTR through EVP when
// keyed) of the same blocks in a plain loop, with the upload pool storing the
// chunks on the in-memory store meanwhile; uploading 1 GiB of ready 1 MiB
// chunks to the local object store with 1, 4 and 8 threads (each chunk
// committed to the vault database after its PUT) beside 4 curl programs
// PUTting the same bytes in 1 MiB objects, same run, with the growth of the
// peak resident set; and reading 1 GiB of blocks back from the local cache.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchAdvSwiftDisk.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/ChunkManager.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/MD5Helper.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/formats/AdvDiskFixture.h"

namespace {

constexpr int kBlockSize = 32768;
constexpr int kBlocks = 256;  // 8 MiB per iteration

std::vector<std::string> MakeBlocks(bool text) {
    std::vector<std::string> blocks;
    std::mt19937 engine(7);
    for (int b = 0; b < kBlocks; ++b) {
        std::string block;
        if (text) {
            while (block.size() < kBlockSize)
                block += "record " + std::to_string(engine() % 100000) + " of the ledger, amount " +
                         std::to_string(engine() % 1000) + ".00, state settled\n";
            block.resize(kBlockSize);
        } else {
            block.resize(kBlockSize);
            for (char& c : block) c = static_cast<char>(engine());
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// The manager, its database and the advanced disk on the in-memory store.
struct ChunkBench {
    // keepBodies: the store keeps what it is sent, so chunks can be read back.
    ChunkBench(bool keyed, bool keepBodies) {
        service.configGUID.Set("bench");
        service.cacheDirectory.Set((folder.Path() + "/cache/").c_str());
        settings.owner = &service;
        settings.bucketName.Set("bench");
        settings.cacheCheckInterval.Set(-1);
        settings.maxCacheSize.Set(100);
        if (keyed) settings.encryptionKey.Set("bench key text");
        mkdir((folder.Path() + "/cache").c_str(), 0700);
        mkdir((folder.Path() + "/cache/bench").c_str(), 0700);
        if (!keepBodies) store.SetKeepBytesUpTo(0);
        disk = std::make_unique<MemoryAdvDisk>(store, folder.Path() + "/", KDClock::System(), &onlineCheck);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        db.Open((folder.Path() + "/bench-backup.db").c_str());
        manager = std::make_unique<ChunkManager>(db, KDClock::System(), &onlineCheck);
        manager->SetKelvorDisk(disk.get());
        manager->SetBackupGUID("be0c4a11be0c4a11be0c4a11be0c4a11");
        manager->StartUploadThreads(4);
    }
    ~ChunkBench() {
        manager.reset();
        db.Close();
    }
    KDTestTempDir folder;
    KelvorOnlineCheck onlineCheck;
    MemoryStorageRequest store;
    GlobalConfig service;
    BucketConfig settings;
    std::unique_ptr<MemoryAdvDisk> disk;
    BackupDB db;
    std::unique_ptr<ChunkManager> manager;
};

void BM_AddBlock_ChunkManager(benchmark::State& state) {
    const bool text = state.range(0) != 0, keyed = state.range(1) != 0;
    const std::vector<std::string> blocks = MakeBlocks(text);
    std::vector<std::array<unsigned char, 16>> md5s(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        MD5Helper helper;
        helper.UpdateHash(blocks[i].data(), kBlockSize);
        helper.FinalizeHash(md5s[i].data());
    }
    ChunkBench bench(keyed, false);
    std::string work(kBlockSize, '\0');
    int64_t id = 1;
    for (auto _ : state) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            work.assign(blocks[i]);
            benchmark::DoNotOptimize(bench.manager->AddBlock(id++, work.data(), kBlockSize, md5s[i].data()));
            bench.manager->CheckChunkFull(-1);
        }
    }
    bench.manager->WaitForUploadCompletion();
    state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * kBlockSize);
}

// The same blocks through compress2 and, keyed, EVP AES-256-CTR.
void BM_AddBlock_Floor(benchmark::State& state) {
    const bool text = state.range(0) != 0, keyed = state.range(1) != 0;
    const std::vector<std::string> blocks = MakeBlocks(text);
    std::string out(compressBound(kBlockSize), '\0');
    unsigned char key[32] = {1}, iv[16] = {2};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        for (const std::string& block : blocks) {
            uLongf size = out.size();
            compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(block.data()),
                      block.size(), Z_DEFAULT_COMPRESSION);
            if (keyed) {
                int n = 0;
                EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
                EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                  reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(size));
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * kBlockSize);
}

// 1 GiB of 32 KiB text blocks read back through ReadBlockData from the cache.
void BM_ReadBlockData_Cache(benchmark::State& state) {
    const std::vector<std::string> blocks = MakeBlocks(true);
    ChunkBench bench(true, true);
    struct Row {
        int64_t chunk, offset;
        int length;
    };
    std::vector<Row> rows;
    std::string work;
    unsigned char md5[16] = {};
    int64_t id = 1;
    for (int round = 0; round < (1 << 30) / (kBlocks * kBlockSize); ++round) {
        for (const std::string& block : blocks) {
            work.assign(block);
            work[0] = static_cast<char>(round);
            work[1] = static_cast<char>(round >> 8);
            bench.manager->AddBlock(id++, work.data(), kBlockSize, md5);
            bench.manager->CheckChunkFull(-1);
        }
    }
    bench.manager->WaitForUploadCompletion();
    // The rows the database committed, in chunk order.
    int n = 0, columns = 0;
    {
        KAutoMutex lock(&bench.db);
        char** table = bench.db.GetTable("SELECT chunkid, chunkoffset, size FROM blocks ORDER BY chunkid, chunkoffset;",
                                         n, columns);
        for (int r = 1; r <= n; ++r)
            rows.push_back(Row{std::stoll(table[r * 3]), std::stoll(table[r * 3 + 1]), std::stoi(table[r * 3 + 2])});
        BaseDB::FreeTable(table);
    }
    for (int64_t chunk = 1; chunk <= rows.back().chunk; ++chunk) bench.manager->EnsureDownloadedChunk(chunk);
    for (auto _ : state) {
        for (const Row& row : rows)
            benchmark::DoNotOptimize(bench.manager->ReadBlockData(row.chunk, row.offset, row.length).GetLength());
    }
    bench.manager->CleanAllDownloadedChunks();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rows.size()) * kBlockSize);
}

// --- uploading to the local object store -----------------------------------

constexpr int kChunks = 1024;  // of 1 MiB: 1 GiB
constexpr int kRecordsPerChunk = 32;
constexpr int kRecordPayload = kBlockSize - 1;  // after the one-byte head of a stored block

double LoadAverage() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The chunk manager storing kChunks chunks of random records: seconds taken.
double UploadThroughManager(AdvSwiftDisk& target, const std::string& folder, int threads, int64_t& peakGrowthKb) {
    std::string payload(size_t{kRecordPayload} * kRecordsPerChunk, '\0');
    std::mt19937 engine(5);
    for (char& c : payload) c = static_cast<char>(engine());
    BackupDB db;
    db.Open((folder + "/upload-backup.db").c_str());
    const char head = 0;  // stored as it is, no key
    ResetPeak();
    const int64_t baseKb = PeakKb();
    const auto start = std::chrono::steady_clock::now();
    {
        ChunkManager manager(db);
        manager.SetKelvorDisk(&target.disk);
        manager.SetBackupGUID("00112233445566778899aabbccddeeff");
        manager.ResetState();
        manager.StartUploadThreads(threads);
        int64_t id = 1;
        for (int chunk = 0; chunk < kChunks; ++chunk) {
            for (int r = 0; r < kRecordsPerChunk; ++r) {
                unsigned char md5[16] = {};
                std::memcpy(md5, &id, sizeof id);
                manager.AddRecord(id++, &head, 1, payload.data() + size_t{kRecordPayload} * r, kRecordPayload, md5);
            }
            manager.QueueCurrentChunkForUpload();
        }
        manager.WaitForUploadCompletion();
        manager.ShutdownUploadThreads();
    }
    const double taken = SecondsSince(start);
    peakGrowthKb = PeakKb() - baseKb;
    db.Close();
    return taken;
}

// Four curl programs, each PUTting a quarter of the objects over one
// connection (one signed request per object): seconds taken.
double UploadThroughCurl(const std::string& bucket, const std::string& folder) {
    const std::string file = folder + "/curl-chunk";
    {
        std::string body(size_t{1} << 20, '\0');
        std::mt19937 engine(6);
        for (char& c : body) c = static_cast<char>(engine());
        std::ofstream(file, std::ios::binary) << body;
    }
    constexpr int kCurls = 4;
    std::vector<std::string> commands(kCurls);
    for (int i = 0; i < kChunks; ++i) {
        S3Request request;
        AdvSwiftStore::Get().Configure(request, bucket);
        std::string one = CurlCommand(request, AdvSwiftStore::Get().Swift().CaFile(), "PUT",
                                      "CURL/" + std::to_string(i), "-o /dev/null -T '" + file + "'");
        std::string& command = commands[static_cast<size_t>(i % kCurls)];
        command += command.empty() ? one : " --next" + one.substr(4);
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> runs;
    std::vector<int> results(kCurls, -1);
    for (int i = 0; i < kCurls; ++i)
        runs.emplace_back(
            [&, i] { results[static_cast<size_t>(i)] = std::system(commands[static_cast<size_t>(i)].c_str()); });
    for (std::thread& run : runs) run.join();
    const double taken = SecondsSince(start);
    for (int result : results)
        if (result != 0) throw std::runtime_error("curl failed");
    return taken;
}

// Counters: manager_s and curl_s (manual time: the manager's), ratio =
// manager / curl, peak_growth_MiB against peak_bound_MiB = (5 + threads + 1)
// x 1.5 MiB, load1 at the start.
void BM_UploadGiB_Swift(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const double load = LoadAverage();
    double managerTotal = 0, curlTotal = 0;
    int64_t peakKb = 0;
    for (auto _ : state) {
        AdvSwiftDisk target(0);
        KDTestTempDir folder;
        int64_t growth = 0;
        const double manager = UploadThroughManager(target, folder.Path(), threads, growth);
        const double curl = UploadThroughCurl(target.bucketName, folder.Path());
        state.SetIterationTime(manager);
        managerTotal += manager;
        curlTotal += curl;
        peakKb = std::max(peakKb, growth);
    }
    const double n = double(state.iterations());
    state.counters["manager_s"] = managerTotal / n;
    state.counters["curl_s"] = curlTotal / n;
    state.counters["ratio"] = managerTotal / curlTotal;
    state.counters["peak_growth_MiB"] = double(peakKb) / 1024.0;
    state.counters["peak_bound_MiB"] = (5 + threads + 1) * 1.5;
    state.counters["load1"] = load;
    state.SetBytesProcessed(state.iterations() * int64_t{kChunks} * (int64_t{1} << 20));
}

}  // namespace

BENCHMARK(BM_AddBlock_ChunkManager)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"text", "keyed"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddBlock_Floor)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"text", "keyed"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBlockData_Cache)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UploadGiB_Swift)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("threads")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Delta generation of the plus-server update: a 1 GiB local file against the
// block table of a 1 GiB stored object (64 KiB blocks), with no change, one
// byte changed, and random changes. The stored object's bytes are generated
// once into memory before any timing; the local file is read from there with
// the changes applied on the fly (a read from the page cache, nothing
// generated while timed). The update body is drawn in 64 KiB reads, as the
// HTTP client does. Compare the rate with Md5 (one core's MD5 here): every
// byte needs two digests, the engine spreads them over cores.
//
// Counters: bytes_per_second (of the local file), md5 (strong-hash
// computations over windows of the file), body_bytes and body_pct (update
// body against a full upload of the file), peak_kb (resident memory high
// water mark above the level before the run: two blocks of file, two of
// records, and the table).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/MD5Helper.h"
#include "network/KelvorServerRequest.h"
#include "network/UpdateFileInfo.h"
#include "network/UpdateHashData.h"
#include "network/WeakChecksum.h"

namespace {

constexpr int64_t kFileSize = int64_t(1) << 30;
constexpr int kBlockSize = 65536;
constexpr int kHashSize = 16;
constexpr uint32_t kSeed = 0x5eed1234;
constexpr int kReadSize = 65536;

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Bytes [position, position + length) of the stored object.
void Generate(int64_t position, char* out, int length) {
    int64_t word = position / 8;
    int skip = int(position % 8);
    int written = 0;
    while (written < length) {
        const uint64_t value = Mix(uint64_t(word++));
        const int n = std::min(8 - skip, length - written);
        std::memcpy(out + written, reinterpret_cast<const char*>(&value) + skip, size_t(n));
        written += n;
        skip = 0;
    }
}

// The stored object, generated once before any timing.
const std::vector<char>& StoredBytes() {
    static const std::vector<char> bytes = [] {
        std::vector<char> out(static_cast<size_t>(kFileSize));
        for (int64_t at = 0; at < kFileSize; at += kBlockSize) Generate(at, out.data() + at, kBlockSize);
        return out;
    }();
    return bytes;
}

// A run of changed bytes of the local file (each byte inverted).
struct Change {
    int64_t at;
    int64_t length;
};

// The local file: the stored object with the changes applied.
struct LocalFile {
    std::vector<Change> changes;  // sorted by position
    int64_t position = 0;
};

bool ReadLocal(char* buffer, int* got, int wanted, void* p) {
    auto* file = static_cast<LocalFile*>(p);
    const int n = int(std::min<int64_t>(wanted, kFileSize - file->position));
    std::memcpy(buffer, StoredBytes().data() + file->position, size_t(n));
    const int64_t from = file->position;
    const int64_t to = from + n;
    auto it = std::lower_bound(file->changes.begin(), file->changes.end(), from,
                               [](const Change& c, int64_t v) { return c.at + c.length <= v; });
    for (; it != file->changes.end() && it->at < to; ++it) {
        for (int64_t i = std::max(from, it->at); i < std::min(to, it->at + it->length); ++i)
            buffer[i - from] = char(~buffer[i - from]);
    }
    file->position = to;
    *got = n;
    return true;
}

std::string BigEndian32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The start-update answer for the stored object, built once.
const std::string& StoredAnswer() {
    static const std::string answer = [] {
        std::string records;
        records.reserve(size_t(kFileSize / kBlockSize) * (4 + kHashSize));
        const std::string seed = BigEndian32(kSeed);
        MD5Helper md5;
        unsigned char digest[16];
        for (int64_t at = 0; at < kFileSize; at += kBlockSize) {
            const char* block = StoredBytes().data() + at;
            records += BigEndian32(WeakChecksum(block, kBlockSize));
            md5.UpdateHash(seed.data(), 4);
            md5.UpdateHash(block, kBlockSize);
            md5.FinalizeHash(digest);
            records.append(reinterpret_cast<char*>(digest), kHashSize);
        }
        const std::string xml = "<updateinfo><filesize>" + std::to_string(kFileSize) + "</filesize><blocksize>" +
                                std::to_string(kBlockSize) + "</blocksize><numblocks>" +
                                std::to_string(kFileSize / kBlockSize) + "</numblocks><hashsize>" +
                                std::to_string(kHashSize) + "</hashsize><hashseed>" + std::to_string(kSeed) +
                                "</hashseed><updatekey>bench</updatekey></updateinfo>";
        return BigEndian32(uint32_t(4 + xml.size())) + xml + records;
    }();
    return answer;
}

// Resident memory (kB) now, and its high-water mark since the last reset.
int64_t StatusValue(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
    }
    return -1;
}

void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

enum Scenario { kNoChange, kOneByte, kOnePercentBytes, kOnePercentBlocks };

std::vector<Change> ChangesFor(Scenario scenario) {
    std::vector<Change> changes;
    std::mt19937_64 random(42);
    switch (scenario) {
        case kNoChange:
            break;
        case kOneByte:
            changes.push_back({kFileSize / 2 + 12345, 1});
            break;
        case kOnePercentBytes:
            // 1% of the bytes, in runs of 1 KiB at random places.
            for (int64_t i = 0; i < kFileSize / 100 / 1024; ++i)
                changes.push_back({int64_t(random() % uint64_t(kFileSize - 1024)), 1024});
            break;
        case kOnePercentBlocks:
            // One byte in each of 1% of the blocks.
            for (int64_t i = 0; i < kFileSize / kBlockSize / 100; ++i)
                changes.push_back({int64_t(random() % uint64_t(kFileSize)), 1});
            break;
    }
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    // Merge overlaps so the reader's search stays simple.
    std::vector<Change> merged;
    for (const Change& c : changes) {
        if (!merged.empty() && c.at <= merged.back().at + merged.back().length)
            merged.back().length = std::max(merged.back().length, c.at + c.length - merged.back().at);
        else
            merged.push_back(c);
    }
    return merged;
}

void DeltaGeneration(benchmark::State& state) {
    const auto scenario = Scenario(state.range(0));
    const std::string& answer = StoredAnswer();  // and the stored bytes: before any timing
    const std::vector<Change> changes = ChangesFor(scenario);
    std::vector<char> buffer(kReadSize);
    for (auto _ : state) {
        state.PauseTiming();
        // Memory is counted from before the table is built: the table and
        // the engine's buffers are what a delta upload holds.
        const int64_t before = StatusValue("VmRSS:");
        ResetPeak();
        UpdateHashData table;
        if (!table.FromStartUpdateAnswer(answer.data(), int64_t(answer.size()))) {
            state.SkipWithError("table not accepted");
            return;
        }
        LocalFile file{changes};
        state.ResumeTiming();

        int64_t body = 0;
        {
            UpdateFileInfo info(nullptr, &table, kFileSize, ReadLocal, &file);
            info.AddHeadersToOutgoingBuffer(CStr("bench\n1073741824\n/b/o\nDate: x\r\n"));
            bool stop = false;
            KelvorServerRequest::GetNextUpdateData(&info, true, stop);
            for (;;) {
                int got = 0;
                info.ReadBody(buffer.data(), &got, kReadSize);
                if (got == 0) break;
                body += got;
            }
            unsigned char md5[16];
            info.FinalizeFileHash(md5);
            benchmark::DoNotOptimize(md5);
        }

        state.PauseTiming();
        state.counters["md5"] = double(table.GetStrongHashCount());
        state.counters["body_bytes"] = double(body);
        state.counters["body_pct"] = double(body) * 100.0 / double(kFileSize);
        state.counters["peak_kb"] = double(StatusValue("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

BENCHMARK(DeltaGeneration)
    ->ArgName("scenario")  // 0 no change, 1 one byte, 2 1% of bytes in 1 KiB runs, 3 one byte in 1% of blocks
    ->Arg(kNoChange)
    ->Arg(kOneByte)
    ->Arg(kOnePercentBytes)
    ->Arg(kOnePercentBlocks)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The rolling checksum alone: one byte in, one byte out, over 64 MiB.
void RollingChecksum(benchmark::State& state) {
    std::vector<char> data(64 << 20);
    Generate(0, data.data(), int(data.size()));
    for (auto _ : state) {
        RollingWeakChecksum rolling;
        rolling.Start(data.data(), kBlockSize);
        uint32_t any = 0;
        for (size_t i = 1; i + kBlockSize <= data.size(); ++i) {
            rolling.Roll(kBlockSize, data[i - 1], data[i - 1 + kBlockSize]);
            any ^= rolling.Value();
        }
        benchmark::DoNotOptimize(any);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

BENCHMARK(RollingChecksum)->Unit(benchmark::kMillisecond);

// MD5 alone over 64 KiB blocks of 64 MiB: the bound of the no-change case.
void Md5(benchmark::State& state) {
    std::vector<char> data(64 << 20);
    Generate(0, data.data(), int(data.size()));
    MD5Helper md5;
    unsigned char digest[16];
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kBlockSize) {
            md5.UpdateHash(data.data() + at, kBlockSize);
            md5.FinalizeHash(digest);
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

BENCHMARK(Md5)->Unit(benchmark::kMillisecond);

// The benchmark's own file generator, to subtract.
void Generator(benchmark::State& state) {
    std::vector<char> block(kBlockSize);
    int64_t position = 0;
    for (auto _ : state) {
        Generate(position, block.data(), kBlockSize);
        position += kBlockSize;
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlockSize);
}

BENCHMARK(Generator);

}  // namespace

BENCHMARK_MAIN();

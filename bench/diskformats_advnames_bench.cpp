// Reading listed pointer names: ParseAdvObjectName plus DecodeAttributes of
// 1,000,000 names against splitting the same names at '/' with
// std::string_view. Heap calls are counted by a malloc hook and reported per
// name (the listing reads every pointer of a directory this way).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchHeapCalls.h"
#include "diskformats/AdvAttributes.h"
#include "diskformats/AdvObjectName.h"

namespace {

constexpr int kNames = 1'000'000;

// The names back to back, each with its NUL, and where each begins.
struct NameSet {
    // One buffer holds the whole set and names are found by offset, not pointer, so growth of the
    // string while it is filled invalidates nothing. 32-bit offsets require the total to stay
    // below 4 GiB; the reserve in Names() plans for about 200 MB.
    std::string text;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> lengths;
};

// Keys and values alternate, each closed by its own NUL: {"mode", "16877"} becomes 5 + 6 = 11
// bytes.
CStr Attributes(std::initializer_list<std::string> items) {
    CStr text;
    for (const auto& item : items) {
        text.CoreAddChars(item.data(), static_cast<unsigned>(item.size()));
        text.AddChar('\0');
    }
    return text;
}

// Steps a linear congruential generator modulo 2^64 once per digit and takes the top four bits, an
// index of 0 to 15; the low bits of such a generator repeat after short periods. Equal seeds give
// equal text, so each run measures the same names.
std::string Hex32(uint64_t seed) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (auto& c : out) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        c = digits[seed >> 60];
    }
    return out;
}

// A directory tree's pointers: a quarter directories, the rest files with
// size, mode, owner, time and checksum.
const NameSet& Names() {
    // Built on the first call and then shared. Both benchmarks call Names() ahead of their timing
    // loop, which keeps the construction out of the measured time.
    static const NameSet names = [] {
        NameSet set;
        set.text.reserve(size_t(kNames) * 200);
        set.offsets.reserve(kNames);
        std::string parent = Hex32(1);
        for (int i = 0; i < kNames; ++i) {
            // A hundred consecutive names share one parent, 25 directories and 75 files; i = 0
            // already replaces the initial value.
            if (i % 100 == 0) parent = Hex32(uint64_t(i) + 7);
            const std::string marker = Hex32(uint64_t(i) * 31 + 3);
            const std::string mtime = std::to_string(1700000000 + i);
            CStr name;
            if (i % 4 == 0) {
                name =
                    GetObjectName(("folder " + std::to_string(i)).c_str(), marker.c_str(), parent.c_str(), true, 0, 0,
                                  Attributes({"mode", "16877", "uid", "1000", "gid", "1000", "mtime", mtime}), nullptr);
            } else {
                name = GetObjectName(("IMG_" + std::to_string(i) + ".jpg").c_str(), marker.c_str(), parent.c_str(),
                                     false, 1000 + int64_t(i) * 977, 0,
                                     Attributes({"mode", "33188", "uid", "1000", "gid", "1000", "mtime", mtime, "md5",
                                                 Hex32(uint64_t(i))}),
                                     nullptr);
            }
            set.offsets.push_back(static_cast<uint32_t>(set.text.size()));
            set.lengths.push_back(name.GetLength());
            // The extra byte copies the terminating NUL, needed because ParseAdvObjectName is
            // handed only a start pointer. The stored length leaves it out.
            set.text.append(name.GetString(), name.GetLength() + 1);
        }
        return set;
    }();
    return names;
}

void BM_ParseAndDecodeAttributes(benchmark::State& state) {
    const NameSet& names = Names();
    int64_t calls = 0;
    for (auto _ : state) {
        // Taken anew in each iteration, so the counter reports the last iteration alone, including
        // what constructing the work objects allocates.
        const int64_t before = heapCalls.load();
        AdvNameWorkBuffer work;
        AdvObjectName out;
        // Sized for the longest permitted name, so one stack buffer serves the whole loop.
        char attributes[DecodedAttributesCapacity(kMaxAdvObjectName)];
        int64_t total = 0;
        for (uint32_t offset : names.offsets) {
            ParseAdvObjectName(names.text.data() + offset, work, out);
            const size_t decoded =
                DecodeAttributes(std::string_view(out.attributes, out.attributesLength), attributes, sizeof attributes);
            // Using a result of both calls keeps the compiler from discarding their work.
            total += out.size + static_cast<int64_t>(decoded) + out.name[0];
        }
        benchmark::DoNotOptimize(total);
        calls = heapCalls.load() - before;
    }
    state.counters["heapCallsPerName"] = static_cast<double>(calls) / kNames;
    state.SetItemsProcessed(state.iterations() * kNames);
}
BENCHMARK(BM_ParseAndDecodeAttributes)->Unit(benchmark::kMillisecond);

// The floor: the fields of each name as views, nothing converted or copied.
void BM_SplitWithStringView(benchmark::State& state) {
    const NameSet& names = Names();
    for (auto _ : state) {
        std::array<std::string_view, 8> fields;
        int64_t total = 0;
        for (size_t i = 0; i < names.offsets.size(); ++i) {
            std::string_view rest(names.text.data() + names.offsets[i], names.lengths[i]);
            size_t count = 0;
            // At most eight fields are stored; anything behind the eighth is ignored.
            while (count < fields.size()) {
                const size_t slash = rest.find('/');
                fields[count++] = rest.substr(0, slash);
                // Without this exit npos + 1 would wrap to 0, nothing would be removed, and the
                // last field would fill the remaining slots.
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
            benchmark::DoNotOptimize(fields.data());
            // The inner loop stores at least one field even for an empty name, so count - 1 is a
            // valid index.
            total += static_cast<int64_t>(count + fields[count - 1].size());
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}
BENCHMARK(BM_SplitWithStringView)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

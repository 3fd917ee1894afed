// Reading the names of a 10,000-entry legacy directory listing, one attribute
// object per entry (20,000 names): GetPathFromObjectNameStatic with the
// attribute text against copying each name into a CStr, the least a bare
// listing does per object. The listing of the disk class adds this cost to
// each object its request hands over.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "diskformats/LegacyObjectName.h"

namespace {

constexpr int kEntries = 10'000;

const std::vector<CStr>& Names() {
    static const std::vector<CStr> names = [] {
        std::vector<CStr> out;
        out.reserve(2 * kEntries);
        for (int i = 0; i < kEntries; ++i) {
            const bool directory = i % 4 == 0;
            const std::string path = "/Photos/2024 Summer/" + std::string(directory ? "album_" : "IMG_") +
                                     std::to_string(i) + (directory ? "" : ".jpg");
            std::string attributes = std::string("mode\0", 5) + (directory ? "16877" : "33188") +
                                     std::string(
                                         "\0uid\0"
                                         "1000\0mtime\0",
                                         16) +
                                     std::to_string(1700000000 + i) + '\0';
            CStr text;
            text.CoreAddChars(attributes.data(), static_cast<unsigned>(attributes.size()));
            const CStr p(path.c_str());
            out.push_back(GetLegacyObjectName(p, directory ? KDFileTypeDirectory : KDFileTypeFile));
            out.push_back(GetLegacyAttributeObjectName(
                p, directory ? KDFileTypeDirectoryAttributes : KDFileTypeFileAttributes, text));
        }
        return out;
    }();
    return names;
}

void BM_ReadLegacyNames(benchmark::State& state) {
    const auto& names = Names();
    for (auto _ : state) {
        for (const CStr& name : names) {
            KDFileType kind;
            CStr attributes;
            CStr path = GetPathFromObjectNameStatic(fotObject, name, kind, &attributes);
            benchmark::DoNotOptimize(path);
            benchmark::DoNotOptimize(attributes);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_ReadLegacyNames)->Unit(benchmark::kMillisecond);

void BM_CopyNamesOnly(benchmark::State& state) {
    const auto& names = Names();
    for (auto _ : state) {
        for (const CStr& name : names) {
            CStr copy(name.GetString());
            benchmark::DoNotOptimize(copy);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_CopyNamesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Path normalisation and canonical comparison over a million paths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/KelvorUnicode.h"

namespace {

// Times normalisation and canonical comparison of a million UTF-8 paths that differ only in how
// one accented letter is spelled. Each benchmark takes its path list from one builder before its
// timed loop, then passes every path through the call, so the printed rate is per path.
constexpr int kPaths = 1000000;

// The accent bytes go in after "caf": with "e", entry 114 is
// "/home/user/Documents/project1/cafe_114.txt", as 114 % 113 is 1.
std::vector<std::string> MakePaths(const char* accent) {
    std::vector<std::string> paths;
    paths.reserve(kPaths);
    for (int i = 0; i < kPaths; ++i)
        paths.push_back("/home/user/Documents/project" + std::to_string(i % 113) + "/caf" + accent + "_" +
                        std::to_string(i) + ".txt");
    return paths;
}

void NormalizeAll(benchmark::State& state, const std::vector<std::string>& paths, int form) {
    for (auto _ : state)
        for (const auto& p : paths) benchmark::DoNotOptimize(KelvorUnicode::NormalizePath(p.c_str(), form));
    state.SetItemsProcessed(state.iterations() * kPaths);
}

void BM_NormalizePath_1M_Ascii(benchmark::State& state) {
    // Static, so the list is built once although the library may enter this function several times
    // to settle the iteration count.
    static const auto paths = MakePaths("e");
    NormalizeAll(state, paths, NormalFormComposed);
}
BENCHMARK(BM_NormalizePath_1M_Ascii)->Unit(benchmark::kMillisecond);

// Decomposed input to the composed form: quick check, normalise, convert back.
void BM_NormalizePath_1M_NonAscii_Changing(benchmark::State& state) {
    static const auto paths = MakePaths("e\xcc\x81");
    NormalizeAll(state, paths, NormalFormComposed);
}
BENCHMARK(BM_NormalizePath_1M_NonAscii_Changing)->Unit(benchmark::kMillisecond);

// Input already composed: the quick check answers and the path comes back as it is.
void BM_NormalizePath_1M_NonAscii_AlreadyNormal(benchmark::State& state) {
    static const auto paths = MakePaths("\xc3\xa9");
    NormalizeAll(state, paths, NormalFormComposed);
}
BENCHMARK(BM_NormalizePath_1M_NonAscii_AlreadyNormal)->Unit(benchmark::kMillisecond);

void BM_CanonicalCompareS_1M_NonAscii(benchmark::State& state) {
    static const auto composed = MakePaths("\xc3\xa9");
    static const auto decomposed = MakePaths("e\xcc\x81");
    // Each pair spells the same name in two ways, so no early difference can end a comparison; it
    // has to get through the whole path.
    for (auto _ : state)
        for (int i = 0; i < kPaths; ++i)
            benchmark::DoNotOptimize(KelvorUnicode::CanonicalCompareS(composed[i].c_str(), decomposed[i].c_str()));
    state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_CanonicalCompareS_1M_NonAscii)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A restore list of 1,000,000 entries in 1,000 folders: writing its XML text,
// and reading it back, beside parsing the same text into a document alone.
// The read-back reports the heap in use while the document and the list are
// both alive, against the text's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "backup/RestoreFileList.h"
#include "foundation/KXMLDoc.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 1000;

void Fill(RestoreFileList& list) {
    char remote[128];
    char local[128];
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFilesPerFolder; ++f) {
            std::snprintf(remote, sizeof remote, "/Backups/projects/folder%04d/file%04d.dat", d, f);
            std::snprintf(local, sizeof local, "/srv/restore/projects/folder%04d/file%04d.dat", d, f);
            list.AddRestoreFile(remote, local, false, false, 1700000000 + f, true, 4096 + f, nullptr, false);
        }
}

const std::string& Text() {
    static const std::string text = [] {
        RestoreFileList list;
        Fill(list);
        CStr out;
        list.SerializeTo(out);
        return "<value>" + std::string(out.GetString()) + "</value>";
    }();
    return text;
}

// Small chunks in use plus the blocks malloc maps on their own.
int64_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

void BM_RestoreListSerialize(benchmark::State& state) {
    RestoreFileList list;
    Fill(list);
    int64_t bytes = 0;
    for (auto _ : state) {
        CStr out;
        list.SerializeTo(out);
        bytes += out.GetLength();
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RestoreListSerialize)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestoreListParseOnly(benchmark::State& state) {
    const std::string& text = Text();
    for (auto _ : state) {
        KXMLDoc document;
        document.SetMaxInputSize(0);  // the text is larger than a call may carry
        if (document.ParseDocument(text.c_str(), text.size(), false) != 1) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_RestoreListParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestoreListReadBack(benchmark::State& state) {
    const std::string& text = Text();
    int64_t peak = 0;
    for (auto _ : state) {
        const int64_t before = HeapInUse();
        KXMLDoc document;
        document.SetMaxInputSize(0);  // the text is larger than a call may carry
        if (document.ParseDocument(text.c_str(), text.size(), false) != 1) state.SkipWithError("parse failed");
        RestoreFileList list;
        list.DeserializeFrom(document.GetRootElement());
        if (list.Count() != kFolders * kFilesPerFolder) state.SkipWithError("entries lost");
        peak = std::max(peak, HeapInUse() - before);
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
    state.counters["textMiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["heapPerTextByte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}
BENCHMARK(BM_RestoreListReadBack)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

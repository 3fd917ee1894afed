// The backup selection editor under load, side by side with the scan:
// - the scan's own walk of 1,000,000 empty files (the scan benchmark's tree)
//   into its search data, under the rules the count below uses;
// - the editor counting the file types of the same tree (selecting a folder
//   whose include type is by file type starts the count) while
//   "backupsel.Think" is polled every 100 ms; the slowest and the median poll
//   of all iterations beside those of 10 polls 100 ms apart on the same editor
//   before each count ("idle_"); "count_ms" (the last count) is measured to
//   1 ms;
// - a poll that carries the counts of a finished small count, for the cost of
//   the report itself;
// - the resident size a controller adds by listing one folder of 250,000
//   files, while its events wait, after "backupsel.Think" took them, and
//   after the C library gave its free memory back (malloc_trim).
// Every result carries the 1-minute load average.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupSelectionController.h"
#include "backup/BackupThreadSearchData.h"
#include "bench/BenchScanTree.h"
#include "configuration/BackupDirectoryConfig.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"

namespace {

using Clock = std::chrono::steady_clock;

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double MicrosSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One editor registered with its own dispatcher, driven by method calls.
class Editor {
public:
    Editor() {
        auto controller = std::make_unique<BackupSelectionController>();
        controller_ = controller.get();
        handle_ = dispatcher_.RegisterCallable(controller.release(), KXRDispatcher::Owned);
    }

    void Call(const char* method, const std::function<void(KXRMethodCall&)>& params = nullptr) {
        KXRMethodCall call(method);
        call.AddParam("objectHandle", handle_);
        if (params) params(call);
        call.EndParams();
        dispatcher_.HandleRequest(nullptr, call.GetText().GetString());
    }

    void Init(const std::string& directory, bool byType) {
        std::string job = "<document><BackupJobConfig><backupDirectories>";
        if (!directory.empty()) {
            job += "<value><BackupDirectoryConfig><directoryName>" + directory + "</directoryName>";
            if (byType) job += "<includeType>0</includeType><fileList><value>.dat</value></fileList>";
            job += "</BackupDirectoryConfig></value>";
        }
        job += "</backupDirectories></BackupJobConfig></document>";
        Call("backupsel.Init", [&](KXRMethodCall& c) {
            c.AddParam("configuration", job.c_str());
            c.AddParam("systemUsername", "root");
            c.AddParam("mountPaths", "");
        });
    }

    void Select(const std::string& path, bool refresh) {
        Call("backupsel.ExpandPath", [&](KXRMethodCall& c) { c.AddParam("path", path.c_str()); });
        int node = 0;
        std::function<void(const SelectionTreeNode*)> walk = [&](const SelectionTreeNode* n) {
            if (std::string(n->path) == path) node = n->id;
            for (const SelectionTreeNode* child : n->children.Walk()) walk(child);
        };
        walk(controller_->LocalView().Root());
        Call("backupsel.OnSelectedNodeChanged", [&](KXRMethodCall& c) {
            c.AddParam("nodeID", node);
            c.AddParam("resfreshFileList", refresh);
        });
    }

    // One poll, in microseconds.
    double Think() {
        const Clock::time_point start = Clock::now();
        Call("backupsel.Think");
        return MicrosSince(start);
    }

    void Drain() {
        while (controller_->RemoteView().Count() > 0) Call("backupsel.Think");
    }

    BackupSelectionController* Controller() const { return controller_; }

private:
    KXRDispatcher dispatcher_;
    BackupSelectionController* controller_ = nullptr;  // owned by the dispatcher
    int handle_ = -1;
};

void BM_ScanWalkOfTheTree(benchmark::State& state) {
    BackupDirectoryConfig folder;
    folder.directoryName.value = benchscan::Tree().c_str();
    folder.includeType.value = itOnlyListedTypes;
    folder.fileList.strings.Append(".dat");
    int64_t files = 0;
    for (auto _ : state) {
        BackupDirectorySearch search(&folder, false, nullptr);
        BackupThreadSearchData data(nullptr);
        data.EnumerateJobFiles(&search);
        files = data.Count();
    }
    if (files != int64_t{benchscan::kFolders} * benchscan::kFilesPerFolder)
        state.SkipWithError("the scan missed files");
    state.counters["files"] = static_cast<double>(files);
    state.counters["load_avg"] = LoadAverage();
}
BENCHMARK(BM_ScanWalkOfTheTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TypeCountWhileThinkIsPolled(benchmark::State& state) {
    const std::string& tree = benchscan::Tree();
    double countMs = 0;
    std::vector<double> idle, busy;  // every poll of every iteration
    int64_t counted = 0;
    for (auto _ : state) {
        Editor editor;
        editor.Init(tree, true);
        editor.Drain();
        // Idle polls under the same pacing as the busy ones: each after a wait.
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            idle.push_back(editor.Think());
        }

        const Clock::time_point start = Clock::now();
        editor.Select(tree, false);
        Clock::time_point nextPoll = start + std::chrono::milliseconds(100);
        BackupJobOracle* oracle = editor.Controller()->Oracle();
        while (oracle->BackupEnumerationActive()) {
            if (Clock::now() >= nextPoll) {
                busy.push_back(editor.Think());
                nextPoll += std::chrono::milliseconds(100);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        countMs = MicrosSince(start) / 1000;
        int count = 0;
        oracle->GetEnumerationCounts(count, counted);
        counted = count;
        state.SetIterationTime(countMs / 1000);
    }
    std::sort(idle.begin(), idle.end());
    std::sort(busy.begin(), busy.end());
    const auto median = [](const std::vector<double>& v) { return v.empty() ? 0 : v[v.size() / 2]; };
    state.counters["count_ms"] = countMs;
    state.counters["files"] = static_cast<double>(counted);
    state.counters["polls"] = static_cast<double>(busy.size());
    state.counters["slowest_poll_us"] = busy.empty() ? 0 : busy.back();
    state.counters["median_poll_us"] = median(busy);
    state.counters["idle_slowest_us"] = idle.empty() ? 0 : idle.back();
    state.counters["idle_median_us"] = median(idle);
    state.counters["load_avg"] = LoadAverage();
}
BENCHMARK(BM_TypeCountWhileThinkIsPolled)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// A poll that carries the type counts of a small finished count, on an
// otherwise quiet editor: what a poll during a count costs besides waiting
// for the processor.
void BM_ThinkThatReportsTypeCounts(benchmark::State& state) {
    const std::string folder = benchscan::Folder().path + "/small";
    mkdir(folder.c_str(), 0755);
    benchscan::MakeFiles(folder, 10, "f", 2, ".dat");
    Editor editor;
    editor.Init(folder, true);
    std::vector<double> polls;
    for (auto _ : state) {
        state.PauseTiming();
        editor.Select(folder, false);
        while (editor.Controller()->Oracle()->BackupEnumerationActive()) std::this_thread::yield();
        // The selection's own events go without a report, so the timed poll carries only the counts.
        while (editor.Controller()->RemoteView().Count() > 0) editor.Controller()->RemoteView().PopEvents();
        state.ResumeTiming();
        polls.push_back(editor.Think());
    }
    std::sort(polls.begin(), polls.end());
    state.counters["median_poll_us"] = polls.empty() ? 0 : polls[polls.size() / 2];
    state.counters["load_avg"] = LoadAverage();
}
BENCHMARK(BM_ThinkThatReportsTypeCounts)->Iterations(200)->UseRealTime();

void BM_ControllerAfterListing250000Files(benchmark::State& state) {
    const std::string folder = benchscan::Folder().path + "/many";
    mkdir(folder.c_str(), 0755);
    benchscan::MakeFiles(folder, 250000, "file-", 6, ".txt");
    double listedMb = 0, drainedMb = 0, trimmedMb = 0;
    for (auto _ : state) {
        Editor editor;
        editor.Init("", false);
        editor.Drain();
        const int64_t before = benchscan::ResidentBytes();
        editor.Select(folder, true);
        listedMb = static_cast<double>(benchscan::ResidentBytes() - before) / 1048576.0;
        editor.Drain();
        drainedMb = static_cast<double>(benchscan::ResidentBytes() - before) / 1048576.0;
        malloc_trim(0);
        trimmedMb = static_cast<double>(benchscan::ResidentBytes() - before) / 1048576.0;
        if (editor.Controller()->LocalView().FileCount() != 250000) state.SkipWithError("the listing missed files");
    }
    state.counters["rss_mb_listed"] = listedMb;
    state.counters["rss_mb_after_think"] = drainedMb;
    state.counters["rss_mb_after_trim"] = trimmedMb;
    state.counters["load_avg"] = LoadAverage();
}
BENCHMARK(BM_ControllerAfterListing250000Files)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Runtime benchmarks: the thread pool and the background worker against a plain
// condition-variable queue, a tree walk against nftw and the standard library's
// recursive iterator, and file copies by chunk size and in the kernel.
//
// Parameters (environment):
//   KD_BENCH_DIR          where the tree and the copy files go (default /dev/shm)
//   KD_BENCH_TREE_ENTRIES entries of the walked tree (default 1000000)
//   KD_BENCH_COPY_MIB     size of the copied file in MiB (default 1024)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DeleteDirectory.h"
#include "foundation/KBackgroundWorker.h"
#include "foundation/KFileFinder.h"
#include "foundation/KThreadPool.h"
#include "foundation/KelvorPortFiles.h"

namespace {

// Measures how fast jobs reach worker threads, how fast a directory tree is walked and how fast a
// file is copied, each beside a plain standard or system counterpart. In the job tests a producer
// raises a pending count under a mutex or adds a job object, wakes a worker, and spins on an
// atomic done counter until the work is counted. The walk tests share one generated tree and
// compare their counts with its known size, so a walk that misses entries is reported as an error.
// The copy tests share one source file. Tree and files are created on first use and removed when
// the static objects are destroyed at exit.
constexpr int kWorkers = 4;
constexpr int64_t kTinyJobs = 1'000'000;

long EnvNumber(const char* name, long fallback) {
    // Unset and empty both give the fallback. strtol stops at the first character it can't use, so
    // "12k" counts as 12 and "abc" as 0.
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

std::string BenchDir() {
    const char* text = std::getenv("KD_BENCH_DIR");
    // /dev/shm is memory-backed on Linux, which keeps disk speed out of the default figures. A
    // directory named in the variable must already exist, since only entries inside it are
    // created.
    return text && *text ? text : "/dev/shm";
}

// --- 1 M tiny jobs ---------------------------------------------------------------

// The producer's queue of the pool benchmark: a counter of pending jobs.
struct PoolQueue {
    std::mutex lock;
    int64_t pending = 0;
    // Counted outside the lock; the producer reads it to learn that the jobs are finished.
    std::atomic<int64_t> done{0};

    // The body of each pool thread: it takes one job per successful wait and leaves when
    // WorkerWait returns false.
    static void* Worker(void* raw) {
        auto* q = static_cast<PoolQueue*>(raw);
        while (KThreadPool::WorkerWait()) {
            {
                std::lock_guard<std::mutex> guard(q->lock);
                // A wake-up that finds no job goes back to waiting, which keeps pending from
                // dropping below zero. The guard releases the lock on the way out of the block.
                if (q->pending == 0) continue;
                --q->pending;
            }
            // Release here pairs with the producer's acquire load, so whatever a worker did before
            // counting is visible once the count is seen.
            q->done.fetch_add(1, std::memory_order_release);
        }
        return nullptr;
    }
};

void BM_PoolTinyJobs(benchmark::State& state) {
    for (auto _ : state) {
        // Queue and pool are new in each pass, so starting and stopping the threads is part of the
        // time. The queue is declared first and therefore outlives the pool whose workers use it.
        PoolQueue queue;
        KThreadPool pool("BenchPool");
        pool.Init(kWorkers, kWorkers, PoolQueue::Worker, &queue);
        for (int64_t i = 0; i < kTinyJobs; ++i) {
            {
                std::lock_guard<std::mutex> guard(queue.lock);
                ++queue.pending;
            }
            // Signalled after the lock is released, so the woken worker doesn't run straight into
            // a mutex the producer still holds.
            pool.WorkerSignal();
        }
        while (queue.done.load(std::memory_order_acquire) < kTinyJobs) std::this_thread::yield();
        // By now all jobs have been counted, so the pool is stopped with nothing pending.
        pool.Shutdown(0);
    }
    state.SetItemsProcessed(state.iterations() * kTinyJobs);
}
// Wall-clock time is used because the jobs run on worker threads, whose CPU time isn't part of the
// main thread's. The pass count is fixed at 3 since one pass already covers a million jobs.
BENCHMARK(BM_PoolTinyJobs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The reference: a condition-variable queue served by std::jthread workers.
class CvQueue {
public:
    explicit CvQueue(int workers) {
        for (int i = 0; i < workers; ++i) m_workers.emplace_back([this](std::stop_token stop) { Serve(stop); });
    }
    ~CvQueue() {
        // All workers are asked to stop before any is joined, so they can leave together. The
        // joins follow when m_workers is destroyed.
        for (auto& w : m_workers) w.request_stop();
        m_ready.notify_all();
    }
    void Add() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_pending;
        }
        m_ready.notify_one();
    }
    std::atomic<int64_t> done{0};

private:
    void Serve(std::stop_token stop) {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            // This wait also returns on a stop request with no job pending, so the stop check has
            // to come before the decrement. Jobs still pending at a stop are dropped; the
            // benchmark waits for all of them first.
            m_ready.wait(lock, stop, [this] { return m_pending > 0; });
            if (stop.stop_requested()) return;
            --m_pending;
            // The lock is free while the job is counted, so the producer and the other workers can
            // go on; it must be held again before the next wait.
            lock.unlock();
            done.fetch_add(1, std::memory_order_release);
            lock.lock();
        }
    }

    std::mutex m_lock;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any m_ready;
    int64_t m_pending = 0;
    // Declared last, so it is destroyed first: the jthreads join while the mutex, condition and
    // counters they use still exist.
    std::vector<std::jthread> m_workers;
};

void BM_CvQueueTinyJobs(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the loop like the pool above, so both timings include thread start and
        // join.
        CvQueue queue(kWorkers);
        for (int64_t i = 0; i < kTinyJobs; ++i) queue.Add();
        while (queue.done.load(std::memory_order_acquire) < kTinyJobs) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kTinyJobs);
}
BENCHMARK(BM_CvQueueTinyJobs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// --- hand-over latency: one job at a time, producer waits for it -------------------

void BM_PoolHandOverLatency(benchmark::State& state) {
    PoolQueue queue;
    KThreadPool pool("LatencyPool");
    // One worker, started before the loop: only the hand-over is timed, not the thread start.
    pool.Init(1, 1, PoolQueue::Worker, &queue);
    int64_t expected = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            ++queue.pending;
        }
        pool.WorkerSignal();
        ++expected;
        // Spins without yielding so that completion is seen at once; a yield could add scheduler
        // delay to a very short interval. Producer and worker need a core each for a meaningful
        // figure.
        while (queue.done.load(std::memory_order_acquire) < expected) {
        }
    }
    pool.Shutdown(0);
}
BENCHMARK(BM_PoolHandOverLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference of the hand-over takes the pool's wake-up path: the pool's
// worker sleeps in KSemaphore (a std::mutex and a std::condition_variable),
// so this one does too, without the stop-token wait of CvQueue.
class PlainCvWorker {
public:
    PlainCvWorker() : thread_([this] { Serve(); }) {}
    ~PlainCvWorker() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Set under the lock, otherwise the worker could test the condition, miss the change
            // and then sleep through the notification.
            stopping_ = true;
        }
        posted_.notify_one();
        // The join must come before the members go, and a std::thread destroyed while still
        // joinable would end the program.
        thread_.join();
    }
    void Add() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++pending_;
        }
        posted_.notify_one();
    }
    std::atomic<int64_t> done{0};

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            // The predicate is tested before sleeping, so a job added before the worker gets here
            // isn't lost, and spurious wake-ups are ignored.
            posted_.wait(lock, [this] { return pending_ > 0 || stopping_; });
            if (stopping_) return;
            --pending_;
            // Counted with the lock held, unlike CvQueue: there is just one worker, and the job is
            // a single atomic add.
            done.fetch_add(1, std::memory_order_release);
        }
    }

    std::mutex lock_;                 // guards pending_ and stopping_
    std::condition_variable posted_;  // a job or the stop was posted
    int64_t pending_ = 0;             // jobs posted and not yet taken
    bool stopping_ = false;           // the worker leaves
    std::thread thread_;              // the one worker
};

void BM_CvQueueHandOverLatency(benchmark::State& state) {
    PlainCvWorker worker;
    int64_t expected = 0;
    for (auto _ : state) {
        worker.Add();
        ++expected;
        while (worker.done.load(std::memory_order_acquire) < expected) {
        }
    }
}
BENCHMARK(BM_CvQueueHandOverLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Carries no data of its own, so the measurement is the hand-over plus the allocation of the job.
struct LatencyJob : KelvorListLinks<LatencyJob> {};

class LatencyWorker : public KBackgroundWorker<LatencyJob> {
public:
    LatencyWorker() : KBackgroundWorker<LatencyJob>("LatencyWorker") {}
    // Stopped here and not left to the base destructor: by then the DoWork override and the done
    // counter would be gone while the thread might still use them.
    ~LatencyWorker() override { ShutdownAndWait(); }
    std::atomic<int64_t> done{0};

protected:
    void DoWork(LatencyJob*) override { done.fetch_add(1, std::memory_order_release); }
};

void BM_BackgroundWorkerAddJobToDoWork(benchmark::State& state) {
    LatencyWorker worker;
    worker.StartAsyncThread(false);
    int64_t expected = 0;
    for (auto _ : state) {
        worker.AddJob(new LatencyJob);
        ++expected;
        while (worker.done.load(std::memory_order_acquire) < expected) {
        }
    }
}
BENCHMARK(BM_BackgroundWorkerAddJobToDoWork)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- tree walk ---------------------------------------------------------------------

// A tree of about the requested entries: directories of 1000 files, 100 per parent.
class BenchTree {
public:
    // The tree is built by whichever walk runs first, before its timing loop, and reused by the
    // others.
    static BenchTree& Get() {
        static BenchTree tree;
        return tree;
    }
    ~BenchTree() { DeleteDirectory(m_root.c_str()); }
    const std::string& Root() const { return m_root; }
    long Entries() const { return m_entries; }

private:
    BenchTree() {
        // The process id keeps the trees of simultaneous runs apart.
        m_root = BenchDir() + "/kd-bench-tree-" + std::to_string(getpid());
        const long wanted = EnvNumber("KD_BENCH_TREE_ENTRIES", 1'000'000);
        mkdir(m_root.c_str(), 0755);
        long made = 0;
        // Each level checks made < wanted, so the total comes out exact. A full top directory
        // holds 1 + 100 * 1001 = 100,101 entries; for 1,000,000 that gives nine full ones, and the
        // tenth ends in d98 with 991 files. The root itself isn't counted.
        for (int top = 0; made < wanted; ++top) {
            const std::string upper = m_root + "/t" + std::to_string(top);
            mkdir(upper.c_str(), 0755);
            ++made;
            for (int sub = 0; sub < 100 && made < wanted; ++sub) {
                const std::string dir = upper + "/d" + std::to_string(sub);
                mkdir(dir.c_str(), 0755);
                ++made;
                for (int f = 0; f < 1000 && made < wanted; ++f, ++made)
                    close(open((dir + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            }
        }
        m_entries = made;
    }

    std::string m_root;  // the tree's top directory
    long m_entries = 0;  // entries below it
};

class CountingCallbacks : public KFileFinderCallbacks {
public:
    void OnFile(const char*, KFoundFile*, bool&) override { ++count; }
    void OnDirectory(const char*, KFoundFile*, bool&) override { ++count; }
    // Returning true for each directory lets the walk descend through the whole tree.
    bool CheckRecursion(const char*, KFoundFile*, bool&) override { return true; }
    long count = 0;
};

void BM_TraverseTree(benchmark::State& state) {
    const BenchTree& tree = BenchTree::Get();
    for (auto _ : state) {
        CountingCallbacks counter;
        KFileFinder finder;
        finder.Traverse(&counter, tree.Root().c_str(), true, true, true, state.range(0) != 0, 0);
        // Holds only if files and directories below the root are each reported once and the root
        // isn't.
        if (counter.count != tree.Entries()) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * tree.Entries());
}
BENCHMARK(BM_TraverseTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// nftw passes no user pointer to its callback, so the count has to live at namespace scope and be
// reset before each walk.
std::atomic<long> nftwCount{0};
int CountEntry(const char*, const struct stat*, int, struct FTW*) {
    nftwCount.fetch_add(1, std::memory_order_relaxed);
    // Any other value would end the walk early.
    return 0;
}

void BM_NftwTree(benchmark::State& state) {
    const BenchTree& tree = BenchTree::Get();
    for (auto _ : state) {
        nftwCount = 0;
        // At most 64 directories are held open at once, and FTW_PHYS reports symbolic links
        // without following them.
        nftw(tree.Root().c_str(), CountEntry, 64, FTW_PHYS);
        // nftw reports the starting directory too, hence the one taken off.
        if (nftwCount - 1 != tree.Entries()) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * tree.Entries());
}
BENCHMARK(BM_NftwTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// range 0: names only (the iterator's own cost); 1: plus one lstat per entry, as the others do.
void BM_RecursiveDirectoryIteratorTree(benchmark::State& state) {
    const BenchTree& tree = BenchTree::Get();
    for (auto _ : state) {
        long count = 0;
        int64_t bytes = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.Root())) {
            ++count;
            // The permission bits are summed just so the status result is used; the total itself
            // means nothing.
            if (state.range(0)) bytes += static_cast<int64_t>(entry.symlink_status().permissions());
        }
        benchmark::DoNotOptimize(bytes);
        if (count != tree.Entries()) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * tree.Entries());
}
BENCHMARK(BM_RecursiveDirectoryIteratorTree)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// --- file copy ---------------------------------------------------------------------

class CopySource {
public:
    static CopySource& Get() {
        static CopySource source;
        return source;
    }
    ~CopySource() {
        unlink(m_path.c_str());
        unlink(Destination().c_str());
    }
    const std::string& Path() const { return m_path; }
    // Beside the source, so both ends of the copy are on one filesystem.
    std::string Destination() const { return m_path + ".copy"; }
    int64_t Bytes() const { return m_bytes; }

private:
    CopySource() {
        m_path = BenchDir() + "/kd-bench-copy-" + std::to_string(getpid());
        // Given in MiB and shifted to bytes: 1024 << 20 is 1 GiB. Whole MiB keep the size a
        // multiple of the 1 MiB block written below.
        m_bytes = EnvNumber("KD_BENCH_COPY_MIB", 1024) << 20;
        std::vector<char> block(1 << 20);
        // The product is formed before the shift, and the low byte is kept: i = 1 gives 2654435761
        // >> 13 = 324027, whose low byte is 187.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        const int fd = open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        for (int64_t written = 0; written < m_bytes; written += static_cast<int64_t>(block.size()))
            if (write(fd, block.data(), block.size()) < 0) break;
        close(fd);
    }

    std::string m_path;   // the source file
    int64_t m_bytes = 0;  // its size
};

void BM_CopyFile(benchmark::State& state) {
    const CopySource& source = CopySource::Get();
    // The argument is an enumerator cast to int at registration and cast back here, so the two
    // lists must name the same methods.
    const auto method = static_cast<FileCopyMethod>(state.range(0));
    for (auto _ : state) {
        if (!CopyFileUTF8(source.Path().c_str(), source.Destination().c_str(), method))
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * source.Bytes());
    state.SetLabel(method == FileCopyMethod::Chunks2K     ? "2048-byte chunks"
                   : method == FileCopyMethod::Chunks128K ? "128 KiB chunks"
                                                          : "copy_file_range");
}
BENCHMARK(BM_CopyFile)
    ->Arg(static_cast<int>(FileCopyMethod::Chunks2K))
    ->Arg(static_cast<int>(FileCopyMethod::Chunks128K))
    ->Arg(static_cast<int>(FileCopyMethod::Kernel))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// This mount (the real stack: advanced disk on the local store, the queue, the
// mount) against `rclone mount --vfs-cache-mode full` and s3fs, one after the
// other on the same local store through its S3 API, each on a bucket of its
// own with the same data. Argument: 0 this mount, 1 rclone, 2 s3fs.
// - SmallFiles, CreateFiles4K: 1,000 files of 1 KiB, of 4 KiB, created (open
//   O_CREAT, write, close); time to return (also "return_s"), "settle_s" until
//   a fresh client sees them all (queue drained, rclone's upload queue empty
//   twice one write-back delay apart; s3fs uploads before close returns), and
//   "load" after the creates.
// - ListRecursive: `ls -lR` of 10,000 files in 100 folders on a fresh mount
//   ("cold_s", empty caches) and again ("warm_s"); KD_STACK_BENCH_FOLDERS
//   sets fewer folders for a busy store. The tree is written once per run
//   and format, never through a mount ("write_s"): for this mount straight
//   into its format disk, as plain objects for rclone and s3fs, which both
//   read that one bucket; "empty_s" the removal of this mount's tree, and
//   "load" the one-minute load average after the cold listing.
// - ReadFiles: 1,000 files of 4 KiB, written once like the listed tree (this
//   mount's format disk, or the plain objects rclone and s3fs share), each
//   read whole (open, read, close, as cat does) on a fresh mount that reaches
//   the store through a store_relay stand-in (tests/peers/store_relay.py),
//   which records every request. Time of the reads (through the relay), "load",
//   and the requests per file by method from the first open until the mount
//   settled ("get_per_file", "head_per_file", "put_per_file",
//   "delete_per_file", "other_per_file"). The aim for this mount: reads
//   alone, no PUT and no DELETE.
// - Sequential: 256 MiB written (to close), "settle_s", then a cold read on a
//   fresh mount ("read_s").
// - LargeFile: 1 GiB written; "close_s" the close alone, "settle_s", and
//   "peak_MiB" the largest local disk use seen meanwhile (folders of the tool
//   plus unlinked files it holds open).
// - Names (this mount only: the others keep names as bytes): 1,000 files in
//   10 folders named "re\u0301sume\u0301_<i>" (NFD) and as many ASCII ones,
//   written once per run into the format disk, on a mount whose kernel caches
//   are off so every stat reaches the mount. Argument: 0 stat of the ASCII
//   names, 1 of the NFD names asked for in NFC, 2 of missing names with
//   Unicode characters, 3 of missing ASCII names (time per stat; "load");
//   4 `ls -lR` of the NFD tree on a fresh mount ("cold_s") and again ("warm_s").
// The other tools trust the test CA as the store's settings say (rclone with
// --ca-cert and no AWS_CA_BUNDLE, s3fs through CURL_CA_BUNDLE). Needs root,
// /dev/fuse, rclone and s3fs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSwiftStore.h"
#include "bench/BenchToolMounts.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDException.h"
#include "network/S3Request.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestRecordedRequest.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// storeHost: "host:port" of the store's S3 API, or of a stand-in in front of it.
class OurMount : public ToolMount {
public:
    OurMount(const std::string& bucket, const std::string& folder, const std::string& storeHost)
        : point_(folder + "/mnt") {
        KDTestStack::Settings settings;
        settings.bucket = bucket;
        settings.cacheFolder = folder + "/service";
        settings.mountPath = point_;
        std::filesystem::create_directories(folder);
        KDTestStack::WriteSettingsFile(folder + "/settings.xml", settings);
        // A benchmark's endpoint seam is the process environment (the stack's
        // own table counts only under the tests' seam). The stack keeps the
        // store it was built with; the process's other requests go to the
        // store itself again.
        PointEndpointsAtSwift(KDTestSwift::Get(), storeHost);
        KDTestStackOptions options;
        options.storeHost = storeHost;
        stack_ = std::make_unique<KDTestStack>(folder + "/settings.xml", folder + "/copies", options);
        PointEndpointsAtSwift(KDTestSwift::Get());
        stack_->Mount();
        folders_ = {settings.cacheFolder, folder + "/copies"};
    }
    const std::string& Point() const override { return point_; }
    void Settle() override { stack_->Drain(std::chrono::hours(1)); }
    pid_t Pid() const override { return getpid(); }
    std::vector<std::string> Folders() const override { return folders_; }
    KDTestStack& Stack() { return *stack_; }

private:
    std::string point_;
    std::vector<std::string> folders_;
    std::unique_ptr<KDTestStack> stack_;
};

class S3fsMount : public ChildMount {
public:
    S3fsMount(const std::string& bucket, const std::string& folder, const std::string& storeHost) {
        const KDTestSwift& swift = KDTestSwift::Get();
        point_ = folder + "/mnt";
        // The access key holds a colon, which s3fs's password file would read as a bucket prefix.
        Start({"s3fs", bucket, point_, "-f", "-o", "url=https://" + storeHost, "-o", "use_path_request_style"},
              {{"CURL_CA_BUNDLE", swift.CaFile()},
               {"AWS_ACCESS_KEY_ID", swift.S3AccessKey()},
               {"AWS_SECRET_ACCESS_KEY", swift.S3SecretKey()}});
    }
    // s3fs uploads before close returns.
    void Settle() override {}
};

constexpr const char* kToolNames[] = {"kelvor", "rclone", "s3fs"};

// storeHost: the S3 API the tool talks to, "host:port"; empty: the store itself.
std::unique_ptr<ToolMount> MountTool(int tool, const std::string& bucket, const std::string& folder,
                                     const std::string& storeHost = {}) {
    const std::string host = storeHost.empty() ? KDTestSwift::Get().S3Host() : storeHost;
    if (tool == 0) return std::make_unique<OurMount>(bucket, folder, host);
    if (tool == 1) return std::make_unique<RcloneMount>(bucket, folder, host);
    return std::make_unique<S3fsMount>(bucket, folder, host);
}

// Local disk use of a tool: its folders plus the unlinked files its process holds open.
int64_t LocalBytes(const ToolMount& mount) {
    int64_t bytes = 0;
    std::error_code ec;
    for (const auto& folder : mount.Folders()) {
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += int64_t(st.st_blocks) * 512;
        }
    }
    const std::string fds = "/proc/" + std::to_string(mount.Pid()) + "/fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
        if (linkError || target.size() < 10 || target.compare(target.size() - 10, 10, " (deleted)") != 0) continue;
        struct stat st {};
        if (stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += int64_t(st.st_blocks) * 512;
    }
    return bytes;
}

// Samples LocalBytes every 50 ms while it lives; Peak() the largest.
class PeakSampler {
public:
    explicit PeakSampler(const ToolMount& mount) : mount_(mount), thread_([this] { Loop(); }) {}
    ~PeakSampler() {
        stop_ = true;
        thread_.join();
    }
    int64_t Peak() const { return peak_.load(); }

private:
    void Loop() {
        while (!stop_) {
            const int64_t now = LocalBytes(mount_);
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const ToolMount& mount_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> peak_{0};
    std::thread thread_;
};

// Writes size bytes of a pattern in 1 MiB pieces; the close is timed on its own.
bool WriteFile(const std::string& path, int64_t size, double* writeSeconds, double* closeSeconds) {
    std::vector<char> piece(1 << 20);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 7 + (i >> 12));
    const auto start = Clock::now();
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    for (int64_t done = 0; done < size; done += int64_t(piece.size()))
        if (write(fd, piece.data(), piece.size()) != ssize_t(piece.size())) {
            close(fd);
            return false;
        }
    *writeSeconds = Seconds(start);
    const auto closing = Clock::now();
    const bool closed = close(fd) == 0;
    *closeSeconds = Seconds(closing);
    return closed;
}

struct Bench {
    benchmark::State& state;
    int tool;
    KDTestTempDir dir;
    std::unique_ptr<KDTestStackBucket> bucket;

    explicit Bench(benchmark::State& s) : state(s), tool(int(s.range(0))) {
        PointEndpointsAtSwift(KDTestSwift::Get());
        bucket = std::make_unique<KDTestStackBucket>(std::string("kdbench-") + kToolNames[tool]);
        state.SetLabel(kToolNames[tool]);
    }
    std::unique_ptr<ToolMount> Mount(const std::string& name) {
        return MountTool(tool, bucket->Name(), dir.File(name));
    }
    void Fail(const std::string& what) { state.SkipWithError(what.c_str()); }
};

// 1,000 files of size bytes created in a new folder, one after the other.
void CreateFiles(benchmark::State& state, size_t size) {
    Guarded(state, [&] {
        Bench b(state);
        auto mount = b.Mount("one");
        const std::string folder = mount->Point() + "/small";
        const std::string data(size, 'x');
        for (auto _ : state) {
            const auto start = Clock::now();
            if (mkdir(folder.c_str(), 0755) != 0) return b.Fail("mkdir");
            for (int i = 0; i < 1000; ++i) {
                const int fd = open((folder + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
                if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()) || close(fd) != 0)
                    return b.Fail("write");
            }
            const double returnSeconds = Seconds(start);
            state.SetIterationTime(returnSeconds);
            state.counters["return_s"] = returnSeconds;
            state.counters["load"] = LoadAverage();
            const auto settling = Clock::now();
            mount->Settle();
            state.counters["settle_s"] = Seconds(settling);
        }
    });
}

void BM_SmallFiles(benchmark::State& state) { CreateFiles(state, 1024); }
void BM_CreateFiles4K(benchmark::State& state) { CreateFiles(state, 4096); }

// Folders of 100 files listed: 100 (10,000 files), or KD_STACK_BENCH_FOLDERS
// for a shorter run on a busy store.
int ListFolders() {
    const char* text = getenv("KD_STACK_BENCH_FOLDERS");
    return text && atoi(text) > 0 ? atoi(text) : 100;
}

// The i-th file of a tree of 100 files per folder, "d<folder>/f<file>",
// after prefix.
std::string TreeName(int i, const char* prefix = "") {
    std::string name = prefix;
    name += "d";
    name += std::to_string(i / 100);
    name += "/f";
    name += std::to_string(i % 100);
    return name;
}

// Deletes every object of the bucket, kStoreWriters at a time, so that the
// bucket's own removal (one object after the other) finds it empty.
void EmptyBucket(const std::string& bucket) {
    std::vector<std::string> names;
    {
        S3Request request;
        SignForStore(request, bucket);
        request.GetObjectListCB("", CollectObjectName, &names, nullptr, 0, nullptr);
    }
    OnWriters("emptying the bucket", [&](int w) {
        S3Request request;
        SignForStore(request, bucket);
        for (size_t i = size_t(w); i < names.size(); i += kStoreWriters) request.DeleteFile(names[i].c_str());
    });
}

// A tree of files (TreeName) of size bytes each: 10,000 (or fewer,
// ListFolders) of 100 bytes listed, 1,000 of 4 KiB read.
struct TreeShape {
    int files;
    int64_t size;
    auto operator<=>(const TreeShape&) const = default;
};

TreeShape ListedTree() { return {ListFolders() * 100, 100}; }
constexpr TreeShape kReadTree{1000, 4096};

// A tree as plain objects, for the tools that show a bucket's keys as they
// are (rclone and s3fs): written once per run and shape and read by both,
// removed by main when every benchmark has run.
class PlainTree {
public:
    static const std::string& Bucket(const TreeShape& shape) {
        auto& tree = trees_[shape];
        if (!tree) tree.reset(new PlainTree(shape));
        return tree->bucket_.Name();
    }
    static void Remove() {
        for (auto& [shape, tree] : trees_) {
            try {
                EmptyBucket(tree->bucket_.Name());
            } catch (const std::exception&) {
                // What is left goes with the store's folder.
            }
        }
        trees_.clear();
    }

private:
    explicit PlainTree(const TreeShape& shape) : bucket_("kdbench-plain") {
        OnWriters("writing the plain tree", [&](int w) {
            S3Request request;
            SignForStore(request, bucket_.Name());
            for (int i = w; i < shape.files; i += kStoreWriters) {
                Pattern source{shape.size, 0};
                request.WriteFile(TreeName(i).c_str(), source.size, ReadPattern, &source, false, nullptr, nullptr);
            }
        });
    }
    KDTestStackBucket bucket_;
    static inline std::map<TreeShape, std::unique_ptr<PlainTree>> trees_;
};

// A tree in this mount's format on the bench's own bucket, written straight
// into the format disk (under the queue: each file is its two objects on the
// store at once) by kStoreWriters writers.
void WriteFormatTree(Bench& b, const TreeShape& shape) {
    KDTestStack::Settings settings;
    settings.bucket = b.bucket->Name();
    settings.cacheFolder = b.dir.File("populate/service");
    std::filesystem::create_directories(b.dir.File("populate"));
    KDTestStack::WriteSettingsFile(b.dir.File("populate/settings.xml"), settings);
    KDTestStack stack(b.dir.File("populate/settings.xml"), b.dir.File("populate/copies"));
    KelvorDiskAPI& disk = stack.FormatDisk();
    for (int d = 0; d * 100 < shape.files; ++d) disk.CreateDirectory(("/d" + std::to_string(d)).c_str(), 0);
    OnWriters("writing the tree", [&](int w) {
        for (int i = w; i < shape.files; i += kStoreWriters) {
            Pattern source{shape.size, 0};
            disk.WriteFile(TreeName(i, "/").c_str(), source.size, ReadPattern, &source, false, false, nullptr, nullptr,
                           nullptr, 0, nullptr);
        }
    });
}

void BM_ListRecursive(benchmark::State& state) {
    Guarded(state, [&] {
        Bench b(state);
        auto start = Clock::now();
        std::string bucket = b.bucket->Name();
        if (b.tool == 0)
            WriteFormatTree(b, ListedTree());
        else
            bucket = PlainTree::Bucket(ListedTree());
        state.counters["write_s"] = Seconds(start);
        for (auto _ : state) {
            auto mount = MountTool(b.tool, bucket, b.dir.File("list"));
            start = Clock::now();
            const auto cold = Run({"ls", "-lR", mount->Point()});
            const double coldSeconds = Seconds(start);
            state.counters["load"] = LoadAverage();
            start = Clock::now();
            const auto warm = Run({"ls", "-lR", mount->Point()});
            const double warmSeconds = Seconds(start);
            if (cold.exitCode != 0 || warm.exitCode != 0) return b.Fail("ls -lR failed");
            const auto lines = std::count(warm.output.begin(), warm.output.end(), '\n');
            state.counters["lines"] = double(lines);
            state.counters["cold_s"] = coldSeconds;
            state.counters["warm_s"] = warmSeconds;
            state.SetIterationTime(coldSeconds);
        }
        if (b.tool == 0) {
            start = Clock::now();
            EmptyBucket(bucket);
            state.counters["empty_s"] = Seconds(start);
        }
    });
}

// Reads path whole as cat does (open, read to the end, close); false unless
// it held size bytes.
bool ReadWhole(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    char buffer[64 * 1024];
    int64_t total = 0;
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) total += got;
    return close(fd) == 0 && got == 0 && total == size;
}

void BM_ReadFiles(benchmark::State& state) {
    Guarded(state, [&] {
        Bench b(state);
        std::string bucket = b.bucket->Name();
        if (b.tool == 0)
            WriteFormatTree(b, kReadTree);
        else
            bucket = PlainTree::Bucket(kReadTree);
        KDTestPeer relay("store_relay");
        for (auto _ : state) {
            auto mount = MountTool(b.tool, bucket, b.dir.File("read"), relay.Host());
            const int64_t since = relay.NextSeq();
            const auto start = Clock::now();
            for (int i = 0; i < kReadTree.files; ++i)
                if (!ReadWhole(mount->Point() + TreeName(i, "/"), kReadTree.size)) return b.Fail("read " + TreeName(i));
            state.SetIterationTime(Seconds(start));
            state.counters["load"] = LoadAverage();
            // Whatever the reads left to upload is counted too.
            mount->Settle();
            CountRequests(state, relay.Requests(since), kReadTree.files);
        }
        if (b.tool == 0) EmptyBucket(bucket);
    });
}

// Writes one file of size bytes on a fresh mount: time to close, the close
// alone, settling, the peak local disk use; then, with readBack, a cold read
// through another fresh mount.
void WriteOneFile(benchmark::State& state, int64_t size, bool readBack) {
    Guarded(state, [&] {
        Bench b(state);
        for (auto _ : state) {
            {
                auto mount = b.Mount("write");
                PeakSampler sampler(*mount);
                double writeSeconds = 0, closeSeconds = 0;
                if (!WriteFile(mount->Point() + "/file", size, &writeSeconds, &closeSeconds)) return b.Fail("write");
                state.SetIterationTime(writeSeconds + closeSeconds);
                const auto settling = Clock::now();
                mount->Settle();
                state.counters["close_s"] = closeSeconds;
                state.counters["settle_s"] = Seconds(settling);
                state.counters["peak_MiB"] = double(sampler.Peak()) / (1 << 20);
            }
            if (!readBack) continue;
            auto fresh = b.Mount("read");
            const auto start = Clock::now();
            const auto read = Run({"dd", "if=" + fresh->Point() + "/file", "of=/dev/null", "bs=1M", "status=none"});
            state.counters["read_s"] = Seconds(start);
            if (read.exitCode != 0) return b.Fail("cold read failed: " + read.output);
        }
    });
}

void BM_Sequential(benchmark::State& state) { WriteOneFile(state, int64_t(256) << 20, true); }

constexpr int kNameFolders = 10;
constexpr int kNamesPerFolder = 100;
constexpr int kNameFiles = kNameFolders * kNamesPerFolder;

// The i-th file of a names tree: "/<top>/d<folder>/<stem><file>.txt".
std::string NameOf(const char* top, const char* stem, int i) {
    return std::string("/") + top + "/d" + std::to_string(i / kNamesPerFolder) + "/" + stem +
           std::to_string(i % kNamesPerFolder) + ".txt";
}
const char kNfdStem[] = "re\xcc\x81sume\xcc\x81_";
const char kNfcStem[] = "r\xc3\xa9sum\xc3\xa9_";

// The names trees on a bucket of their own, written once per run through the
// format disk, and their mounts without kernel caches; removed by main when
// every benchmark has run.
class NameTrees {
public:
    static NameTrees& Get() {
        if (trees_) return *trees_;
        PointEndpointsAtSwift(KDTestSwift::Get());  // before the bucket is made
        trees_.reset(new NameTrees());
        return *trees_;
    }
    static void Remove() {
        if (!trees_) return;
        trees_->statMount_.reset();
        try {
            EmptyBucket(trees_->bucket_.Name());
        } catch (const std::exception&) {
            // What is left goes with the store's folder.
        }
        trees_.reset();
    }
    // The mount the stat cases share.
    KDTestStack& StatMount() {
        if (!statMount_) statMount_ = Mount("stat");
        return *statMount_;
    }
    // A fresh mount of the trees at dir/<name>.
    std::unique_ptr<KDTestStack> Mount(const std::string& name) {
        const std::string folder = dir_.File(name);
        KDTestStack::Settings settings;
        settings.bucket = bucket_.Name();
        settings.cacheFolder = folder + "/service";
        settings.mountPath = folder + "/mnt -o attr_timeout=0,entry_timeout=0,negative_timeout=0";
        std::filesystem::create_directories(folder + "/mnt");
        KDTestStack::WriteSettingsFile(folder + "/settings.xml", settings);
        auto stack = std::make_unique<KDTestStack>(folder + "/settings.xml", folder + "/copies");
        stack->Mount();
        return stack;
    }
    double WriteSeconds() const { return writeSeconds_; }

private:
    NameTrees() : bucket_("kdbench-names") {
        const auto start = Clock::now();
        KDTestStack::Settings settings;
        settings.bucket = bucket_.Name();
        settings.cacheFolder = dir_.File("populate/service");
        std::filesystem::create_directories(dir_.File("populate"));
        KDTestStack::WriteSettingsFile(dir_.File("populate/settings.xml"), settings);
        KDTestStack stack(dir_.File("populate/settings.xml"), dir_.File("populate/copies"));
        KelvorDiskAPI& disk = stack.FormatDisk();
        for (const char* top : {"/ascii", "/nfd"}) {
            disk.CreateDirectory(top, 0);
            for (int d = 0; d < kNameFolders; ++d)
                disk.CreateDirectory((std::string(top) + "/d" + std::to_string(d)).c_str(), 0);
        }
        OnWriters("writing the names", [&](int w) {
            for (int i = w; i < 2 * kNameFiles; i += kStoreWriters) {
                Pattern source{100, 0};
                const std::string name =
                    i < kNameFiles ? NameOf("ascii", "f", i) : NameOf("nfd", kNfdStem, i - kNameFiles);
                disk.WriteFile(name.c_str(), source.size, ReadPattern, &source, false, false, nullptr, nullptr, nullptr,
                               0, nullptr);
            }
        });
        writeSeconds_ = Seconds(start);
    }
    KDTestTempDir dir_;                       // the stacks' folders
    KDTestStackBucket bucket_;                // the trees
    std::unique_ptr<KDTestStack> statMount_;  // null until a stat case runs
    double writeSeconds_ = 0;                 // writing the trees
    static inline std::unique_ptr<NameTrees> trees_;
};

void BM_Names(benchmark::State& state) {
    Guarded(state, [&] {
        NameTrees& trees = NameTrees::Get();
        state.counters["write_s"] = trees.WriteSeconds();
        const int kind = int(state.range(0));
        if (kind == 4) {
            for (auto _ : state) {
                auto stack = trees.Mount("list");
                const std::string tree = stack->MountPoint() + "/nfd";
                auto start = Clock::now();
                const auto cold = Run({"ls", "-lR", tree});
                const double coldSeconds = Seconds(start);
                state.counters["load"] = LoadAverage();
                start = Clock::now();
                const auto warm = Run({"ls", "-lR", tree});
                state.counters["warm_s"] = Seconds(start);
                state.counters["cold_s"] = coldSeconds;
                if (cold.exitCode != 0 || warm.exitCode != 0) return state.SkipWithError("ls -lR failed");
                state.SetIterationTime(coldSeconds);
            }
            return;
        }
        KDTestStack& mounted = trees.StatMount();
        std::vector<std::string> paths;
        for (int i = 0; i < kNameFiles; ++i) {
            const std::string name = kind == 0   ? NameOf("ascii", "f", i)
                                     : kind == 1 ? NameOf("nfd", kNfcStem, i)
                                     : kind == 2 ? NameOf("nfd", "none_\xc3\xa9_", i)
                                                 : NameOf("ascii", "none_", i);
            paths.push_back(mounted.MountPoint() + name);
        }
        const bool missing = kind >= 2;
        struct stat st {};
        for (const auto& p : paths) stat(p.c_str(), &st);  // the listings into the caches
        for (auto _ : state) {
            const auto start = Clock::now();
            for (const auto& p : paths) {
                const bool found = stat(p.c_str(), &st) == 0;
                if (found == missing || (missing && errno != ENOENT)) return state.SkipWithError("stat failed");
            }
            state.SetIterationTime(Seconds(start) / kNameFiles);
        }
        state.counters["load"] = LoadAverage();
    });
}
void BM_LargeFile(benchmark::State& state) { WriteOneFile(state, int64_t(1) << 30, false); }

}  // namespace

// Argument: the tool (0 this mount, 1 rclone, 2 s3fs); one run each.
BENCHMARK(BM_SmallFiles)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CreateFiles4K)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ListRecursive)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ReadFiles)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Sequential)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeFile)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// Argument: 0-3 what is stat'ed (time per stat), 4 `ls -lR` of the NFD tree.
BENCHMARK(BM_Names)->DenseRange(0, 3)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Names)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PlainTree::Remove();
    NameTrees::Remove();
    benchmark::Shutdown();
    return 0;
}

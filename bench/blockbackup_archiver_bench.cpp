// Compressing a 200 MB vault database with the archivers against the system's
// gzip -6 and bzip2 -1 on the same file in the same run. The database is made
// once by Python's sqlite3 with backup-like tables and kept in /tmp.
//
// Times are CPU seconds (the thread's own for the archivers, the child's for
// the tools), so a busy machine skews nothing. An archiver's time covers
// writing every part and CloseArchive, which reads the archive back to verify
// it (verify_s of the total). size_MB is the archive; vs_one_part is its size
// against the same archiver writing everything as one part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "blockbackup/KBz2Archiver.h"
#include "blockbackup/KGzArchiver.h"
#include "blockbackup/KZipArchiver.h"

// Handed to posix_spawnp, so the child gets this process's environment, including the settings
// that python3 depends on.
extern char** environ;

namespace {

// The file's presence alone decides whether it is built. After a change to the script or the
// target size it must be deleted by hand, or the old data is measured again.
constexpr const char* DatabasePath = "/tmp/kd-bench-vaultdb-200mb.sqlite";
// Every benchmark here writes this one path and removes it at its end, so two copies of the
// program must not run at the same time.
constexpr const char* OutputPath = "/tmp/kd-bench-vaultdb-archive";

// The script fills a ".tmp" file and renames it last, so an interrupted build never leaves a
// partial file under the final name. The fixed seed makes the rows repeatable. Size is checked
// only between batches of 20000 files and 60000 blocks, so the result ends somewhat above the
// target. Block ids are n * 3 + k: file 1 gets 3, 4, 5 and file 2 gets 6, 7, 8, so none repeats.
constexpr const char* MakeDatabase = R"(
import hashlib, os, random, sqlite3, sys
path, target = sys.argv[1], int(sys.argv[2])
tmp = path + '.tmp'
if os.path.exists(tmp): os.remove(tmp)
db = sqlite3.connect(tmp)
db.executescript('''PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
CREATE TABLE files(fileid INTEGER PRIMARY KEY, directoryid INTEGER, filename TEXT, size INTEGER,
  lastmodified INTEGER, addedinbackupid INTEGER, metadata BLOB);
CREATE TABLE blocks(blockid INTEGER PRIMARY KEY, md5 TEXT UNIQUE, chunkid INTEGER, offset INTEGER,
  length INTEGER, cleanupindex INTEGER);
CREATE TABLE fileblocks(fileid INTEGER, blockindex INTEGER, blockid INTEGER);
CREATE INDEX fileblocks_file ON fileblocks(fileid);''')
r = random.Random(1)
words = ['report', 'photo', 'notes', 'backup', 'invoice', 'draft', 'final', 'copy', 'data', 'scan']
exts = ['txt', 'jpg', 'pdf', 'docx', 'xlsx', 'png', 'mp3', 'c', 'h', 'json']
n = 0
while not os.path.exists(tmp) or os.path.getsize(tmp) < target:
    files, blocks, links = [], [], []
    for _ in range(20000):
        n += 1
        files.append((n, r.randrange(5000), '%s_%d.%s' % (r.choice(words), n, r.choice(exts)),
                      r.randrange(1 << 30), 1700000000 + r.randrange(10 ** 7), r.randrange(300),
                      b'mtime\0%d\0mode\0%o\0uid\0%d\0' % (1700000000 + r.randrange(10 ** 7), 0o100644, 1000)))
        for k in range(3):
            b = n * 3 + k
            blocks.append((b, hashlib.md5(b'%d' % b).hexdigest(), b // 200, r.randrange(1 << 24),
                           r.randrange(14843, 90406), 2000000000))
            links.append((n, k, b))
    db.executemany('INSERT INTO files VALUES (?,?,?,?,?,?,?)', files)
    db.executemany('INSERT INTO blocks VALUES (?,?,?,?,?,?)', blocks)
    db.executemany('INSERT INTO fileblocks VALUES (?,?,?)', links)
    db.commit()
db.close()
os.rename(tmp, path)
)";

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Counts the calling thread only: work that an archiver handed to another thread would not show up
// in the figures.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs a program without a shell, stdout to a file (or /dev/null); the
// child's CPU seconds, or -1 when it failed.
double RunProgram(const std::vector<std::string>& argv, const char* stdoutPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Runs in the child as descriptor 1, so the parent's own stdout is untouched. O_TRUNC drops
    // what an earlier run left at the path.
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath ? stdoutPath : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    // posix_spawnp wants non-const pointers. They point into argv's strings, which must outlive
    // the call, and the list has to end with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Starts as a failure: if the spawn fails, wait4 is skipped and -1 is returned. Only a normal
    // exit with code 0 gives status 0; a signal or another exit code also ends as -1.
    int status = -1;
    struct rusage usage {};
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) wait4(pid, &status, 0, &usage);
    posix_spawn_file_actions_destroy(&actions);
    return status == 0 ? Seconds(usage.ru_utime) + Seconds(usage.ru_stime) : -1;
}

// -1 means that stat failed, which keeps a missing file apart from an empty one (0).
int64_t FileSize(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// Built or read on the first call, then held in memory for the whole process. A failed build is
// not reported here: the file cannot be opened, the string stays empty, and callers test for that.
const std::string& Database() {
    static const std::string data = [] {
        if (FileSize(DatabasePath) < 0) RunProgram({"python3", "-c", MakeDatabase, DatabasePath, "200000000"}, nullptr);
        std::ifstream in(DatabasePath, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }();
    return data;
}

// Archive size by archiver kind, carried from the one-part benchmark to the later ones of the same
// kind.
std::map<std::string, int64_t>& OnePartSizes() {
    static std::map<std::string, int64_t> sizes;
    return sizes;
}

template <class Archiver>
void Compress(benchmark::State& state, const char* kind, size_t partSize) {
    const std::string& data = Database();
    if (data.empty()) {
        state.SkipWithError("no database (python3 with sqlite3 needed)");
        return;
    }
    // Zero asks for a single part holding everything. Otherwise the last part takes the remainder:
    // 10000 bytes in parts of 4096 give 4096, 4096 and 1808.
    const size_t part = partSize == 0 ? data.size() : partSize;
    double verify = 0;
    for (auto _ : state) {
        Archiver archiver;
        // Taken after the archiver is constructed, so its constructor is not timed.
        const double start = ThreadCpuSeconds();
        archiver.OpenArchive(OutputPath, ArchiveMode::Write);
        for (size_t at = 0; at < data.size(); at += part) {
            archiver.OpenPart();
            archiver.Write(data.data() + at, std::min(part, data.size() - at));
            archiver.ClosePart();
        }
        const double written = ThreadCpuSeconds();
        archiver.CloseArchive();
        const double closed = ThreadCpuSeconds();
        verify += closed - written;
        // The benchmarks are registered with UseManualTime, so this value is the reported time and
        // has to be set in each iteration.
        state.SetIterationTime(closed - start);
    }
    // Must be read before the file is removed below.
    const int64_t size = FileSize(OutputPath);
    if (partSize == 0) OnePartSizes()[kind] = size;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    state.counters["verify_s"] = verify / static_cast<double>(state.iterations());
    state.counters["size_MB"] = static_cast<double>(size) / 1e6;
    state.counters["part"] = static_cast<double>(part);
    // With a filter that leaves out the one-part run there is no base size. Testing with count
    // first keeps operator[] from adding a zero entry and dividing by it.
    if (OnePartSizes().count(kind)) state.counters["vs_one_part"] = static_cast<double>(size) / OnePartSizes()[kind];
    std::remove(OutputPath);
}

// The tool opens DatabasePath itself, so its CPU time includes reading the file, while the
// archivers get the data from memory. The call to Database() also makes sure that the file exists
// before the tool starts.
void Tool(benchmark::State& state, const std::vector<std::string>& argv) {
    if (Database().empty()) {
        state.SkipWithError("no database");
        return;
    }
    for (auto _ : state) {
        const double seconds = RunProgram(argv, OutputPath);
        if (seconds < 0) state.SkipWithError("the tool failed");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Database().size()));
    state.counters["size_MB"] = static_cast<double>(FileSize(OutputPath)) / 1e6;
    std::remove(OutputPath);
}

void BM_GzArchiver_OnePart(benchmark::State& s) { Compress<KGzArchiver>(s, "gz", 0); }
void BM_GzArchiver_Parts4096(benchmark::State& s) { Compress<KGzArchiver>(s, "gz", 4096); }
void BM_GzipTool_Level6(benchmark::State& s) { Tool(s, {"gzip", "-6", "-c", DatabasePath}); }
void BM_Bz2Archiver_OnePart(benchmark::State& s) { Compress<KBz2Archiver>(s, "bz2", 0); }
void BM_Bz2Archiver_Parts32768(benchmark::State& s) { Compress<KBz2Archiver>(s, "bz2", 32768); }
void BM_Bzip2Tool_Level1(benchmark::State& s) { Tool(s, {"bzip2", "-1", "-c", DatabasePath}); }
void BM_ZipArchiver_OnePart(benchmark::State& s) { Compress<KZipArchiver>(s, "zip", 0); }
// The part size is asked for the nominal 200000000 bytes, not for the slightly larger real file.
void BM_ZipArchiver_OptimalParts(benchmark::State& s) {
    Compress<KZipArchiver>(s, "zip", static_cast<size_t>(KZipArchiver().GetOptimalPartSize(200000000)));
}

#define KD_ARCHIVE_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)
// Registration order is the default run order. Each OnePart benchmark has to come before its
// variant in parts, or vs_one_part is left out.
KD_ARCHIVE_BENCH(BM_GzArchiver_OnePart);
KD_ARCHIVE_BENCH(BM_GzArchiver_Parts4096);
KD_ARCHIVE_BENCH(BM_GzipTool_Level6);
KD_ARCHIVE_BENCH(BM_Bz2Archiver_OnePart);
KD_ARCHIVE_BENCH(BM_Bz2Archiver_Parts32768);
KD_ARCHIVE_BENCH(BM_Bzip2Tool_Level1);
KD_ARCHIVE_BENCH(BM_ZipArchiver_OnePart);
KD_ARCHIVE_BENCH(BM_ZipArchiver_OptimalParts);

}  // namespace

BENCHMARK_MAIN();

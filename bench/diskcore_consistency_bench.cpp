// The consistency check's scratch database: recording 1,000,000 pointers and
// 2,000,000 content blocks through ConsistencyDB against the same inserts
// through bare prepared sqlite3 statements with the same pragmas and schema
// (same run, target 1.5x), then the seven questions on the filled database.
//
// The tree: every 20th pointer a directory, the files spread over them; most
// files have two blocks, every 19th four, so that 950,000 files make
// 2,000,000 blocks (less those of the few files planted without content).
// Each question finds a handful of planted faults.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "diskcore/ConsistencyDB.h"
#include "tests/support/KDTestTempDir.h"

namespace {

constexpr int64_t kPointers = 1'000'000;
constexpr int64_t kDirectoryEvery = 20;

// One recorded row of either kind, generated on the fly so both sides pay
// the same for their input.
struct Names {
    char marker[33];
    char parent[33];
    char object[80];
    char name[32];
};

uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Pointer 0 is the root.
void MarkerOf(int64_t i, char* out) {
    if (i == 0) {
        std::snprintf(out, 33, "ROOT");
        return;
    }
    std::snprintf(out, 33, "%016llx%016llx", static_cast<unsigned long long>(Mix(i)),
                  static_cast<unsigned long long>(Mix(i + (1LL << 40))));
}

bool IsDirectory(int64_t i) { return i % kDirectoryEvery == 0; }

// Pointer i: directories hang under the root, files under a directory.
void PointerNames(int64_t i, Names& n) {
    MarkerOf(i, n.marker);
    if (IsDirectory(i))
        std::snprintf(n.parent, sizeof n.parent, "ROOT");
    else
        MarkerOf(i - i % kDirectoryEvery, n.parent);
    std::snprintf(n.object, sizeof n.object, "%s/%s", n.parent, n.marker);
    std::snprintf(n.name, sizeof n.name, IsDirectory(i) ? "folder %07lld" : "IMG_%07lld.jpg",
                  static_cast<long long>(i));
    if (i == 0) n.name[0] = '\0';
    // Planted faults: missing parents, doubled markers, duplicate names, empty names.
    if (i % 200'001 == 1) std::snprintf(n.parent, sizeof n.parent, "ffffffffffffffffffffffffffffffff");
    if (i % 200'003 == 2) MarkerOf(i - 1, n.marker);
    if (i % 200'009 == 3) std::snprintf(n.name, sizeof n.name, "IMG_%07lld.jpg", static_cast<long long>(i - 1));
    if (i % 200'011 == 4) n.name[0] = '\0';
}

int BlocksOf(int64_t i) { return i % 19 == 0 ? 4 : 2; }

// Calls row(pointer index, names) for each pointer and block(index, block,
// names) for each content block, in listing order (a pointer, then its content).
template <class Pointer, class Block>
int64_t Generate(Pointer pointer, Block block) {
    Names n{};
    int64_t blocks = 0;
    for (int64_t i = 0; i < kPointers; ++i) {
        PointerNames(i, n);
        pointer(i, n);
        if (IsDirectory(i) || i % 200'017 == 6) continue;  // the latter: files without content
        MarkerOf(i, n.marker);
        for (int b = 0; b < BlocksOf(i); ++b, ++blocks) block(i, b, n);
    }
    return blocks;
}

int64_t FileSize(int64_t i) { return IsDirectory(i) ? 0 : (i % 50'021 == 5 ? 1 : 4096) * BlocksOf(i); }

// Returns the number of rows recorded.
int64_t Record(ConsistencyDB& db) {
    return kPointers + Generate(
                           [&](int64_t i, const Names& n) {
                               db.AddPointer(n.object, 1700000000 + i, n.marker, n.parent, n.name, IsDirectory(i),
                                             FileSize(i), 4096, 1700000000);
                           },
                           [&](int64_t, int b, const Names& n) { db.AddFileBlock(n.marker, b, 4096, 1700000000); });
}

// The floor, run first: the same statements and pragmas straight on
// sqlite3, on the same empty schema (made by ConsistencyDB and closed again).
struct Stmt {
    explicit Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    }
    ~Stmt() { sqlite3_finalize(s); }
    void Done() {
        if (sqlite3_step(s) != SQLITE_DONE) std::abort();
        sqlite3_reset(s);
    }
    sqlite3_stmt* s = nullptr;
};

void BM_BareSqliteRecord(benchmark::State& state) {
    KDTestTempDir folder;
    for (auto _ : state) {
        state.PauseTiming();
        {
            ConsistencyDB schema;
            schema.Open(folder.File("consistency.db").c_str());
        }
        state.ResumeTiming();
        sqlite3* db = nullptr;
        sqlite3_open_v2(folder.File("consistency.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db,
                     "PRAGMA legacy_file_format = OFF ;PRAGMA page_size = 4096 ;PRAGMA cache_size = 4000;PRAGMA "
                     "synchronous = OFF;PRAGMA locking_mode = EXCLUSIVE;PRAGMA journal_mode = OFF;",
                     nullptr, nullptr, nullptr);
        {
            Stmt pointer(db,
                         "insert into pointers (objectname, createdate, marker, parentmarker, filename, isdir, "
                         "filesize, blocksize, lastmodified) values (?, ?, ?, ?, ?, ?, ?, ?, ?);");
            Stmt update(db,
                        "update files set filesize = filesize + ?, blocks = blocks + 1, maxblocks = max(maxblocks, "
                        "?), lastmodified = max(lastmodified, ?) where marker = ?;");
            Stmt insert(db,
                        "insert into files (marker, filesize, blocks, maxblocks, lastmodified) values (?, ?, 1, ?, "
                        "?);");
            Stmt block(db, "insert into blocks (marker, blockindex, blocksize, lastmodified) values (?, ?, ?, ?);");
            Generate(
                [&](int64_t i, const Names& n) {
                    sqlite3_stmt* s = pointer.s;
                    sqlite3_bind_text(s, 1, n.object, -1, SQLITE_STATIC);
                    sqlite3_bind_int64(s, 2, 1700000000 + i);
                    sqlite3_bind_text(s, 3, n.marker, -1, SQLITE_STATIC);
                    sqlite3_bind_text(s, 4, n.parent, -1, SQLITE_STATIC);
                    sqlite3_bind_text(s, 5, n.name, -1, SQLITE_STATIC);
                    sqlite3_bind_int(s, 6, IsDirectory(i));
                    sqlite3_bind_int64(s, 7, FileSize(i));
                    sqlite3_bind_int(s, 8, 4096);
                    sqlite3_bind_int64(s, 9, 1700000000);
                    pointer.Done();
                },
                [&](int64_t, int b, const Names& n) {
                    sqlite3_bind_int64(update.s, 1, 4096);
                    sqlite3_bind_int64(update.s, 2, b + 1);
                    sqlite3_bind_int64(update.s, 3, 1700000000);
                    sqlite3_bind_text(update.s, 4, n.marker, -1, SQLITE_STATIC);
                    update.Done();
                    if (sqlite3_changes(db) == 0) {
                        sqlite3_bind_text(insert.s, 1, n.marker, -1, SQLITE_STATIC);
                        sqlite3_bind_int64(insert.s, 2, 4096);
                        sqlite3_bind_int64(insert.s, 3, b + 1);
                        sqlite3_bind_int64(insert.s, 4, 1700000000);
                        insert.Done();
                    }
                    sqlite3_bind_text(block.s, 1, n.marker, -1, SQLITE_STATIC);
                    sqlite3_bind_int(block.s, 2, b);
                    sqlite3_bind_int64(block.s, 3, 4096);
                    sqlite3_bind_int64(block.s, 4, 1700000000);
                    block.Done();
                });
        }
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * (kPointers + 2'000'000));
}
BENCHMARK(BM_BareSqliteRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ConsistencyDBRecord(benchmark::State& state) {
    KDTestTempDir folder;
    int64_t rows = 0;
    for (auto _ : state) {
        ConsistencyDB db;
        db.Open(folder.File("consistency.db").c_str());
        rows = Record(db);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ConsistencyDBRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

// The seven questions on one filled database, recorded once for all of them.
ConsistencyDB& Filled() {
    static KDTestTempDir folder;
    static ConsistencyDB db;
    static const bool filled = [] {
        db.Open(folder.File("consistency.db").c_str());
        Record(db);
        return true;
    }();
    (void)filled;
    return db;
}

using Question = std::unique_ptr<ConsistencyList> (ConsistencyDB::*)();
constexpr Question kQuestions[] = {
    &ConsistencyDB::GetObjectsWithMissingParent,
    &ConsistencyDB::GetDoublyLinkedFiles,
    &ConsistencyDB::GetUnlinkedFiles,
    &ConsistencyDB::GetHangingPointers,
    &ConsistencyDB::GetFileSizeMismatches,
    &ConsistencyDB::GetDuplicateDirectoryEntries,
    &ConsistencyDB::GetEmptyFilenames,
};
constexpr const char* kQuestionNames[] = {"MissingParent", "DoublyLinked",     "Unlinked",  "Hanging",
                                          "SizeMismatch",  "DuplicateEntries", "EmptyNames"};

void BM_ConsistencyQuestion(benchmark::State& state) {
    ConsistencyDB& db = Filled();
    const Question question = kQuestions[state.range(0)];
    int64_t found = 0;
    for (auto _ : state) found = (db.*question)()->Count();
    state.SetLabel(kQuestionNames[state.range(0)]);
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ConsistencyQuestion)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ConsistencyFileTotals(benchmark::State& state) {
    ConsistencyDB& db = Filled();
    int64_t files = 0, directories = 0, size = 0, chunks = 0;
    for (auto _ : state) db.GetFileTotals(files, directories, size, chunks);
    state.counters["files"] = static_cast<double>(files);
    state.counters["directories"] = static_cast<double>(directories);
}
BENCHMARK(BM_ConsistencyFileTotals)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// The vault database on a file of 10,000,000 blocks: duplicate look-ups by
// hash and file-version commits through BackupDB against the same statements
// through the bare sqlite3 API in a loop, on the same file with the same
// pragmas, in the same run. Then the size of a database holding 1,000,000
// file versions of 3 blocks each, before and after VACUUM (it is uploaded
// whole after every run).
//
// The 10,000,000-block file is made once (a few minutes) and kept in /tmp.
// Times are CPU seconds of the benchmark thread; load_avg is the machine's
// one-minute load average when each benchmark ran.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchVaultFile.h"
#include "blockbackup/ActiveChunk.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDB.h"
#include "tests/support/KDTestTempDir.h"

namespace {

// Kept between runs and accepted as soon as it is not empty, so it has to be deleted by hand when
// the schema or the rows built below change.
constexpr const char* kBigPath = "/tmp/kd-bench-backupdb-10m-blocks.db";
constexpr int64_t kBigBlocks = 10'000'000;
constexpr int64_t kVersions = 1'000'000;

// Stays 0 where /proc/loadavg cannot be read.
double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Both hash halves of block i: spread, distinct and cheap to recompute.
int64_t Hash1(int64_t i) { return static_cast<int64_t>(static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL); }
// Both multipliers are odd, so multiplying modulo 2^64 maps different i to different values. The
// arithmetic is unsigned because signed overflow would be undefined.
int64_t Hash2(int64_t i) { return static_cast<int64_t>(static_cast<uint64_t>(i) * 0xC2B2AE3D27D4EB4FULL + 1); }

// Writes each half with its highest byte first: 0x0102030405060708 becomes the bytes 01 to 08. The
// look-ups must join the bytes in the same order, or no hash matches the stored hash1 and hash2.
void Md5Of(int64_t i, unsigned char* md5) {
    const uint64_t halves[2] = {static_cast<uint64_t>(Hash1(i)), static_cast<uint64_t>(Hash2(i))};
    for (int h = 0; h < 2; ++h)
        for (int b = 0; b < 8; ++b) md5[h * 8 + b] = static_cast<unsigned char>(halves[h] >> (56 - 8 * b));
}

// sqlite3_exec stops at the first statement that fails, so false can mean that the earlier ones in
// the string took effect.
bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The big file: the schema through BackupDB, the rows in bulk with the block
// indexes built afterwards.
bool EnsureBigDatabase() {
    if (FileSize(kBigPath) > 0) return true;
    // All work goes to a temporary name, and the rename at the end publishes it. A failed or
    // interrupted build is therefore never mistaken for a finished file.
    const std::string tmp = std::string(kBigPath) + ".tmp";
    sqlite3* db = OpenNewVaultForBulkLoad(tmp);
    // Inserting ten million rows with the indexes in place would update each of them per row, so
    // they are dropped here and rebuilt once at the end. An index name that the schema no longer
    // has makes this fail and stops the build. BEGIN comes last because the synchronous setting
    // cannot change inside a transaction.
    bool ok = Exec(db,
                   "PRAGMA synchronous = OFF; PRAGMA journal_mode = OFF; PRAGMA cache_size = -1000000;"
                   "DROP INDEX blocks_all; DROP INDEX blocks_hash; DROP INDEX blocks_chunkid; DROP INDEX blockid;"
                   "DROP INDEX blocks_blockid_cleanupindex; BEGIN;");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) "
                       "VALUES (?, ?, ?, 2000000000, 60000, ?, ?);",
                       -1, &insert, nullptr);
    // Sixteen blocks of 60000 bytes share a chunk: block 35 goes to chunk 2 at offset 180000. Ids
    // start at 1, so chunk 0 holds only blocks 1 to 15.
    for (int64_t i = 1; ok && i <= kBigBlocks; ++i) {
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_int64(insert, 2, Hash1(i));
        sqlite3_bind_int64(insert, 3, Hash2(i));
        sqlite3_bind_int64(insert, 4, i / 16);
        sqlite3_bind_int64(insert, 5, (i % 16) * 60000);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        // A stepped statement has to be reset before new values can be bound to it.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // The recursive query yields 0 to 625000, one row for each chunk id used above; the last chunk
    // holds only block 10,000,000. The total of 960000 is 16 * 60000. COMMIT ends the transaction
    // opened before the inserts, so blocks and chunks land together, and the indexes are then
    // built over the full table.
    const std::string rest = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(kBigBlocks / 16) +
                             ") INSERT INTO chunks (chunkid, md5, totalsize, garbagesize, deleteflag) "
                             "SELECT i, '0123456789abcdef0123456789abcdef', 960000, 0, 0 FROM n;"
                             "COMMIT;"
                             "CREATE INDEX blocks_all ON blocks (blockid, chunkid, hash1, hash2, chunkoffset);"
                             "CREATE INDEX blocks_hash ON blocks (hash1, hash2, chunkoffset);"
                             "CREATE INDEX blocks_chunkid ON blocks (chunkid);"
                             "CREATE INDEX blockid ON blocks (blockid);"
                             "CREATE INDEX blocks_blockid_cleanupindex ON blocks (chunkid, cleanupindex);"
                             "PRAGMA journal_mode = DELETE;";
    ok = ok && Exec(db, rest.c_str());
    sqlite3_close(db);
    // The rename comes after the close, when SQLite no longer has the file open. Both names are in
    // the same folder, so it replaces the name in one step.
    return ok && ::rename(tmp.c_str(), kBigPath) == 0;
}

// A fixed pseudo-random walk over the stored blocks, the same for both sides.
std::vector<int64_t> LookupOrder(size_t count) {
    std::vector<int64_t> order(count);
    // A xorshift generator: its state must not be zero, or it would stay zero. The remainder plus
    // 1 falls in 1 to kBigBlocks, exactly the stored ids; an id may occur more than once.
    uint64_t x = 88172645463325252ULL;
    for (auto& id : order) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        id = 1 + static_cast<int64_t>(x % kBigBlocks);
    }
    return order;
}

// 65,536 ids, reused in a circle: 200,000 iterations go round about three times, so later rounds
// can find pages already cached.
const std::vector<int64_t>& Lookups() {
    static const std::vector<int64_t> order = LookupOrder(1 << 16);
    return order;
}

// Exclusive locking keeps the file locked until the connection closes. Each benchmark must
// therefore close its database before another connection, such as the one in RemoveBenchFiles, can
// use it.
const char kPragmas[] =
    "PRAGMA page_size = 4096; PRAGMA cache_size = 4000; PRAGMA synchronous = NORMAL; "
    "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL;";

void BM_FindBlockByHash_BackupDB(benchmark::State& state) {
    if (!EnsureBigDatabase()) return state.SkipWithError("could not make the 10,000,000-block file");
    BackupDB db;
    db.Open(kBigPath);
    size_t i = 0;
    int found = 0;
    unsigned char md5[16];
    for (auto _ : state) {
        const int64_t id = Lookups()[i++ % Lookups().size()];
        Md5Of(id, md5);
        int index = 0;
        // Counts only exact id matches. The total is compared with the iteration count afterwards,
        // so fast but wrong look-ups are reported as an error instead of a time.
        found += db.FindBlockByHash(md5, index) == id;
    }
    db.Close();
    if (found != static_cast<int>(state.iterations())) state.SkipWithError("a block was not found");
    state.SetItemsProcessed(state.iterations());
    state.counters["load_avg"] = LoadAverage();
}

void BM_FindBlockByHash_BareSqlite(benchmark::State& state) {
    if (!EnsureBigDatabase()) return state.SkipWithError("could not make the 10,000,000-block file");
    sqlite3* db = nullptr;
    sqlite3_open(kBigPath, &db);
    Exec(db, kPragmas);
    sqlite3_stmt* find = nullptr;
    sqlite3_prepare_v2(db, "SELECT blockid, cleanupindex FROM blocks WHERE hash1 = @hash1 AND hash2 = @hash2;", -1,
                       &find, nullptr);
    size_t i = 0;
    int found = 0;
    unsigned char md5[16];
    for (auto _ : state) {
        const int64_t id = Lookups()[i++ % Lookups().size()];
        Md5Of(id, md5);
        // Undoes Md5Of: each byte is shifted in from the right, so the first byte ends up highest.
        // The shift is done unsigned because the top bit may be set.
        int64_t halves[2] = {0, 0};
        for (int h = 0; h < 2; ++h)
            for (int b = 0; b < 8; ++b)
                halves[h] = static_cast<int64_t>((static_cast<uint64_t>(halves[h]) << 8) | md5[h * 8 + b]);
        // The previous iteration left the statement standing on its row, and binding to it in that
        // state would fail.
        sqlite3_reset(find);
        sqlite3_bind_int64(find, sqlite3_bind_parameter_index(find, "@hash1"), halves[0]);
        sqlite3_bind_int64(find, sqlite3_bind_parameter_index(find, "@hash2"), halves[1]);
        if (sqlite3_step(find) == SQLITE_ROW) {
            // The second column is read although nothing uses it, so that its cost is part of the
            // comparison.
            benchmark::DoNotOptimize(sqlite3_column_int(find, 1));
            found += sqlite3_column_int64(find, 0) == id;
        }
    }
    sqlite3_finalize(find);
    // WAL mode is stored in the file itself. Switching back leaves a single plain file for the
    // next one to open it.
    Exec(db, "PRAGMA journal_mode = DELETE;");
    sqlite3_close(db);
    if (found != static_cast<int>(state.iterations())) state.SkipWithError("a block was not found");
    state.SetItemsProcessed(state.iterations());
    state.counters["load_avg"] = LoadAverage();
}

// One version of 3 blocks per iteration, its own transaction, as a run commits them.
constexpr int64_t kFirstBenchFile = 1'000'000'000;

// Names and values alternate, each ended by a zero byte. The literals are split on purpose:
// written together, "\0" followed by 33188 would be read as the octal escape \033. Users pass
// sizeof - 1, which drops the terminator added by the compiler but keeps the last written zero.
const char kMetadata[] =
    "mode\0"
    "33188\0"
    "uid\0"
    "1000\0"
    "gid\0"
    "1000\0"
    "mtime\0"
    "1700000000\0";

// Clear comes first because one ActiveFile is reused for all versions and would otherwise keep the
// previous blocks.
void FillVersion(ActiveFile& file, int64_t fileID) {
    file.Clear();
    file.fileId = fileID;
    file.directoryId = fileID % 1000;
    file.fileName = "document-0000000.txt";
    file.kvMetadata.CoreAddChars(kMetadata, sizeof(kMetadata) - 1);
    file.size = 200000;
    file.dataOffset = 120;
    file.lastModified = 1700000000;
    file.addedInBackup = 7;
    file.backupJobId = 1;
    file.deviceId = 2049;
    file.deviceFileId = fileID;
    // The first id, 1,000,000,000, gives blocks 1, 2, 3 and the next one 4, 5, 6. The remainder
    // keeps them within the stored ids. The middle block is flagged as already existing, which
    // leads to one revive per version.
    for (int b = 0; b < 3; ++b) file.AddBlock(1 + (fileID * 3 + b) % kBigBlocks, b == 1);
}

// Both commit benchmarks insert the same file ids, so each has to clear them before the other
// runs. The bulk build adds no file rows, and the limit leaves smaller ids alone. Call it only
// after the database is closed.
void RemoveBenchFiles() {
    sqlite3* db = nullptr;
    sqlite3_open(kBigPath, &db);
    const std::string sql = "DELETE FROM files WHERE fileid >= " + std::to_string(kFirstBenchFile) +
                            "; DELETE FROM fileblocks WHERE fileid >= " + std::to_string(kFirstBenchFile) + ";";
    Exec(db, sql.c_str());
    sqlite3_close(db);
}

void BM_CommitFile_BackupDB(benchmark::State& state) {
    if (!EnsureBigDatabase()) return state.SkipWithError("could not make the 10,000,000-block file");
    BackupDB db;
    db.Open(kBigPath);
    ActiveFile file;
    int64_t id = kFirstBenchFile;
    for (auto _ : state) {
        // Filling the version is timed here and in the bare loop alike, so it does not favour
        // either side.
        FillVersion(file, id++);
        db.CommitFile(&file);
    }
    db.Close();
    RemoveBenchFiles();
    state.SetItemsProcessed(state.iterations());
    state.counters["rows_per_version"] = 5;  // a files row, 3 fileblocks rows, 1 revived block
    state.counters["load_avg"] = LoadAverage();
}

void BM_CommitFile_BareSqlite(benchmark::State& state) {
    if (!EnsureBigDatabase()) return state.SkipWithError("could not make the 10,000,000-block file");
    sqlite3* db = nullptr;
    sqlite3_open(kBigPath, &db);
    Exec(db, kPragmas);
    // Statements are compiled once, before the timed loop; the loop only binds and steps them.
    auto prepare = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        return s;
    };
    sqlite3_stmt* begin = prepare("BEGIN;");
    sqlite3_stmt* commit = prepare("COMMIT;");
    // Thirteen placeholders: nine before the two constants and four after them. The bind numbers
    // below count placeholders, not columns, so backupjobid is number 10.
    sqlite3_stmt* insertFile = prepare(
        "INSERT INTO files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
        "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, 2000000000, 2000000000, ?, ?, ?, ?);");
    sqlite3_stmt* insertBlock = prepare("INSERT INTO fileblocks (fileid, blockid, idx) VALUES (?, ?, ?);");
    sqlite3_stmt* revive = prepare("UPDATE blocks SET cleanupindex = 2000000000 WHERE blockid = ?;");
    // The reset after each step leaves the statement ready for the next binding. Bound values
    // survive a reset, so every changing value has to be bound again.
    auto run = [](sqlite3_stmt* s) {
        sqlite3_step(s);
        sqlite3_reset(s);
    };
    ActiveFile file;
    int64_t id = kFirstBenchFile;
    for (auto _ : state) {
        FillVersion(file, id++);
        run(begin);
        sqlite3_bind_int64(insertFile, 1, file.fileId);
        sqlite3_bind_int64(insertFile, 2, file.directoryId);
        // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because file is
        // not refilled until the insert has been stepped, and the next round binds again before
        // stepping.
        sqlite3_bind_text(insertFile, 3, file.fileName.GetString(), -1, SQLITE_STATIC);
        // The length is passed explicitly because the metadata contains zero bytes; with -1 only
        // "mode" would be stored.
        sqlite3_bind_text(insertFile, 4, file.kvMetadata.GetString(), static_cast<int>(file.kvMetadata.GetLength()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(insertFile, 5, file.size);
        sqlite3_bind_int64(insertFile, 6, file.dataOffset);
        sqlite3_bind_int(insertFile, 7, file.type);
        sqlite3_bind_int(insertFile, 8, static_cast<int>(file.lastModified));
        sqlite3_bind_int(insertFile, 9, file.addedInBackup);
        sqlite3_bind_int(insertFile, 10, file.backupJobId);
        sqlite3_bind_int64(insertFile, 11, file.deviceId);
        sqlite3_bind_int64(insertFile, 12, file.deviceFileId);
        sqlite3_bind_null(insertFile, 13);
        run(insertFile);
        for (int b = 0; b < file.GetBlockCount(); ++b) {
            bool existed = false;
            const int64_t block = file.GetBlockID(b, existed);
            sqlite3_bind_int64(insertBlock, 1, file.fileId);
            sqlite3_bind_int64(insertBlock, 2, block);
            sqlite3_bind_int(insertBlock, 3, b);
            run(insertBlock);
            // Only the flagged block is updated, which gives 1 file row, 3 fileblocks rows and 1
            // block row: the 5 reported below.
            if (existed) {
                sqlite3_bind_int64(revive, 1, block);
                run(revive);
            }
        }
        run(commit);
    }
    // sqlite3_close refuses to close a connection that still has open statements, and the file
    // would then stay locked for RemoveBenchFiles.
    for (sqlite3_stmt* s : {begin, commit, insertFile, insertBlock, revive}) sqlite3_finalize(s);
    Exec(db, "PRAGMA journal_mode = DELETE;");
    sqlite3_close(db);
    RemoveBenchFiles();
    state.SetItemsProcessed(state.iterations());
    state.counters["rows_per_version"] = 5;
    state.counters["load_avg"] = LoadAverage();
}

// 1,000,000 versions of 3 blocks each in 1,000 folders, written as runs write
// them: chunks of 16 blocks, then the versions.
void BM_DatabaseSizePerMillionVersions(benchmark::State& state) {
    for (auto _ : state) {
        KDTestTempDir dir;
        const std::string path = dir.File("size-backup.db");
        BackupDB db;
        db.Open(path.c_str());
        for (int d = 0; d < 1000; ++d)
            db.GetDirectoryID(("/home/user/projects/folder-" + std::to_string(d)).c_str(), true);
        ActiveChunk chunk;
        // 3,000,000 blocks divide into exactly 187,500 full chunks. The second bound in the inner
        // loop matters only if kVersions changes to a number that leaves a remainder.
        for (int64_t first = 1; first <= 3 * kVersions; first += 16) {
            chunk.chunkID = db.GetNextChunkID();
            chunk.blocks.clear();
            chunk.body = "x";
            for (int64_t b = first; b < first + 16 && b <= 3 * kVersions; ++b) {
                ActiveBlock block;
                Md5Of(b, block.md5);
                // The versions below name their blocks by number instead of keeping these ids, so
                // they rely on a new database handing out 1, 2, 3 and so on.
                block.blockID = db.GetNextBlockID();
                block.recordLength = 60000;
                block.offset = static_cast<int32_t>((b - first) * 60000);
                chunk.blocks.push_back(block);
            }
            db.CommitChunk(&chunk);
        }
        ActiveFile file;
        for (int64_t v = 0; v < kVersions; ++v) {
            file.Clear();
            file.fileId = db.GetNextFileID();
            file.directoryId = 2 + v % 1000;
            file.fileName = ("report-" + std::to_string(v) + ".docx").c_str();
            file.kvMetadata.CoreAddChars(kMetadata, sizeof(kMetadata) - 1);
            file.size = 180000;
            file.dataOffset = 120;
            file.lastModified = 1700000000;
            file.addedInBackup = 1;
            file.backupJobId = 1;
            file.deviceId = 2049;
            file.deviceFileId = v;
            // Version 0 takes blocks 1 to 3 and version 999,999 takes 2,999,998 to 3,000,000, so
            // every block is used once and none is shared.
            for (int b = 0; b < 3; ++b) file.AddBlock(1 + v * 3 + b, false);
            db.CommitFile(&file);
        }
        db.Close();
        // Measured while the database is closed: FileSize sees only the main file, and pages still
        // waiting in a write-ahead log would be missed.
        const int64_t before = FileSize(path);
        db.Open(path.c_str());
        db.Vacuum();
        db.Close();
        const int64_t after = FileSize(path);
        state.counters["size_MB"] = before / 1e6;
        state.counters["vacuumed_MB"] = after / 1e6;
    }
    state.counters["load_avg"] = LoadAverage();
}

}  // namespace

// Both sides get the same fixed count, so they look up the same sequence of ids.
BENCHMARK(BM_FindBlockByHash_BackupDB)->Unit(benchmark::kMicrosecond)->Iterations(200000);
BENCHMARK(BM_FindBlockByHash_BareSqlite)->Unit(benchmark::kMicrosecond)->Iterations(200000);
// 50,000 versions use blocks 1 to 150,000, so no block comes up twice within a run.
BENCHMARK(BM_CommitFile_BackupDB)->Unit(benchmark::kMicrosecond)->Iterations(50000);
BENCHMARK(BM_CommitFile_BareSqlite)->Unit(benchmark::kMicrosecond)->Iterations(50000);
// One iteration is enough, as each builds a whole new database and the counters hold sizes, not
// rates.
BENCHMARK(BM_DatabaseSizePerMillionVersions)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();

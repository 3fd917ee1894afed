/*
 * Gives the vault database tests two ways to look at a file: through the sqlite3 command line in a
 * process of its own, and through the open connection of a BackupDB. The first serves closed
 * files, the second a database that is in use, with the database's mutex held while a result is
 * read. The rest builds predictable chunks and file versions, so that tests can state exact
 * offsets, hashes and times.
 */
#include "tests/blockbackup/BackupDBTestSupport.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "diskcore/SqlStatement.h"
#include "foundation/KFastMutex.h"
#include "tests/support/KDTestEnv.h"
#include "tests/support/KDTestProcess.h"

std::string Sqlite3(const std::string& path, const std::string& sql) {
    // A leading newline keeps a script that starts with a comment from being read as an option.
    const auto result = KDTestProcess::Run({"sqlite3", "-batch", path, "\n" + sql});
    // A failure is recorded but does not stop the test, and the output, with the error text in it,
    // is still returned.
    EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.output;
    return result.output;
}

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

std::string SchemaOf(const std::string& path, bool declarations) {
    const std::string columns = declarations
                                    ? "group_concat(p.name || ' ' || p.type || iif(p.\"notnull\", ' not null', '') || "
                                      "iif(p.pk, ' pk' || p.pk, ''), ', ')"
                                    : "group_concat(p.name, ', ')";
    const std::string tables = "SELECT 'table ' || m.name || ': ' || (SELECT " + columns +
                               " FROM (SELECT * FROM pragma_table_info(m.name) ORDER BY " +
                               (declarations ? "cid" : "name") + ") p) FROM sqlite_master m WHERE m.type = 'table';";
    const std::string indexes =
        "SELECT 'index ' || m.name || ' on ' || m.tbl_name || iif(l.\"unique\", ' unique', '') || ': ' || "
        "(SELECT group_concat(i.name, ', ') FROM (SELECT * FROM pragma_index_info(m.name) ORDER BY seqno) i) "
        "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
        "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_autoindex%';";
    auto lines = Lines(Sqlite3(path, tables + indexes));
    // sqlite_master lists entries in the order of creation, which differs between a new and an
    // upgraded file.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::string TestDataPath(const std::string& name) { return KDTestEnv::SourceDir() + "/tests/blockbackup/data/" + name; }

std::string ReadTestData(const std::string& name) {
    std::ifstream in(TestDataPath(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << TestDataPath(name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes wrap at 256: seed 250 gives 250 to 255 and then 0 to 9.
std::vector<unsigned char> SeededMd5(unsigned char seed) {
    std::vector<unsigned char> md5(16);
    for (int i = 0; i < 16; ++i) md5[i] = static_cast<unsigned char>(seed + i);
    return md5;
}

// The hash comes from the seed and is not the MD5 of the record's bytes, so tests can pick equal
// or different hashes freely.
std::unique_ptr<ActiveChunk> MakeChunk(int64_t chunkID, const std::vector<std::pair<int64_t, unsigned char>>& blocks) {
    auto chunk = std::make_unique<ActiveChunk>();
    chunk->chunkID = chunkID;
    for (const auto& [blockID, seed] : blocks) {
        ActiveBlock block;
        const auto md5 = SeededMd5(seed);
        std::copy(md5.begin(), md5.end(), block.md5);
        block.blockID = blockID;
        block.recordLength = 100;
        // Has to be read before the record is appended, so the blocks start at 0, 100, 200 and so
        // on.
        block.offset = static_cast<int32_t>(chunk->body.GetLength());
        chunk->blocks.push_back(block);
        for (int i = 0; i < 100; ++i) chunk->body.AddChar(static_cast<char>(seed + i));
    }
    return chunk;
}

BackupDBFixture::BackupDBFixture() { db_.Open(path_.c_str()); }

BackupDBFixture::~BackupDBFixture() { db_.Close(); }

// What lives only in the connection, such as an attached search database or temporary tables, is
// gone afterwards.
void BackupDBFixture::Reopen() {
    db_.Close();
    db_.Open(path_.c_str());
}

// Takes a file id from the database but writes no row; the caller has to store the version. The
// job is always 1.
std::unique_ptr<ActiveFile> BackupDBFixture::MakeVersion(int64_t dir, const char* name, int32_t type, int backupID,
                                                         int64_t size, int64_t dataOffset) {
    auto file = std::make_unique<ActiveFile>();
    file->fileId = db_.GetNextFileID();
    file->directoryId = dir;
    file->fileName = name;
    file->type = type;
    file->addedInBackup = backupID;
    file->backupJobId = 1;
    file->size = size;
    file->dataOffset = dataOffset;
    file->lastModified = 1600000000;
    return file;
}

int64_t BackupDBFixture::CountRows(const char* table) {
    KAutoMutex lock(&db_);
    int rows = 0, columns = 0;
    const std::string sql = std::string("SELECT count(*) FROM ") + table + ";";
    char** result = db_.GetTable(sql.c_str(), rows, columns);
    const int64_t count = rows == 1 ? std::stoll(result[1]) : -1;
    BaseDB::FreeTable(result);
    return count;
}

std::string BackupDBFixture::Rows(const std::string& sql) { return DatabaseRows(db_, sql); }

// Row 0 of the table holds the column names, so data starts at r = 1. With two columns the first
// data row is cells 2 and 3. An empty result gives an empty string.
std::string DatabaseRows(BackupDB& db, const std::string& sql) {
    KAutoMutex lock(&db);
    int rows = 0, columns = 0;
    char** table = db.GetTable(sql.c_str(), rows, columns);
    std::string out;
    for (int r = 1; r <= rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const char* cell = table[r * columns + c];
            out += (c ? "|" : "") + std::string(cell ? cell : "NULL");
        }
        out += "\n";
    }
    BaseDB::FreeTable(table);
    return out;
}

// The chunk manager on the advanced disk of the real stack against the local
// object store: 200 chunks uploaded by four threads, every object checked
// against its chunks row and every block read back under its MD5.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/ChunkManager.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KHashUtil.h"
#include "foundation/MD5Helper.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// Fills a vault with generated blocks through one chunk manager and then checks the result through
// a second one. The two managers share only the database and the disk, so what the second reads
// has to come from the stored rows and chunk files. The vector of generated blocks links both
// halves: block ID n is the element at n - 1. Uploads have to be finished before the rows are
// queried, and each chunk has to be downloaded before its blocks are read.
constexpr const char* kGuid = "5d1e0c2a9b7f4e3d8c6a5b4e3f2d1c0b";

// Even indexes give repetitive text and odd ones random bytes, so both kinds of content pass
// through the chunks. Sizes run from 20000 to 79999. The engine is shared between calls, so the
// content depends on the seed and on the order of the calls.
std::string Block(int index, std::mt19937& engine) {
    const size_t size = 20000 + engine() % 60000;
    std::string out;
    if (index % 2 == 0) {
        while (out.size() < size)
            out += "block " + std::to_string(index) + " line " + std::to_string(engine() % 97) + "\n";
        // The last line added usually runs past the chosen size; the surplus is cut off here.
        out.resize(size);
    } else {
        out.resize(size);
        for (char& c : out) c = static_cast<char>(engine());
    }
    return out;
}

std::string Md5Hex(const std::string& data) {
    CStr out;
    CalculateHashString(data.data(), data.size(), out);
    return out.GetString();
}

TEST(ChunkSwiftTest, TwoHundredChunksStoredCommittedAndReadBack) {
    KDTestTempDir folder;
    KDTestStackBucket bucket("kd-chunks");
    KDTestStack::Settings settings;
    settings.bucket = bucket.Name();
    settings.cacheFolder = folder.Path() + "/service/";
    settings.mountPath = folder.Path() + "/mnt";
    settings.encryptionKey = "chunk test key";
    KDTestStack::WriteSettingsFile(folder.Path() + "/settings.xml", settings);
    KDTestStack stack(folder.Path() + "/settings.xml", folder.Path() + "/cache");
    auto* disk = dynamic_cast<KelvorDiskBase*>(&stack.FormatDisk());
    ASSERT_NE(disk, nullptr);
    mkdir(disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString(), 0700);

    BackupDB db;
    db.Open((folder.Path() + "/vault-backup.db").c_str());
    std::vector<std::string> blocks;
    {
        ChunkManager manager(db);
        manager.SetKelvorDisk(disk);
        manager.SetBackupGUID(kGuid);
        manager.ResetState();
        manager.StartUploadThreads(4);
        std::mt19937 engine(11);
        // Stops once the current chunk ID reaches 201; the row count further down confirms that at
        // least 200 chunks were recorded.
        while (manager.CurrentChunkID() <= 200) {
            blocks.push_back(Block(static_cast<int>(blocks.size()), engine));
            // The manager works on a copy, so the element in the vector keeps the original bytes
            // for the comparison at the end.
            std::string data = blocks.back();
            unsigned char md5[16];
            MD5Helper helper;
            helper.UpdateHash(data.data(), static_cast<int64_t>(data.size()));
            helper.FinalizeHash(md5);
            // The block is already in the vector, so its ID is the new size: the first block gets
            // 1, not 0.
            manager.AddBlock(static_cast<int64_t>(blocks.size()), data.data(), static_cast<int>(data.size()), md5);
            // Blocks 7, 14, 21 and so on pass 0 and the others -1, so one run covers both
            // arguments.
            manager.CheckChunkFull(blocks.size() % 7 == 0 ? 0 : -1);
        }
        manager.WaitForUploadCompletion();
        manager.ShutdownUploadThreads();
    }
    const std::string chunkRows = DatabaseRows(db, "SELECT chunkid, md5, totalsize FROM chunks ORDER BY chunkid;");
    const std::string blockRows =
        DatabaseRows(db, "SELECT blockid, chunkid, chunkoffset, size FROM blocks ORDER BY blockid;");
    ASSERT_GE(std::count(chunkRows.begin(), chunkRows.end(), '\n'), 200);

    ChunkManager reader(db);
    reader.SetKelvorDisk(disk);
    reader.SetBackupGUID(kGuid);
    std::istringstream chunks(chunkRows);
    for (std::string line; std::getline(chunks, line);) {
        // Parsing stops at the first separator, so a row starting with "12|" gives chunk 12.
        const int64_t id = std::stoll(line);
        reader.EnsureDownloadedChunk(id);
        std::ifstream file(reader.GetLocalChunkPath(id).GetString(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Rebuilding the whole row from the downloaded file checks the md5 and totalsize columns
        // in one comparison.
        EXPECT_EQ(std::to_string(id) + "|" + Md5Hex(body) + "|" + std::to_string(body.size()), line);
    }
    std::istringstream rows(blockRows);
    size_t checked = 0;
    for (std::string line; std::getline(rows, line); ++checked) {
        int64_t blockID = 0, chunkID = 0, offset = 0;
        int size = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%ld|%ld|%ld|%d", &blockID, &chunkID, &offset, &size), 4);
        const CStr data = reader.ReadBlockData(chunkID, offset, size);
        ASSERT_EQ(Md5Hex(std::string(data.GetString(), data.GetLength())), Md5Hex(blocks[blockID - 1])) << line;
    }
    // Without this count, block rows absent from the table would go unnoticed, since the loop only
    // sees rows that exist.
    EXPECT_EQ(checked, blocks.size());
    reader.CleanAllDownloadedChunks();
    struct stat info {};
    EXPECT_NE(stat(reader.GetLocalChunkPath(1).GetString(), &info), 0);
    db.Close();
}

}  // namespace

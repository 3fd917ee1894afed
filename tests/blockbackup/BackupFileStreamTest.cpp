// The file stream of one entry fed through the snapshot callbacks: the
// header and data offset, the forced cut before the data, the inline rule,
// deduplication through the chunks in memory and the cancel check.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupFileStream.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/ChunkManager.h"
#include "foundation/KelvorPortHost.h"
#include "foundation/MD5Helper.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Drives one stream over a real database and chunk manager. The chunk manager keeps its blocks
// from one Feed to the next, so a later entry can match an earlier one. The members depend on
// their order: the chunk manager is built on db, and the stream on db, chunks and run, so each
// must be declared after what it uses.
class BackupFileStreamTest : public ::testing::Test {
protected:
    BackupFileStreamTest() { db.Open((dir.Path() + "/vault-backup.db").c_str()); }
    ~BackupFileStreamTest() override {
        // Uploads are stopped before the database that the chunk manager works with is closed.
        chunks.AbortUploads();
        db.Close();
    }

    // Feeds one entry: bulk metadata (when not empty), then data.
    BackupFileStream& Feed(const std::string& metadata, const std::string& data, const char* name = "file") {
        // The boundary setup and the cleared file start a new entry; without the clearing, blocks
        // and sizes of the previous Feed would remain. Metadata must come before data, as it lies
        // in front of it in the stream.
        stream.SetupBoundaryFunctionForActiveFile(constants, name);
        stream.File().Clear();
        if (!metadata.empty()) {
            stream.StartBulkMetadataBackup(PlatformVersionLinux);
            stream.WriteBulkMetadata(metadata.data(), static_cast<int>(metadata.size()));
        }
        // Empty data skips the data phase altogether, which gives a metadata-only or a wholly
        // empty entry.
        if (!data.empty()) {
            stream.StartFileBackup();
            // The last argument is the number of bytes still to come: 0, as all the data goes in
            // one piece.
            stream.WriteFileData(data.data(), static_cast<int>(data.size()), 0);
        }
        stream.FinishStream();
        // Finishing the stream may leave blocks still waiting to be stored; draining settles them,
        // so the tests can read block ids and stored bytes at once.
        stream.Drain();
        return stream;
    }
    // Looks a block up by the MD5 of its plain bytes, so it finds one only if the given bytes are
    // exactly a whole block.
    int64_t IdOf(const std::string& bytes) {
        unsigned char md5[MD5Helper::DigestLength];
        MD5Helper helper;
        helper.UpdateHash(bytes.data(), static_cast<int64_t>(bytes.size()));
        helper.FinalizeHash(md5);
        return chunks.FindBlockByHash(md5);
    }
    // The braces make a string of these two characters; parentheses would select the constructor
    // that repeats the second value twice.
    static std::string Header() { return std::string{2, static_cast<char>(GetPlatform())}; }

    TempDir dir;
    std::shared_ptr<KDFakeClock> clock = KDFakeClock::AdvancingFrom(1600000000);
    BackupDB db{clock};
    ChunkManager chunks{db, clock};
    BackupOperationRunBackup run{std::make_unique<BackupJobConfig>(), clock};
    BlockBackupConstantsV2 constants;
    BackupFileStream stream{db, chunks, run};
};

TEST_F(BackupFileStreamTest, DataOnlyStreamsUpToNinetyNineBytesAreInline) {
    struct Case {
        size_t size;
        bool inlined;
        int blocks;
    };
    // Both sides of the limit: 99 bytes stay in the row and 100 become one block, while an empty
    // stream has neither inline data nor a block.
    const Case cases[] = {{0, false, 0}, {1, true, 0}, {50, true, 0}, {99, true, 0}, {100, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = MixedStream(c.size + 3, c.size);
        Feed("", data);
        const ActiveFile& file = stream.File();
        EXPECT_EQ(file.size, static_cast<int64_t>(c.size));
        EXPECT_EQ(file.dataOffset, 0);
        EXPECT_EQ(file.GetBlockCount(), c.blocks);
        // The length is passed explicitly because the data may contain zero bytes.
        EXPECT_EQ(std::string(file.inlineData.GetString(), file.inlineData.GetLength()), c.inlined ? data : "");
    }
}

TEST_F(BackupFileStreamTest, MetadataOnlyStreamStartsWithItsHeaderAndIsInlineWhenSmall) {
    // A record is a name, a zero byte, the value's length in decimal, another zero byte and the
    // value: 9 + 1 + 1 + 1 + 4 = 16 bytes, so with the two header bytes the data offset is 18.
    const std::string record = std::string("user.note") + '\0' + "4" + '\0' + "text";
    Feed(record, "");
    const ActiveFile& file = stream.File();
    EXPECT_EQ(file.dataOffset, static_cast<int64_t>(2 + record.size()));
    EXPECT_EQ(file.size, file.dataOffset);
    EXPECT_EQ(std::string(file.inlineData.GetString(), file.inlineData.GetLength()), Header() + record);
    EXPECT_EQ(file.GetBlockCount(), 0);
}

TEST_F(BackupFileStreamTest, DataAfterMetadataStartsANewBlockWhateverTheContent) {
    // The value is 12 bytes long, making a record of 15 + 1 + 2 + 1 + 12 = 31 bytes and a data
    // offset of 33.
    const std::string record = std::string("com.example.acl") + '\0' + "12" + '\0' + "user::rw-\n\n\n";
    const std::string data = MixedStream(9, 200000);
    Feed(record, data);
    const ActiveFile& file = stream.File();
    ASSERT_GE(file.GetBlockCount(), 2);
    EXPECT_EQ(file.dataOffset, static_cast<int64_t>(2 + record.size()));
    EXPECT_EQ(file.size, file.dataOffset + static_cast<int64_t>(data.size()));
    bool revive = false;
    // The first block must be exactly the header and the record; a single data byte in it would
    // change the MD5 and the lookup would not give this id.
    EXPECT_EQ(file.GetBlockID(0, revive), IdOf(Header() + record));
    EXPECT_TRUE(file.inlineData.IsEmpty());
}

TEST_F(BackupFileStreamTest, SecondCopyReferencesTheBlocksInMemoryAndStoresNothing) {
    const std::string data = MixedStream(10, 300000);
    Feed("", data, "first");
    const int blocks = stream.File().GetBlockCount();
    // The ids are copied out because the second Feed clears the file they are read from.
    std::vector<int64_t> ids;
    bool revive = false;
    for (int i = 0; i < blocks; ++i) ids.push_back(stream.File().GetBlockID(i, revive));
    EXPECT_GT(stream.StoredBytes(), 0);
    Feed("", data, "second");
    // The count covers the current entry only: above 0 after the first copy, and back to 0 here
    // since every block was already known.
    EXPECT_EQ(stream.StoredBytes(), 0);
    ASSERT_EQ(stream.File().GetBlockCount(), blocks);
    for (int i = 0; i < blocks; ++i) EXPECT_EQ(stream.File().GetBlockID(i, revive), ids[static_cast<size_t>(i)]);
}

TEST_F(BackupFileStreamTest, CancelledRunStopsTheStreamWith37) {
    run.CancelOperation();
    // Preparing an entry is still allowed on a cancelled run; the cancel is noticed once data is
    // written.
    stream.SetupBoundaryFunctionForActiveFile(constants, "file");
    const std::string data(1000, 'x');
    EXPECT_EQ(ThrownBy([&] { stream.WriteFileData(data.data(), 1000, 0); }).code, xOperationAborted);
}

}  // namespace

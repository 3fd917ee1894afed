// Entries fed one after another while the records of earlier ones are still
// being made: the chunks stored, the block rows and each entry's stored bytes
// are those of a stream that encodes every block itself, entries end in their
// order, and a cancel or a failure in the middle leaves no encoder thread.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupFileStream.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/ChunkManager.h"
#include "foundation/KelvorPortHost.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/KDTestThreads.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

constexpr const char* kEncodeThreadName = "BlockEncodeThreads";
constexpr int kPiece = 65536;  // bytes per data callback, as the snapshot reader hands them

struct SourceEntry {
    std::string name;
    std::string metadata;  // bulk records; empty: none
    std::string data;
};

// Big and small files, inline ones, copies of earlier entries (found among
// the queued blocks or in a chunk) and one with metadata.
std::vector<SourceEntry> SourceEntries() {
    std::vector<SourceEntry> out;
    out.push_back({"big", "", MixedStream(1, 400000)});
    out.push_back({"tiny", "", "fifty bytes of text that stay inline in the row.."});
    out.push_back({"one-block", "", MixedStream(2, 5000)});
    out.push_back({"copy", "", out[0].data});
    out.push_back({"photo.jpg", "", MixedStream(3, 1700000)});
    for (int i = 0; i < 30; ++i)
        out.push_back({"small" + std::to_string(i), "", MixedStream(10 + i, 2000 + 700 * static_cast<size_t>(i))});
    out.push_back({"with-acl", std::string("user.note") + '\0' + "4" + '\0' + "text", MixedStream(50, 120000)});
    out.push_back({"copy-of-small", "", out[7].data});
    return out;
}

// What a vault stored from the entries.
struct Outcome {
    std::vector<std::string> ends;  // "name stored", in the order entries ended
    std::vector<std::string> objects;
    std::string blockRows;
    std::string fileBlocks;  // each entry's block ids

    bool operator==(const Outcome&) const = default;
};

class BackupFileStreamPipelineTest : public AdvDiskFixture {
protected:
    BackupFileStreamPipelineTest() {
        service.cacheDirectory.Set((dir.Path() + "/cache/").c_str());
        mkdir((dir.Path() + "/cache").c_str(), 0700);
        mkdir((dir.Path() + "/cache/adv-bucket").c_str(), 0700);
        settings.encryptionKey.Set("vault key text");
    }

    // One vault (database, chunk manager, run, stream) under its own GUID.
    struct Vault {
        Vault(BackupFileStreamPipelineTest& test, const std::string& guid, int threads)
            : guid(guid), db(test.clock), chunks(db, test.clock, &test.onlineCheck) {
            db.Open((test.dir.Path() + "/" + guid + ".db").c_str());
            chunks.SetKelvorDisk(&test.Disk());
            chunks.SetBackupGUID(guid.c_str());
            // Small chunks: many close between the blocks of one entry.
            chunks.SetTargetChunkSize(30000, 40000, 60000);
            chunks.Codec().SetSeedSource([this](unsigned char* out, size_t n) {
                for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seeds + i);
                ++seeds;
            });
            stream = std::make_unique<BackupFileStream>(db, chunks, run, threads);
        }
        ~Vault() {
            stream.reset();
            chunks.AbortUploads();
            db.Close();
        }

        // Feeds one entry as the snapshot reader does and ends it.
        void Feed(const SourceEntry& entry) {
            stream->SetupBoundaryFunctionForActiveFile(constants, entry.name.c_str());
            stream->File().Clear();
            if (!entry.metadata.empty()) {
                stream->StartBulkMetadataBackup(PlatformVersionLinux);
                stream->WriteBulkMetadata(entry.metadata.data(), static_cast<int>(entry.metadata.size()));
            }
            FeedData(entry.data, entry.data.size());
            stream->FinishStream();
            const ActiveFile& file = stream->File();
            std::string ids = entry.name + ":";
            bool revive = false;
            for (int i = 0; i < file.GetBlockCount(); ++i) ids += " " + std::to_string(file.GetBlockID(i, revive));
            fileBlocks += ids + "\n";
            stream->EndEntry(
                [this, name = entry.name](int64_t stored) { ends.push_back(name + " " + std::to_string(stored)); });
        }
        // The first `upTo` bytes of data in pieces.
        void FeedData(const std::string& data, size_t upTo) {
            if (data.empty()) return;
            stream->StartFileBackup();
            for (size_t at = 0; at < upTo; at += kPiece) {
                const size_t n = std::min<size_t>(kPiece, upTo - at);
                stream->WriteFileData(data.data() + at, static_cast<int>(n),
                                      static_cast<int64_t>(data.size() - at - n));
            }
        }
        Outcome Finish(BackupFileStreamPipelineTest& test) {
            stream->Drain();
            chunks.WaitForUploadCompletion();
            Outcome out;
            out.ends = ends;
            for (const std::string& name : test.Objects("BACKUPS/" + guid + "/CHUNKS/"))
                out.objects.push_back(name.substr(name.rfind('/')) + " " + test.store.GetObject(name).data);
            out.blockRows = DatabaseRows(db,
                                         "SELECT blockid, hash1, hash2, size, chunkid, chunkoffset FROM blocks "
                                         "ORDER BY blockid;");
            out.fileBlocks = fileBlocks;
            return out;
        }

        std::string guid;
        BackupDB db;
        ChunkManager chunks;
        BackupOperationRunBackup run{std::make_unique<BackupJobConfig>(), KDClock::System()};
        BlockBackupConstantsV2 constants;
        std::unique_ptr<BackupFileStream> stream;
        unsigned seeds = 0;
        std::vector<std::string> ends;
        std::string fileBlocks;
    };

    Outcome Store(const std::string& guid, int threads) {
        Vault vault(*this, guid, threads);
        for (const SourceEntry& entry : SourceEntries()) vault.Feed(entry);
        return vault.Finish(*this);
    }
};

TEST_F(BackupFileStreamPipelineTest, EncoderThreadsStoreTheSameBytesAndEndEntriesInOrder) {
    const Outcome alone = Store("00000000000000000000000000000000", 0);
    ASSERT_EQ(alone.ends.size(), SourceEntries().size());
    for (size_t i = 0; i < SourceEntries().size(); ++i)
        EXPECT_EQ(alone.ends[i].substr(0, alone.ends[i].find(' ')), SourceEntries()[i].name);
    EXPECT_EQ(alone.ends[1], "tiny " + std::to_string(SourceEntries()[1].data.size()));  // inline
    EXPECT_EQ(alone.ends[3], "copy 0");    // every block found among those stored
    EXPECT_GT(alone.objects.size(), 10u);  // chunks closed between the blocks of entries
    const struct {
        const char* guid;
        int threads;
    } cases[] = {{"11111111111111111111111111111111", 1}, {"44444444444444444444444444444444", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threads);
        EXPECT_TRUE(Store(c.guid, c.threads) == alone);
    }
}

TEST_F(BackupFileStreamPipelineTest, CancelInTheMiddleEndsTheEarlierEntriesAndLeavesNoEncoderThread) {
    const std::vector<SourceEntry> entries = SourceEntries();
    {
        Vault vault(*this, "22222222222222222222222222222222", 4);
        for (size_t i = 0; i < 5; ++i) vault.Feed(entries[i]);
        vault.stream->SetupBoundaryFunctionForActiveFile(vault.constants, "next");
        vault.stream->File().Clear();
        vault.run.CancelOperation();
        EXPECT_EQ(ThrownBy([&] { vault.FeedData(entries[0].data, entries[0].data.size()); }).code, xOperationAborted);
        vault.stream->Settle();
        EXPECT_FALSE(vault.stream->Broken());
        ASSERT_EQ(vault.ends.size(), 5u);
        EXPECT_EQ(vault.ends[4].substr(0, vault.ends[4].find(' ')), "photo.jpg");
    }
    EXPECT_EQ(ThreadsNamed(kEncodeThreadName), 0);
}

TEST_F(BackupFileStreamPipelineTest, ReadFailureInTheMiddlePlacesWhatWasCutAndTheNextEntriesGoOn) {
    const std::vector<SourceEntry> entries = SourceEntries();
    {
        Vault vault(*this, "33333333333333333333333333333333", 4);
        vault.Feed(entries[0]);
        // The next entry's reader fails half-way: its cut blocks are placed,
        // the ended entry reports its bytes, and the run goes on.
        vault.stream->SetupBoundaryFunctionForActiveFile(vault.constants, "failing");
        vault.stream->File().Clear();
        vault.FeedData(entries[4].data, entries[4].data.size() / 2);
        vault.stream->Settle();
        EXPECT_FALSE(vault.stream->Broken());
        ASSERT_EQ(vault.ends.size(), 1u);
        EXPECT_GT(vault.stream->StoredBytes(), 0);
        for (size_t i = 5; i < entries.size(); ++i) vault.Feed(entries[i]);
        const Outcome outcome = vault.Finish(*this);
        EXPECT_EQ(outcome.ends.size(), entries.size() - 4);
    }
    EXPECT_EQ(ThreadsNamed(kEncodeThreadName), 0);
}

TEST_F(BackupFileStreamPipelineTest, DroppedWithEntriesPendingRunsNoneOfThemAndLeavesNoThread) {
    const std::vector<SourceEntry> entries = SourceEntries();
    {
        Vault vault(*this, "55555555555555555555555555555555", 0);
        for (size_t i : {2, 5, 6}) vault.Feed(entries[i]);
        // No worker: every record waits for the caller, so entries stay pending.
        EXPECT_TRUE(vault.ends.empty());
    }
    {
        Vault vault(*this, "66666666666666666666666666666666", 2);
        for (const SourceEntry& entry : entries) vault.Feed(entry);
    }
    EXPECT_EQ(ThreadsNamed(kEncodeThreadName), 0);
}

}  // namespace

// The blocks of a big file decoded ahead on a few threads with a decoding of
// the test's own: handed over in stream order with any number of threads, the
// first bad block thrown for that block alone, and an end half-way through
// that waits for the threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "blockbackup/BackupDB.h"
#include "blockbackup/DecodeAhead.h"
#include "foundation/KDException.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Blocks whose chunk ids are 0 .. count - 1.
void FillBlocks(FileReassemblyList& blocks, int count) {
    for (int i = 0; i < count; ++i) {
        auto block = std::make_unique<FileReassemblyInfo>();
        block->chunkID = i;
        blocks.PutRear(block.release());
    }
}

// Decodes a block to its id in text, after some work that differs by block
// so the threads end out of order; the block `bad` fails with 162.
DecodeAhead::Decode TextOfId(int bad, std::atomic<int>* decoded) {
    return [bad, decoded](const FileReassemblyInfo& block, BlockRecordCodec&) {
        static std::atomic<uint64_t> sink{0};
        uint64_t work = 0;
        for (int64_t i = 0; i < (block.chunkID % 7) * 20000; ++i) work = work * 31 + static_cast<uint64_t>(i);
        sink.fetch_add(work, std::memory_order_relaxed);
        if (decoded) ++*decoded;
        if (block.chunkID == bad) KD_THROW(xInvalidBlockData, "Block %ld does not match its stored MD5", block.chunkID);
        return CStr(std::to_string(block.chunkID).c_str());
    };
}

TEST(DecodeAheadTest, BlocksComeInStreamOrderWithAnyNumberOfThreads) {
    for (int threads : {0, 1, DecodeAhead::kThreads, 8}) {
        SCOPED_TRACE(threads);
        FileReassemblyList blocks;
        FillBlocks(blocks, 120);
        DecodeAhead ahead(blocks, TextOfId(-1, nullptr), threads);
        int expected = 0;
        for (const FileReassemblyInfo* block : blocks.Walk())
            ASSERT_EQ(std::string(ahead.Next(*block).GetString()), std::to_string(expected++));
    }
}

TEST(DecodeAheadTest, FirstBadBlockIsThrownForItselfAfterEveryBlockBeforeIt) {
    FileReassemblyList blocks;
    FillBlocks(blocks, 60);
    std::atomic<int> decoded{0};
    {
        DecodeAhead ahead(blocks, TextOfId(40, &decoded));
        int index = 0;
        for (const FileReassemblyInfo* block : blocks.Walk()) {
            if (index == 40) {
                const auto caught = CaughtException([&] { ahead.Next(*block); });
                ASSERT_TRUE(caught.has_value());
                EXPECT_EQ(caught->code, xInvalidBlockData);
                break;
            }
            EXPECT_EQ(std::string(ahead.Next(*block).GetString()), std::to_string(index));
            ++index;
        }
    }  // ends with blocks still being decoded ahead: the threads are joined
    EXPECT_LE(decoded.load(), 41 + static_cast<int>(DecodeAhead::kAhead) + DecodeAhead::kThreads);
}

TEST(DecodeAheadTest, BlockAskedOutOfOrderIsDecodedByTheReader) {
    FileReassemblyList blocks;
    FillBlocks(blocks, 30);
    DecodeAhead ahead(blocks, TextOfId(-1, nullptr));
    const FileReassemblyInfo* last = nullptr;
    for (const FileReassemblyInfo* block : blocks.Walk()) last = block;
    EXPECT_EQ(std::string(ahead.Next(*last).GetString()), "29");
    EXPECT_EQ(std::string(ahead.Next(*blocks.GetFirst()).GetString()), "0");
}

}  // namespace

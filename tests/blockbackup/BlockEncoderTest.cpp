// Block records made on the encoder's threads: handed back in the order the
// blocks and marks came, each the record one codec makes with the same seed,
// a failure in its own turn, and progress without any worker.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blockbackup/BlockEncoder.h"
#include "foundation/MD5Helper.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// One entry of the expected or the delivered list, kept in the same shape so both can be compared
// field by field. For a block, value is its id and record its encoded bytes; for a mark, value is
// the number given to AddMark and record stays empty.
struct Delivered {
    bool mark;
    int64_t value;
    std::string record;
};

// Gives the raw digest bytes, not hexadecimal text: the form AddBlock takes and FindBlockByHash
// looks up.
std::vector<unsigned char> Md5Of(const std::string& bytes) {
    std::vector<unsigned char> md5(MD5Helper::DigestLength);
    MD5Helper helper;
    helper.UpdateHash(bytes.data(), static_cast<int64_t>(bytes.size()));
    helper.FinalizeHash(md5.data());
    return md5;
}

// The record one codec makes of data with this seed.
std::string RecordOf(std::string data, const CStr& key, const unsigned char* seed) {
    // A fresh codec for each call, so no state of an earlier block can reach the expected record.
    BlockRecordCodec codec;
    char head[BlockRecordCodec::MaxHeadLength];
    int headLen = 0, payloadLen = 0;
    const char* payload = nullptr;
    codec.EncodeWithSeed(data.data(), static_cast<int>(data.size()), key, seed, head, headLen, payload, payloadLen);
    // The payload is only a pointer set by the codec, so its bytes are copied into the result
    // while both the codec and data are still alive.
    return std::string(head, static_cast<size_t>(headLen)) + std::string(payload, static_cast<size_t>(payloadLen));
}

// The parameter is the number of worker threads given to the encoder.
class BlockEncoderTest : public ::testing::TestWithParam<int> {};

TEST_P(BlockEncoderTest, RecordsAndMarksComeBackInOrderAsOneCodecMakesThem) {
    BlockEncoder encoder(GetParam());
    const CStr key("the disk's key");
    std::vector<std::string> blocks;
    std::vector<Delivered> expected;
    std::vector<Delivered> delivered;
    const auto sink = [&](const BlockEncoder::Item& item) {
        delivered.push_back({item.mark, item.value, item.record});
        if (!item.mark) {
            EXPECT_EQ(item.headLen, BlockRecordCodec::MaxHeadLength);
        }
    };
    // Sizes run from 500 bytes at i = 0 to 500 + 4099 * 59 = 242341 bytes at i = 59.
    for (int i = 0; i < 60; ++i) {
        // Compressible and random blocks of many sizes.
        const auto size = static_cast<size_t>(500 + 4099 * i);
        const std::string data = i % 3 == 0 ? std::string(size, static_cast<char>('a' + i % 26))
                                            : MixedStream(static_cast<uint64_t>(i), size);
        // The seed is chosen here, not by the encoder, since both sides must use the same one to
        // give equal bytes. It differs between neighbouring blocks: block 1 starts with 7, block 2
        // with 14.
        unsigned char seed[BlockRecordCodec::SeedLength];
        for (int b = 0; b < BlockRecordCodec::SeedLength; ++b) seed[b] = static_cast<unsigned char>(i * 7 + b);
        const std::vector<unsigned char> md5 = Md5Of(data);
        // Ids run from 100 to 159 and the marks from 0 down to -56, so a block and a mark can't be
        // mistaken for each other.
        encoder.AddBlock(100 + i, data.data(), static_cast<int>(data.size()), md5.data(), key, seed);
        expected.push_back({false, 100 + i, RecordOf(data, key, seed)});
        // The block must be findable by its hash as soon as it is added, before any delivery.
        EXPECT_EQ(encoder.FindBlockByHash(md5.data()), 100 + i);
        if (i % 4 == 0) {
            encoder.AddMark(-i);
            expected.push_back({true, -i, ""});
        }
        // Waiting for room may leave blocks queued; it only promises that the next one fits.
        encoder.Deliver(BlockEncoder::Wait::Room, sink);
        EXPECT_FALSE(encoder.Full());
    }
    encoder.Deliver(BlockEncoder::Wait::All, sink);
    EXPECT_TRUE(encoder.Empty());
    // Stops here on a wrong count, because the loop below indexes both lists.
    ASSERT_EQ(delivered.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(delivered[i].mark, expected[i].mark);
        EXPECT_EQ(delivered[i].value, expected[i].value);
        EXPECT_EQ(delivered[i].record, expected[i].record);
    }
    // No block of 1000 bytes was added, so this hash is unknown and the answer is -1.
    EXPECT_EQ(encoder.FindBlockByHash(Md5Of(std::string(1000, 'a')).data()), -1);
}

// No workers: the caller encodes every block itself.
INSTANTIATE_TEST_SUITE_P(Threads, BlockEncoderTest, ::testing::Values(0, 1, 3));

TEST(BlockEncoderFailureTest, FailedBlockThrowsInItsTurnAndTheRestStayQueued) {
    BlockEncoder encoder(2);
    const std::string small(100, 's');
    // One byte over the longest block allowed, which makes block 2 the one that fails.
    const std::string tooLong(BlockRecordCodec::MaxBlockLength + 1, 'x');
    const std::vector<unsigned char> md5 = Md5Of(small);
    encoder.AddBlock(1, small.data(), 100, md5.data(), CStr(), nullptr);
    encoder.AddBlock(2, tooLong.data(), static_cast<int>(tooLong.size()), md5.data(), CStr(), nullptr);
    encoder.AddMark(7);
    std::vector<int64_t> values;
    const auto sink = [&](const BlockEncoder::Item& item) { values.push_back(item.value); };
    // Block 1 reaches the sink before the exception of block 2 leaves Deliver; the mark behind it
    // isn't handed over yet.
    EXPECT_EQ(ThrownBy([&] { encoder.Deliver(BlockEncoder::Wait::All, sink); }).code, xAssertFailed);
    EXPECT_EQ(values, std::vector<int64_t>{1});
    // The second call goes on behind the failed block, which is dropped without reaching the sink.
    encoder.Deliver(BlockEncoder::Wait::All, sink);
    EXPECT_EQ(values, (std::vector<int64_t>{1, 7}));

    encoder.AddBlock(3, small.data(), 100, md5.data(), CStr(), nullptr);
    // Discard empties the queue without calling a sink and also forgets the hashes.
    encoder.Discard();
    EXPECT_TRUE(encoder.Empty());
    EXPECT_EQ(encoder.FindBlockByHash(md5.data()), -1);
}

TEST(BlockEncoderBoundTest, BlocksAndMarksAreBoundedApart) {
    BlockEncoder encoder(0);
    const std::string small(100, 's');
    const std::vector<unsigned char> md5 = Md5Of(small);
    // One block short of the limit, so that only the marks can fill the encoder in the first half.
    for (int i = 0; i < BlockEncoder::MaxItems - 1; ++i)
        encoder.AddBlock(i, small.data(), 100, md5.data(), CStr(), nullptr);
    // Marks between the blocks do not take their room.
    for (int i = 0; i < BlockEncoder::MaxMarks - 1; ++i) encoder.AddMark(i);
    EXPECT_FALSE(encoder.Full());
    // This is mark number MaxMarks: it fills the encoder although there is still room for a block.
    encoder.AddMark(-1);
    EXPECT_TRUE(encoder.Full());
    encoder.Discard();
    for (int i = 0; i < BlockEncoder::MaxItems; ++i)
        encoder.AddBlock(i, small.data(), 100, md5.data(), CStr(), nullptr);
    EXPECT_TRUE(encoder.Full());
    int delivered = 0;
    encoder.Deliver(BlockEncoder::Wait::Room, [&](const BlockEncoder::Item&) { ++delivered; });
    // Exactly one block is handed over, as a single free place is all that Wait::Room needs.
    EXPECT_EQ(delivered, 1);
    EXPECT_FALSE(encoder.Full());
}

}  // namespace
